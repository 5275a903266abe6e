#!/usr/bin/env python3
"""Concurrency benchmark: one shared client, many threads, two round trips.

Contenders, each one client shared by all threads of a case:

- `velk default`: `_velk_core.RedisClient(pool_size=8)`, which holds the interpreter
  lock throughout a call;
- `velk release_gil`: the same with `release_gil=True`;
- `redis-py`: `redis.Redis(connection_pool=ConnectionPool(max_connections=16))` with the
  hiredis parser (16, so that 16 threads never find the pool empty; redis-py's plain pool
  fails a call rather than wait for a free connection).

Every call runs one small script, `return redis.call('INCRBY', KEYS[1], ARGV[1])`, through
EVALSHA on one key. Threads T in {1, 2, 4, 8, 16}; round trips: loopback, and about 0.7 ms
through bench/delay_proxy.py (its per-direction delay calibrated at start so that an idle
PING through it takes about 0.7 ms). Per case: calls per second, p50/p99 latency per call,
CPU per call of this process, and the gaps seen by a heartbeat thread that sleeps 1 ms in a
loop (p99 and max).

Every round runs each (round trip, T) for all three contenders back to back, in an order
that rotates from round to round; ratios are taken within a round, and the tables give the
median across rounds.

Two more runs: an outage (8 threads calling while the server is stopped: how long the
heartbeat thread stalls, per contender), and asyncio (100 tasks calling through
`asyncio.to_thread` on a `release_gil=True` client, against `redis.asyncio`: calls per
second and event-loop lag).

    python bench/concurrency.py --smoke      # about 20 s: checks that everything runs
    python bench/concurrency.py              # the full run (about 7.5 minutes)
    python bench/concurrency.py --markdown out.md --plot bench/concurrency.png

The targets at the end are information only: the exit status does not depend on them.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from throwaway_redis import ThrowawayRedis  # noqa: E402

import _velk_core  # noqa: E402
import redis  # noqa: E402
import redis.asyncio  # noqa: E402

from run import command_output, cpu_model, package_version  # noqa: E402  (bench/run.py)
from stats import idle_loop_lag, loop_lag, median, percentile, process_cpu_s, spread  # noqa: E402

HOST = "127.0.0.1"
SCRIPT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
KEY = "cc:bench"
POOL_SIZE = 8
REDIS_PY_POOL = 16
TIMEOUT_MS = 1000

DEFAULT = "velk default"
RELEASE = "velk release_gil"
REDIS_PY = "redis-py"
CONTENDERS = (DEFAULT, RELEASE, REDIS_PY)
THREADS = (1, 2, 4, 8, 16)
LOOPBACK = "loopback"
DELAYED = "proxy"

HEARTBEAT_S = 0.001
ASYNC_TASKS = 100
ASYNC_EXECUTOR_WORKERS = POOL_SIZE
OUTAGE_THREADS = 8
# Every loop of the benchmark stops after this many calls even if its time is not up.
MAX_CALLS_PER_LOOP = 2_000_000


@dataclass
class Sample:
    calls: int
    errors: int
    calls_per_s: float
    p50_us: float
    p99_us: float
    cpu_us: float            # CPU of this process (all threads) per call
    beat_p99_ms: float       # heartbeat gap, 1 ms sleep included
    beat_max_ms: float
    server_cpu: float        # CPU of redis-server over the case, in vCPUs (1.0: one busy vCPU)
    proxy_cpu: float         # the same for the delay proxy (0 on loopback)


# --- the heartbeat and the threaded loop -------------------------------------------------

class Heartbeat(threading.Thread):
    """Sleeps 1 ms in a loop and records each gap between wake-ups (the sleep included)."""

    def __init__(self, start_gate: threading.Barrier | None = None) -> None:
        super().__init__(daemon=True)
        self.gate = start_gate
        self.stop_at = float("inf")
        self.gaps: list[tuple[float, float]] = []  # (end of gap, gap), both in seconds

    def run(self) -> None:
        if self.gate is not None:
            self.gate.wait()
        clock = time.perf_counter
        previous = clock()
        for _ in range(MAX_CALLS_PER_LOOP):
            if previous >= self.stop_at:
                break
            time.sleep(HEARTBEAT_S)
            now = clock()
            self.gaps.append((now, now - previous))
            previous = now

    def gaps_between(self, start: float, end: float) -> list[float]:
        """Every gap that overlaps [start, end], ascending; a stall across `end` counts whole."""
        return sorted(gap for at, gap in self.gaps if at > start and at - gap < end)


def run_threads(call: Callable[[], Any], threads: int, seconds: float,
                server_pid: int | None = None, proxy_pid: int | None = None) -> Sample:
    """`threads` threads call `call()` for `seconds`; a heartbeat thread runs alongside."""
    window: dict[str, float] = {}

    def open_window() -> None:  # run by one thread once all have arrived
        window["server"] = process_cpu_s(server_pid)
        window["proxy"] = process_cpu_s(proxy_pid)
        window["cpu"] = time.process_time()
        window["start"] = time.perf_counter()
        window["end"] = window["start"] + seconds
        heartbeat.stop_at = window["end"]

    gate = threading.Barrier(threads + 1, action=open_window)
    heartbeat = Heartbeat(gate)
    latencies: list[list[float]] = [[] for _ in range(threads)]
    finished = [0.0] * threads
    errors = [0] * threads

    def worker(index: int) -> None:
        clock = time.perf_counter
        mine = latencies[index]
        gate.wait()
        end = window["end"]
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            try:
                call()
            except Exception:  # noqa: BLE001  (counted and reported)
                errors[index] += 1
            now = clock()
            mine.append(now - started)
            if now >= end:
                break
        finished[index] = clock()

    workers = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(threads)]
    gc.collect()
    gc.disable()
    try:
        heartbeat.start()
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join(timeout=seconds + 60)
        cpu = time.process_time() - window["cpu"]
        server_cpu = process_cpu_s(server_pid) - window["server"]
        proxy_cpu = process_cpu_s(proxy_pid) - window["proxy"]
        heartbeat.join(timeout=5)
    finally:
        gc.enable()
    if any(thread.is_alive() for thread in workers):
        raise RuntimeError("a worker thread did not finish in time")

    elapsed = max(finished) - window["start"]
    ordered = sorted(v for per_thread in latencies for v in per_thread)
    gaps = heartbeat.gaps_between(window["start"], window["end"])
    calls = len(ordered)
    return Sample(
        calls=calls,
        errors=sum(errors),
        calls_per_s=calls / elapsed,
        p50_us=percentile(ordered, 50) * 1e6,
        p99_us=percentile(ordered, 99) * 1e6,
        cpu_us=cpu / calls * 1e6,
        beat_p99_ms=percentile(gaps, 99) * 1e3,
        beat_max_ms=(gaps[-1] if gaps else float("nan")) * 1e3,
        server_cpu=server_cpu / elapsed,
        proxy_cpu=proxy_cpu / elapsed,
    )


# --- the delaying proxy ------------------------------------------------------------------

class Proxy:
    """bench/delay_proxy.py in a process of its own, for as long as the `with` lasts."""

    def __init__(self, upstream_port: int, delay_ms: float, scratch: Path) -> None:
        self.upstream_port = upstream_port
        self.delay_ms = delay_ms
        self.stderr_path = scratch / f"proxy-{delay_ms:.4f}.err"
        self.process: subprocess.Popen | None = None
        self.port = 0
        self.lateness: dict = {}

    def __enter__(self) -> "Proxy":
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, str(ROOT / "bench" / "delay_proxy.py"),
                 "--upstream-port", str(self.upstream_port), "--delay-ms", f"{self.delay_ms:.4f}",
                 "--max-seconds", "3600"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.__exit__()
            raise RuntimeError(f"delay proxy did not start: {self.stderr_path.read_text()}")
        self.port = int(line)
        return self

    def __exit__(self, *exc: object) -> None:
        if self.process is None:
            return
        self.process.stdin.close()  # the proxy stops when its standard input ends
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        try:
            self.lateness = json.loads(self.stderr_path.read_text().strip().splitlines()[-1])
        except (OSError, ValueError, IndexError):
            self.lateness = {}


def ping_rtt_us(port: int, pings: int) -> tuple[float, float]:
    """p50 and p99 of PING round trips on one redis-py connection, idle otherwise."""
    client = redis.Redis(host=HOST, port=port, single_connection_client=True,
                         socket_timeout=5, socket_connect_timeout=5)
    try:
        for _ in range(20):
            client.ping()
        samples = []
        for _ in range(pings):
            started = time.perf_counter()
            client.ping()
            samples.append(time.perf_counter() - started)
    finally:
        client.close()
    samples.sort()
    return percentile(samples, 50) * 1e6, percentile(samples, 99) * 1e6


def proxy_delay(upstream_port: int, rtt_ms: float, fixed_delay_ms: float | None, pings: int,
                scratch: Path) -> tuple[float, str]:
    """The proxy's one-way delay: `fixed_delay_ms` when given, else the one that makes an idle
    PING through the proxy take about `rtt_ms`; and a sentence that says which."""
    if fixed_delay_ms is not None:
        return fixed_delay_ms, f"one-way delay fixed at {fixed_delay_ms:.3f} ms"
    # What the proxy costs by itself, then the delay that makes up the rest; the
    # proxy's wake-ups at the due times cost a little more, hence a second look.
    with Proxy(upstream_port, 0.0, scratch) as bare:
        bare_rtt = ping_rtt_us(bare.port, pings)[0]
    delay_ms = max(0.0, (rtt_ms * 1e3 - bare_rtt) / 2 / 1e3)
    with Proxy(upstream_port, delay_ms, scratch) as first:
        first_rtt = ping_rtt_us(first.port, pings)[0]
    delay_ms = max(0.0, delay_ms - (first_rtt - rtt_ms * 1e3) / 2 / 1e3)
    return delay_ms, (f"one-way delay {delay_ms:.3f} ms, calibrated at start (a bare proxy "
                      f"gave {bare_rtt / 1e3:.3f} ms, then a first guess "
                      f"{first_rtt / 1e3:.3f} ms)")


# --- contenders --------------------------------------------------------------------------

def redis_py_parser(pool: redis.ConnectionPool) -> str:
    connection = pool.get_connection()
    try:
        return type(connection._parser).__name__
    finally:
        pool.release(connection)


class Contenders:
    """The three clients on one port, built once, with the call each of them makes."""

    def __init__(self, port: int, log_file: str) -> None:
        self.default = _velk_core.RedisClient(HOST, port, POOL_SIZE, TIMEOUT_MS, log_file, False)
        self.release = _velk_core.RedisClient(HOST, port, POOL_SIZE, TIMEOUT_MS, log_file, False,
                                              release_gil=True)
        self.pool = redis.ConnectionPool(host=HOST, port=port, max_connections=REDIS_PY_POOL,
                                         socket_timeout=5, socket_connect_timeout=5)
        self.redis_py = redis.Redis(connection_pool=self.pool)
        self.sha = self.default.load_script(SCRIPT)
        if self.sha != hashlib.sha1(SCRIPT.encode()).hexdigest():
            raise RuntimeError(f"SCRIPT LOAD returned {self.sha}, not the script's SHA1")
        keys, args = [KEY], [1]
        self.calls: dict[str, Callable[[], Any]] = {
            DEFAULT: partial(self.default.eval_sha, self.sha, keys, args),
            RELEASE: partial(self.release.eval_sha, self.sha, keys, args),
            REDIS_PY: partial(self.redis_py.evalsha, self.sha, 1, KEY, 1),
        }
        # Each call adds 1 to the counter: a wrong or mixed-up reply shows as a non-increase.
        last = 0
        for name, call in self.calls.items():
            result = call()
            value = result[0] if isinstance(result, list) else result
            if not isinstance(value, int) or value <= last:
                raise RuntimeError(f"{name}: unexpected result {result!r}")
            last = value

    def close(self) -> None:
        self.redis_py.close()
        self.pool.disconnect()


# --- outage ------------------------------------------------------------------------------

@dataclass
class OutageSample:
    healthy_beat_max_ms: float
    beat_max_ms: float       # during the outage
    beat_p99_ms: float
    failed_calls: int
    failed_call_p50_ms: float
    failed_call_max_ms: float
    ok_calls_during: int


def outage_client(name: str, port: int, log_file: str) -> tuple[Callable[[], Any], Callable[[], None]]:
    if name == REDIS_PY:
        pool = redis.ConnectionPool(host=HOST, port=port, max_connections=REDIS_PY_POOL,
                                    socket_timeout=1, socket_connect_timeout=1)
        client = redis.Redis(connection_pool=pool)
        sha = client.script_load(SCRIPT)
        return partial(client.evalsha, sha, 1, KEY, 1), pool.disconnect
    client = _velk_core.RedisClient(HOST, port, POOL_SIZE, TIMEOUT_MS, log_file, False,
                                    release_gil=(name == RELEASE))
    sha = client.load_script(SCRIPT)
    return partial(client.eval_sha, sha, [KEY], [1]), lambda: None


def run_outage(name: str, healthy_s: float, outage_s: float, log_file: str) -> OutageSample:
    """OUTAGE_THREADS threads call while the server is stopped under them."""
    with ThrowawayRedis() as server:
        call, close = outage_client(name, server.port, log_file)
        heartbeat = Heartbeat()
        calls: list[list[tuple[float, float, bool]]] = [[] for _ in range(OUTAGE_THREADS)]
        stop = threading.Event()
        deadline = [float("inf")]

        def worker(index: int) -> None:
            clock = time.perf_counter
            for _ in range(MAX_CALLS_PER_LOOP):
                if stop.is_set() or clock() >= deadline[0]:
                    break
                started = clock()
                try:
                    call()
                    ok = True
                except Exception:  # noqa: BLE001  (the outage makes calls fail)
                    ok = False
                calls[index].append((started, clock(), ok))

        workers = [threading.Thread(target=worker, args=(i,), daemon=True)
                   for i in range(OUTAGE_THREADS)]
        heartbeat.start()
        started = time.perf_counter()
        deadline[0] = started + healthy_s + outage_s + 30  # a bound, should the stop be late
        for thread in workers:
            thread.start()
        time.sleep(healthy_s)
        server.process.terminate()
        server.process.wait(timeout=10)
        stopped = time.perf_counter()
        end = stopped + outage_s
        heartbeat.stop_at = end
        while time.perf_counter() < end:
            time.sleep(0.01)
        stop.set()
        for thread in workers:
            thread.join(timeout=60)
        heartbeat.join(timeout=5)
        close()
        if any(thread.is_alive() for thread in workers):
            raise RuntimeError(f"{name}: a worker did not finish after the outage")

    during = heartbeat.gaps_between(stopped, end)
    healthy = sorted(gap for at, gap in heartbeat.gaps if started < at <= stopped)
    failed = sorted(done - began for per_thread in calls for began, done, ok in per_thread
                    if not ok)
    ok_during = sum(1 for per_thread in calls for began, _, ok in per_thread
                    if ok and began >= stopped)
    return OutageSample(
        healthy_beat_max_ms=(healthy[-1] if healthy else float("nan")) * 1e3,
        beat_max_ms=(during[-1] if during else float("nan")) * 1e3,
        beat_p99_ms=percentile(during, 99) * 1e3,
        failed_calls=len(failed),
        failed_call_p50_ms=percentile(failed, 50) * 1e3,
        failed_call_max_ms=(failed[-1] if failed else float("nan")) * 1e3,
        ok_calls_during=ok_during,
    )


# --- asyncio -----------------------------------------------------------------------------

ASYNC_VELK = "velk release_gil + asyncio.to_thread"
ASYNC_REDIS = "redis.asyncio"
ASYNC_CONTENDERS = (ASYNC_VELK, ASYNC_REDIS)


@dataclass
class AsyncSample:
    calls_per_s: float
    p50_us: float
    p99_us: float
    cpu_us: float
    lag_p99_ms: float
    lag_max_ms: float
    connections: int


async def async_case(name: str, port: int, velk: Any, sha: str, seconds: float) -> AsyncSample:
    loop = asyncio.get_running_loop()
    clock = time.perf_counter
    if name == ASYNC_VELK:
        executor = ThreadPoolExecutor(max_workers=ASYNC_EXECUTOR_WORKERS)
        loop.set_default_executor(executor)
        keys, args = [KEY], [1]

        async def call() -> Any:
            return await asyncio.to_thread(velk.eval_sha, sha, keys, args)

        async def close() -> int:
            return POOL_SIZE
    else:
        client = redis.asyncio.Redis(host=HOST, port=port, socket_timeout=5,
                                     socket_connect_timeout=5)

        async def call() -> Any:
            return await client.evalsha(sha, 1, KEY, 1)

        async def close() -> int:
            pool = client.connection_pool
            count = len(pool._available_connections) + len(pool._in_use_connections)
            await client.aclose()
            return count

    # Warm-up: every task makes a call, so pools and threads exist before the clock runs.
    await asyncio.gather(*(call() for _ in range(ASYNC_TASKS)))

    latencies: list[float] = []
    lags: list[float] = []
    end = clock() + seconds
    finished = [0.0]

    async def task() -> None:
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            await call()
            now = clock()
            latencies.append(now - started)
            if now >= end:
                break
        finished[0] = max(finished[0], clock())

    gc.collect()
    gc.disable()
    try:
        start, cpu = clock(), time.process_time()
        end = start + seconds
        await asyncio.gather(loop_lag(end, lags), *(task() for _ in range(ASYNC_TASKS)))
        cpu = time.process_time() - cpu
    finally:
        gc.enable()
    connections = await close()
    latencies.sort()
    lags.sort()
    return AsyncSample(
        calls_per_s=len(latencies) / (finished[0] - start),
        p50_us=percentile(latencies, 50) * 1e6,
        p99_us=percentile(latencies, 99) * 1e6,
        cpu_us=cpu / len(latencies) * 1e6,
        lag_p99_ms=percentile(lags, 99) * 1e3,
        lag_max_ms=lags[-1] * 1e3,
        connections=connections,
    )


# --- report ------------------------------------------------------------------------------

@dataclass
class Results:
    grid: dict[tuple[str, int, str], list[Sample]] = field(default_factory=dict)
    outage: dict[str, list[OutageSample]] = field(default_factory=dict)
    asyncio: dict[tuple[str, str], list[AsyncSample]] = field(default_factory=dict)
    idle_lag: tuple[float, float] = (float("nan"), float("nan"))


def ratios(results: Results, path: str, threads: int, top: str, base: str) -> list[float]:
    return [a.calls_per_s / b.calls_per_s for a, b in
            zip(results.grid[(path, threads, top)], results.grid[(path, threads, base)])]


def path_label(path: str, rtt: dict[str, tuple[float, float]]) -> str:
    p50, _ = rtt[path]
    name = "loopback" if path == LOOPBACK else "through the delay proxy"
    return f"{name} (idle PING round trip {p50 / 1e3:.2f} ms)"


def report(results: Results, options: argparse.Namespace, env: list[str],
           rtt: dict[str, tuple[float, float]], threads: tuple[int, ...],
           proxy_info: str) -> tuple[str, list[str]]:
    lines = ["## Concurrency benchmark", "", *env, proxy_info,
             f"- {options.rounds} rounds; each case runs {options.seconds:g} s; figures are the "
             "median across rounds, (min–max) in parentheses; ratios are taken within a round",
             f"- Script: `{SCRIPT}` by EVALSHA on one key; _velk_core pool_size {POOL_SIZE}, "
             f"timeout_ms {TIMEOUT_MS}; redis-py `ConnectionPool(max_connections={REDIS_PY_POOL})`",
             f"- Heartbeat: a thread sleeping {HEARTBEAT_S * 1e3:g} ms in a loop; a gap is the "
             "time between two of its wake-ups (the 1 ms sleep included); "
             f"`sys.getswitchinterval()` = {sys.getswitchinterval() * 1e3:g} ms",
             ""]
    errors = sum(s.errors for samples in results.grid.values() for s in samples)
    if errors:
        lines += [f"**{errors} calls failed during the threaded cases.**", ""]

    for path in (LOOPBACK, DELAYED):
        lines += [f"### Calls per second, {path_label(path, rtt)}", "",
                  "| threads | " + " | ".join(CONTENDERS)
                  + " | release_gil / default | release_gil / redis-py |",
                  "| ---: |" + " ---: |" * (len(CONTENDERS) + 2)]
        for t in threads:
            cells = [spread([s.calls_per_s for s in results.grid[(path, t, c)]])
                     for c in CONTENDERS]
            cells.append(spread(ratios(results, path, t, RELEASE, DEFAULT), "{:.2f}"))
            cells.append(spread(ratios(results, path, t, RELEASE, REDIS_PY), "{:.2f}"))
            lines.append(f"| {t} | " + " | ".join(cells) + " |")
        lines += ["", f"Latency per call, CPU per call (this process, all threads), heartbeat "
                  f"gaps, and the CPU redis-server and the proxy used during the case (100 % = "
                  f"one vCPU busy), {path_label(path, rtt)}; medians across rounds:", "",
                  "| threads | contender | p50 µs | p99 µs | CPU µs/call | heartbeat p99 ms "
                  "| heartbeat max ms | redis-server CPU | proxy CPU |",
                  "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for t in threads:
            for c in CONTENDERS:
                samples = results.grid[(path, t, c)]
                lines.append(
                    f"| {t} | {c} | {median([s.p50_us for s in samples]):,.0f} "
                    f"| {median([s.p99_us for s in samples]):,.0f} "
                    f"| {median([s.cpu_us for s in samples]):.1f} "
                    f"| {median([s.beat_p99_ms for s in samples]):.1f} "
                    f"| {median([s.beat_max_ms for s in samples]):.1f} "
                    f"| {median([s.server_cpu for s in samples]):.0%} "
                    f"| {median([s.proxy_cpu for s in samples]):.0%} |")
        lines.append("")

    lines += [f"### Outage: {OUTAGE_THREADS} threads calling while the server is stopped", "",
              f"Loopback; the server is stopped (SIGTERM) after {options.healthy_s:g} s of normal "
              f"calls, and the threads go on calling for {options.outage_s:g} s against the closed "
              f"port. {len(next(iter(results.outage.values())))} rounds, medians (min–max):", "",
              "| contender | heartbeat max gap, outage (ms) | heartbeat p99, outage (ms) "
              "| heartbeat max gap before (ms) | failed calls | duration of a failed call, "
              "p50 / max (ms) |",
              "| --- | ---: | ---: | ---: | ---: | ---: |"]
    for c in CONTENDERS:
        samples = results.outage[c]
        lines.append(
            f"| {c} | {spread([s.beat_max_ms for s in samples], '{:,.1f}')} "
            f"| {spread([s.beat_p99_ms for s in samples], '{:,.1f}')} "
            f"| {spread([s.healthy_beat_max_ms for s in samples], '{:,.1f}')} "
            f"| {median([s.failed_calls for s in samples]):,.0f} "
            f"| {median([s.failed_call_p50_ms for s in samples]):,.0f} / "
            f"{median([s.failed_call_max_ms for s in samples]):,.0f} |")

    lines += ["", f"### asyncio: {ASYNC_TASKS} tasks calling in a loop", "",
              f"`{ASYNC_VELK}`: the shared `release_gil=True` client (pool_size {POOL_SIZE}), "
              f"the loop's default executor a `ThreadPoolExecutor(max_workers="
              f"{ASYNC_EXECUTOR_WORKERS})`; `{ASYNC_REDIS}`: `redis.asyncio.Redis` with its "
              "default pool (it opens a connection for every task that finds none free). "
              "Event-loop lag: how much later than asked a task's `asyncio.sleep(0.001)` "
              f"returns; on an idle loop here p99 {results.idle_lag[0]:.2f} ms, "
              f"max {results.idle_lag[1]:.2f} ms (asyncio's epoll waits in whole milliseconds).",
              "",
              "| round trip | contender | calls/s | p50 µs | p99 µs | CPU µs/call "
              "| loop lag p99 ms | loop lag max ms | connections |",
              "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for path in (LOOPBACK, DELAYED):
        for c in ASYNC_CONTENDERS:
            samples = results.asyncio[(path, c)]
            lines.append(
                f"| {path} | {c} | {spread([s.calls_per_s for s in samples])} "
                f"| {median([s.p50_us for s in samples]):,.0f} "
                f"| {median([s.p99_us for s in samples]):,.0f} "
                f"| {median([s.cpu_us for s in samples]):.1f} "
                f"| {median([s.lag_p99_ms for s in samples]):.2f} "
                f"| {median([s.lag_max_ms for s in samples]):.2f} "
                f"| {max(s.connections for s in samples)} |")
        async_ratio = [a.calls_per_s / b.calls_per_s for a, b in
                       zip(results.asyncio[(path, ASYNC_VELK)], results.asyncio[(path, ASYNC_REDIS)])]
        lines.append(f"| {path} | ratio to_thread / redis.asyncio | "
                     f"{spread(async_ratio, '{:.2f}')} | | | | | | |")

    target_lines = targets(results, threads)
    lines += ["", "### Targets (information only; judged on medians across rounds)", "",
              *target_lines]
    return "\n".join(lines) + "\n", target_lines


def targets(results: Results, threads: tuple[int, ...]) -> list[str]:
    out = []

    def verdict(ok: bool, text: str) -> None:
        out.append(f"- {'PASS' if ok else 'FAIL'}: {text}")

    if 8 in threads:
        vs_default = median(ratios(results, DELAYED, 8, RELEASE, DEFAULT))
        vs_redis = median(ratios(results, DELAYED, 8, RELEASE, REDIS_PY))
        verdict(vs_default >= 5, f"through the proxy, T=8: release_gil ≥ 5 × default "
                f"(median of rounds: {vs_default:.2f}×)")
        verdict(vs_redis >= 1.5, f"through the proxy, T=8: release_gil ≥ 1.5 × redis-py "
                f"(median of rounds: {vs_redis:.2f}×)")
    worst = max(((median([s.beat_p99_ms for s in results.grid[(p, t, RELEASE)]]), p, t)
                 for p in (LOOPBACK, DELAYED) for t in threads))
    verdict(worst[0] <= 10, f"heartbeat p99 ≤ 10 ms with release_gil, every case "
            f"(worst: {worst[0]:.1f} ms, {worst[1]}, T={worst[2]})")
    stall = median([s.beat_max_ms for s in results.outage[RELEASE]])
    verdict(stall <= 20, f"outage: other threads stall ≤ 20 ms with release_gil "
            f"(heartbeat max gap, median of rounds: {stall:.1f} ms)")
    return out


def plot(results: Results, rtt: dict[str, tuple[float, float]], threads: tuple[int, ...],
         path: Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"matplotlib is not importable: no plot written to {path}", file=sys.stderr)
        return
    from matplotlib.ticker import FuncFormatter

    styles = {DEFAULT: ("tab:red", "o"), RELEASE: ("tab:blue", "s"), REDIS_PY: ("tab:green", "^")}
    # Each contender's points a little to the side, so that the bars do not hide each other.
    dodge = {DEFAULT: 0.93, RELEASE: 1.0, REDIS_PY: 1.07}
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), dpi=80, sharey=True)
    for axis, run in zip(axes, (LOOPBACK, DELAYED)):
        for c in CONTENDERS:
            color, marker = styles[c]
            per_t = [[s.calls_per_s for s in results.grid[(run, t, c)]] for t in threads]
            mid = [median(v) for v in per_t]
            low = [m - min(v) for m, v in zip(mid, per_t)]
            high = [max(v) - m for m, v in zip(mid, per_t)]
            axis.errorbar([t * dodge[c] for t in threads], mid, yerr=[low, high],
                          color=color, marker=marker,
                          capsize=3, linewidth=1.5, label=c)
        axis.set_xscale("log", base=2)
        axis.set_xticks(threads, [str(t) for t in threads])
        axis.set_yscale("log")
        axis.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
        axis.yaxis.set_minor_formatter(
            FuncFormatter(lambda v, _: f"{v:,.0f}" if f"{v:.0e}"[0] in "25" else ""))
        axis.grid(which="both", alpha=0.3)
        axis.set_xlabel("threads sharing one client")
        axis.set_title(path_label(run, rtt), fontsize=10)
    axes[0].set_ylabel("calls/s (log; median of rounds, bars min–max)")
    axes[0].legend(fontsize=9, loc="lower right")
    fig.suptitle("EVALSHA calls per second against threads, one shared client", fontsize=11)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)
    print(f"plot written to {path}", file=sys.stderr)


def environment_lines(server_version: str, parser: str) -> list[str]:
    try:
        debian = Path("/etc/debian_version").read_text().strip()
    except OSError:
        debian = "unknown"
    usable = len(os.sched_getaffinity(0))
    pinned = ("nothing is pinned" if usable == os.cpu_count()
              else f"this run limited to {usable} of them")
    import platform
    return [
        f"- Machine: {os.cpu_count()} CPUs ({cpu_model()}), kernel {platform.release()}, "
        f"Debian {debian}; redis-server, the proxy and the client share the machine; {pinned}",
        f"- Server: {server_version}, {HOST}",
        f"- Python {platform.python_version()}; redis-py {package_version('redis')} with parser "
        f"{parser} (hiredis-py {package_version('hiredis')})",
        f"- _velk_core: {os.environ.get('VELK_BENCH_ENGINE') or _velk_core.__file__}",
    ]


# --- main --------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="about 20 seconds in all, 1 and 8 threads only: checks that "
                        "everything runs")
    parser.add_argument("--rounds", type=int, help="rounds (default 7; 2 with --smoke)")
    parser.add_argument("--seconds", type=float,
                        help="measured time per case (default 1.5; 0.1 with --smoke)")
    parser.add_argument("--rtt-ms", type=float, default=0.7,
                        help="idle round trip to aim at through the proxy (default 0.7)")
    parser.add_argument("--delay-ms", type=float,
                        help="the proxy's one-way delay, fixed (default: calibrated to --rtt-ms)")
    parser.add_argument("--outage-rounds", type=int, help="default 3; 1 with --smoke")
    parser.add_argument("--markdown", type=Path, help="also write the Markdown report here")
    parser.add_argument("--json", type=Path, help="also write every sample here")
    parser.add_argument("--plot", type=Path, help="write the calls/s plot here (PNG)")
    parser.add_argument("--max-seconds", type=float, default=1800,
                        help="give up (with an error) when the run takes longer than this")
    options = parser.parse_args()
    options.rounds = options.rounds or (2 if options.smoke else 7)
    options.seconds = options.seconds or (0.1 if options.smoke else 1.5)
    options.outage_rounds = options.outage_rounds or (1 if options.smoke else 3)
    options.healthy_s = 0.2 if options.smoke else 0.5
    options.outage_s = 0.4 if options.smoke else 1.5
    if options.rounds < 1 or options.seconds <= 0 or options.outage_rounds < 1:
        parser.error("--rounds and --outage-rounds must be at least 1, --seconds above 0")
    threads = (1, 8) if options.smoke else THREADS
    pings = 300 if options.smoke else 2000

    begun = time.monotonic()
    deadline = begun + options.max_seconds
    load_before = os.getloadavg()
    results = Results()
    rtt: dict[str, tuple[float, float]] = {}

    with ThrowawayRedis() as server, tempfile.TemporaryDirectory(prefix="velk-conc-") as scratch:
        scratch_dir = Path(scratch)
        log_file = str(scratch_dir / "velk_debug.log")
        rtt[LOOPBACK] = ping_rtt_us(server.port, pings)
        delay_ms, calibration = proxy_delay(server.port, options.rtt_ms, options.delay_ms,
                                            pings, scratch_dir)

        with Proxy(server.port, delay_ms, scratch_dir) as proxy:
            rtt[DELAYED] = ping_rtt_us(proxy.port, pings)
            print(f"round trips (idle PING p50/p99): loopback {rtt[LOOPBACK][0]:.0f}/"
                  f"{rtt[LOOPBACK][1]:.0f} µs, proxy {rtt[DELAYED][0]:.0f}/{rtt[DELAYED][1]:.0f} µs "
                  f"({calibration})", file=sys.stderr)
            sides = {LOOPBACK: Contenders(server.port, log_file),
                     DELAYED: Contenders(proxy.port, log_file)}
            parser_name = redis_py_parser(sides[LOOPBACK].pool)
            if parser_name != "_HiredisParser":
                print(f"warning: redis-py uses {parser_name}, not the hiredis parser",
                      file=sys.stderr)
            # One short warm-up case per client opens every pooled connection.
            for side in sides.values():
                for c in CONTENDERS:
                    run_threads(side.calls[c], max(threads), min(0.2, options.seconds))

            for round_index in range(options.rounds):
                order = CONTENDERS[round_index % 3:] + CONTENDERS[:round_index % 3]
                for path in (LOOPBACK, DELAYED):
                    for t in threads:
                        for c in order:
                            if time.monotonic() > deadline:
                                raise RuntimeError(
                                    f"stopped: the run took longer than {options.max_seconds} s")
                            sample = run_threads(
                                sides[path].calls[c], t, options.seconds, server.process.pid,
                                proxy.process.pid if path == DELAYED else None)
                            results.grid.setdefault((path, t, c), []).append(sample)
                print(f"round {round_index + 1}/{options.rounds} done "
                      f"({time.monotonic() - begun:.0f} s)", file=sys.stderr)

            results.idle_lag = idle_loop_lag(0.5 if options.smoke else 2.0)
            for round_index in range(options.rounds):
                order = ASYNC_CONTENDERS[round_index % 2:] + ASYNC_CONTENDERS[:round_index % 2]
                for path in (LOOPBACK, DELAYED):
                    for c in order:
                        port = server.port if path == LOOPBACK else proxy.port
                        sample = asyncio.run(async_case(c, port, sides[path].release,
                                                        sides[path].sha, options.seconds))
                        results.asyncio.setdefault((path, c), []).append(sample)
            print(f"asyncio done ({time.monotonic() - begun:.0f} s)", file=sys.stderr)
            for side in sides.values():
                side.close()
            del sides
        server_version = command_output(shutil.which("redis-server") or "redis-server",
                                         "--version").split(" sha=")[0]

        for round_index in range(options.outage_rounds):
            order = CONTENDERS[round_index % 3:] + CONTENDERS[:round_index % 3]
            for c in order:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"stopped: the run took longer than {options.max_seconds} s")
                results.outage.setdefault(c, []).append(
                    run_outage(c, options.healthy_s, options.outage_s, log_file))
        print(f"outage done ({time.monotonic() - begun:.0f} s)", file=sys.stderr)

    lateness = proxy.lateness
    proxy_info = (
        f"- Delay proxy (bench/delay_proxy.py, a process of its own): {calibration}; idle PING "
        f"round trip p50/p99: loopback {rtt[LOOPBACK][0]:.0f}/{rtt[LOOPBACK][1]:.0f} µs, through "
        f"the proxy {rtt[DELAYED][0]:.0f}/{rtt[DELAYED][1]:.0f} µs; over the whole run the proxy "
        f"forwarded {lateness.get('chunks', 0):,} chunks, each late after its due time by "
        f"p50 {lateness.get('late_us_p50', float('nan')):.0f} µs, "
        f"p99 {lateness.get('late_us_p99', float('nan')):,.0f} µs")
    load_after = os.getloadavg()
    took = time.monotonic() - begun
    env = environment_lines(server_version, parser_name)
    env.append(f"- Load average (1 min) before / after the run: {load_before[0]:.2f} / "
               f"{load_after[0]:.2f}; the run took {took:.0f} s")
    text, _ = report(results, options, env, rtt, threads, proxy_info)
    sys.stdout.write(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)
    if options.json:
        options.json.parent.mkdir(parents=True, exist_ok=True)
        options.json.write_text(json.dumps({
            "grid": {f"{p}|{t}|{c}": [s.__dict__ for s in v] for (p, t, c), v in results.grid.items()},
            "outage": {c: [s.__dict__ for s in v] for c, v in results.outage.items()},
            "asyncio": {f"{p}|{c}": [s.__dict__ for s in v] for (p, c), v in results.asyncio.items()},
            "rtt_us": rtt, "proxy": lateness, "delay_ms": delay_ms,
        }, indent=1))
    if options.plot:
        plot(results, rtt, threads, options.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
