"""Figures the benchmarks share: percentiles, medians, another process's CPU, event-loop lag."""

from __future__ import annotations

import asyncio
import os
import time

TICKS_PER_S = os.sysconf("SC_CLK_TCK")
TICK_S = 0.001  # the lag ticker's sleep
MAX_TICKS = 5_000_000  # the ticker stops after this many sleeps even if its time is not up


def percentile(ordered: list[float], percent: float) -> float:
    """Nearest rank of an ascending list (the definition of bench/run.py)."""
    if not ordered:
        return float("nan")
    rank = max(1, int((len(ordered) * percent + 99) // 100))
    return ordered[min(rank, len(ordered)) - 1]


def median(values: list[float]) -> float:
    """The median of the values that are numbers (NaN where none is)."""
    ordered = sorted(v for v in values if v == v)
    if not ordered:
        return float("nan")
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def spread(values: list[float], fmt: str = "{:,.0f}") -> str:
    """'median (min–max)'."""
    if not values:
        return "–"
    text = fmt.format(median(values))
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    return text


def process_cpu_s(pid: int | None) -> float:
    """User + system CPU seconds of another process so far (0 without one)."""
    if pid is None:
        return 0.0
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_S


async def loop_lag(end: float, lags: list[float]) -> None:
    """How much later than asked a 1 ms asyncio.sleep wakes up, until `end`."""
    clock = time.perf_counter
    for _ in range(MAX_TICKS):
        started = clock()
        if started >= end:
            break
        await asyncio.sleep(TICK_S)
        lags.append(clock() - started - TICK_S)


def idle_loop_lag(seconds: float) -> tuple[float, float]:
    """p99 and largest lag in ms of an event loop that does nothing else."""
    lags: list[float] = []
    asyncio.run(loop_lag(time.perf_counter() + seconds, lags))
    lags.sort()
    return percentile(lags, 99) * 1e3, lags[-1] * 1e3
