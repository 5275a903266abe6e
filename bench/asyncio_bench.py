#!/usr/bin/env python3
"""asyncio benchmark: the native AsyncRedisClient against the other ways to call Redis from asyncio.

Contenders, each in an interpreter process of its own (this file run with --worker), on one
event loop that lives as long as the process (the default asyncio loop):

- `velk async`: `_velk_core.AsyncRedisClient(pool_size=2)`, awaited on the loop itself;
- `velk async, pool 1`: the same with `pool_size=1`;
- `to_thread`: `await asyncio.to_thread(client.eval_sha, ...)` on a blocking
  `RedisClient(pool_size=8, release_gil=True)`, the loop's default executor a
  `ThreadPoolExecutor(max_workers=8)`;
- `redis.asyncio`: `redis.asyncio.Redis` with its default pool and the hiredis parser (checked),
  the pool's cap of 100 connections raised to the most tasks of the run (1000 tasks would
  otherwise fail with MaxConnectionsError);
- `valkey-glide`: `glide.GlideClient` (the async client of the valkey-glide package),
  `invoke_script(Script(...), keys=..., args=...)`, which sends EVALSHA. When the package cannot
  be imported or its client cannot connect, it is reported as unavailable, with the reason.

Every call runs one small rate-limit script, `return redis.call('INCRBY', KEYS[1], ARGV[1])`,
by EVALSHA on one key. T tasks (T in 1, 10, 100, 1000) each call in a loop for a fixed time;
round trips: loopback, and about 0.5 ms through bench/delay_proxy.py (its per-direction delay
calibrated at start so that an idle PING through it takes about 0.5 ms). Per case: calls per
second, latency per call (p50, p99), CPU per call of the contender's process (user + system
from os.times(), every thread of the process, over the measured window), the event loop's lag
(a task that sleeps 1 ms in a loop: how much later than asked it wakes up; p99 and max), and
the CPU that redis-server and the proxy used meanwhile.

Every round runs each (round trip, T) for every contender back to back, in an order that
rotates from round to round; ratios to `velk async` are taken within a round, and the tables
give the median across rounds.

    python bench/asyncio_bench.py --smoke     # a few seconds of measuring: checks that it runs
    python bench/asyncio_bench.py             # the full run (5 rounds, about 8 minutes)
    python bench/asyncio_bench.py --markdown out.md --json out.json

The targets at the end are information only: the exit status does not depend on them. It is
non-zero when a contender that is available fails a case or makes no call.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import importlib.metadata
import json
import os
import platform
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from stats import idle_loop_lag, loop_lag, median, percentile, process_cpu_s, spread  # bench/stats.py

ROOT = Path(__file__).resolve().parent.parent
HOST = "127.0.0.1"
SCRIPT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
KEY = "aio:bench"
TIMEOUT_MS = 1000
TASKS = (1, 10, 100, 1000)
VELK_POOL = 2
THREAD_POOL = 8  # the blocking client's pool and the executor's threads
REDIS_ASYNCIO_POOL_CAP = 100  # redis.asyncio's default max_connections
# Every loop of the benchmark stops after this many calls even if its time is not up.
MAX_CALLS_PER_LOOP = 5_000_000

VELK = "velk"
VELK_POOL1 = "velk_pool1"
TO_THREAD = "to_thread"
REDIS_ASYNCIO = "redis_asyncio"
GLIDE = "glide"
CONTENDERS = (VELK, VELK_POOL1, TO_THREAD, REDIS_ASYNCIO, GLIDE)
LABELS = {
    VELK: f"velk async (pool {VELK_POOL})",
    VELK_POOL1: "velk async (pool 1)",
    TO_THREAD: "to_thread + RedisClient",
    REDIS_ASYNCIO: "redis.asyncio",
    GLIDE: "valkey-glide",
}
LOOPBACK = "loopback"
DELAYED = "proxy"


# =========================================================================================
# The worker: one contender in a process of its own
# =========================================================================================

def connections_to(port: int) -> int:
    """Established TCP connections of this process to `port` on loopback, from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    with open("/proc/self/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if remote_port == port and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


class Contender:
    """One client per port, opened once and kept for the life of the process."""

    most_tasks = max(TASKS)  # the most tasks of any case of this run

    def __init__(self, sha: str, log_dir: str, log_level: str) -> None:
        self.sha = sha
        self.log_file = os.path.join(log_dir, "velk_debug.log")
        self.log_level = log_level
        self.clients: dict[int, Any] = {}

    async def client(self, port: int) -> Any:
        if port not in self.clients:
            self.clients[port] = await self.open(port)
        return self.clients[port]

    async def open(self, port: int) -> Any:
        raise NotImplementedError

    async def close(self, client: Any) -> None:
        pass

    def info(self) -> str:
        return ""

    async def call_once(self, client: Any) -> Any:
        raise NotImplementedError

    async def loop(self, client: Any, end: float, latencies: list[float], errors: list[int]) -> float:
        raise NotImplementedError


class VelkAsync(Contender):
    def __init__(self, pool: int, *args: Any) -> None:
        super().__init__(*args)
        self.pool = pool

    async def open(self, port: int) -> Any:
        import _velk_core

        client = _velk_core.AsyncRedisClient(HOST, port, self.pool, TIMEOUT_MS, self.log_file, False,
                                             log_level=self.log_level)
        await client.connect()
        return client

    async def close(self, client: Any) -> None:
        await client.close()

    def info(self) -> str:
        import _velk_core

        return f"_velk_core {_velk_core.__file__}"

    async def call_once(self, client: Any) -> Any:
        return (await client.eval_sha(self.sha, [KEY], [1]))[0]

    async def loop(self, client: Any, end: float, latencies: list[float], errors: list[int]) -> float:
        # The call as a caller writes it: no wrapper around it (the same in every contender).
        f, sha, keys, args = client.eval_sha, self.sha, [KEY], [1]
        clock, record = time.perf_counter, latencies.append
        now = clock()
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            try:
                await f(sha, keys, args)
            except Exception:  # noqa: BLE001  (counted and reported)
                errors[0] += 1
            now = clock()
            record(now - started)
            if now >= end:
                break
        return now


class ToThread(Contender):
    async def open(self, port: int) -> Any:
        import _velk_core
        from concurrent.futures import ThreadPoolExecutor

        asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(max_workers=THREAD_POOL))
        return _velk_core.RedisClient(HOST, port, THREAD_POOL, TIMEOUT_MS, self.log_file, False,
                                      release_gil=True, log_level=self.log_level)

    def info(self) -> str:
        import _velk_core

        return f"_velk_core {_velk_core.__file__}"

    async def call_once(self, client: Any) -> Any:
        return (await asyncio.to_thread(client.eval_sha, self.sha, [KEY], [1]))[0]

    async def loop(self, client: Any, end: float, latencies: list[float], errors: list[int]) -> float:
        f, sha, keys, args = client.eval_sha, self.sha, [KEY], [1]
        to_thread = asyncio.to_thread
        clock, record = time.perf_counter, latencies.append
        now = clock()
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            try:
                await to_thread(f, sha, keys, args)
            except Exception:  # noqa: BLE001
                errors[0] += 1
            now = clock()
            record(now - started)
            if now >= end:
                break
        return now


class RedisAsyncio(Contender):
    async def open(self, port: int) -> Any:
        import redis.asyncio

        # Its default pool opens a connection for every call that finds none free, up to 100,
        # and fails calls beyond that (MaxConnectionsError): the cap is raised to the most
        # tasks of a case, so that 1000 tasks run at all; below 100 tasks it is never reached.
        client = redis.asyncio.Redis(host=HOST, port=port, socket_timeout=TIMEOUT_MS / 1000,
                                     socket_connect_timeout=TIMEOUT_MS / 1000,
                                     max_connections=max(REDIS_ASYNCIO_POOL_CAP, self.most_tasks))
        await client.ping()
        return client

    async def close(self, client: Any) -> None:
        await client.aclose()

    def info(self) -> str:
        import redis.asyncio.connection

        parser = redis.asyncio.connection.DefaultParser.__name__
        return (f"redis-py {importlib.metadata.version('redis')}, parser {parser} "
                f"(hiredis-py {package_version('hiredis')})")

    async def call_once(self, client: Any) -> Any:
        return await client.evalsha(self.sha, 1, KEY, 1)

    async def loop(self, client: Any, end: float, latencies: list[float], errors: list[int]) -> float:
        f, sha, key = client.evalsha, self.sha, KEY
        clock, record = time.perf_counter, latencies.append
        now = clock()
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            try:
                await f(sha, 1, key, 1)
            except Exception:  # noqa: BLE001
                errors[0] += 1
            now = clock()
            record(now - started)
            if now >= end:
                break
        return now


class Glide(Contender):
    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        from glide import Script

        self.script = Script(SCRIPT)

    async def open(self, port: int) -> Any:
        from glide import GlideClient, GlideClientConfiguration, NodeAddress

        config = GlideClientConfiguration([NodeAddress(HOST, port)], request_timeout=TIMEOUT_MS)
        return await GlideClient.create(config)

    async def close(self, client: Any) -> None:
        await client.close()

    def info(self) -> str:
        return f"valkey-glide {package_version('valkey-glide')}"

    async def call_once(self, client: Any) -> Any:
        return await client.invoke_script(self.script, keys=[KEY], args=["1"])

    async def loop(self, client: Any, end: float, latencies: list[float], errors: list[int]) -> float:
        f, script, keys, args = client.invoke_script, self.script, [KEY], ["1"]
        clock, record = time.perf_counter, latencies.append
        now = clock()
        for _ in range(MAX_CALLS_PER_LOOP):
            started = clock()
            try:
                await f(script, keys=keys, args=args)
            except Exception:  # noqa: BLE001
                errors[0] += 1
            now = clock()
            record(now - started)
            if now >= end:
                break
        return now


def make_contender(name: str, sha: str, log_dir: str, log_level: str) -> Contender:
    common = (sha, log_dir, log_level)
    if name == VELK:
        return VelkAsync(VELK_POOL, *common)
    if name == VELK_POOL1:
        return VelkAsync(1, *common)
    if name == TO_THREAD:
        return ToThread(*common)
    if name == REDIS_ASYNCIO:
        return RedisAsyncio(*common)
    return Glide(*common)


async def warm_up(contender: Contender, port: int, tasks: int) -> dict:
    """Opens the client on first use; then every task makes two calls, so that pools,
    connections and threads exist before the clock runs. The counter must move up."""
    client = await contender.client(port)
    before = int(await contender.call_once(client))
    for _ in range(2):
        await asyncio.gather(*(contender.call_once(client) for _ in range(tasks)))
    after = int(await contender.call_once(client))
    if after < before + 2 * tasks + 1:
        raise RuntimeError(f"the counter went from {before} to {after} over {2 * tasks + 1} calls")
    return {"ok": True}


async def measure(contender: Contender, port: int, tasks: int, seconds: float) -> dict:
    client = await contender.client(port)
    latencies: list[float] = []
    lags: list[float] = []
    errors = [0]
    clock = time.perf_counter
    gc.collect()
    gc.disable()
    try:
        cpu_before = os.times()
        start = clock()
        end = start + seconds
        finished = await asyncio.gather(
            loop_lag(end, lags), *(contender.loop(client, end, latencies, errors) for _ in range(tasks)))
        cpu_after = os.times()
    finally:
        gc.enable()
    elapsed = max(finished[1:]) - start
    calls = len(latencies)
    cpu = (cpu_after.user - cpu_before.user) + (cpu_after.system - cpu_before.system)
    latencies.sort()
    lags.sort()
    return {
        "calls": calls,
        "errors": errors[0],
        "elapsed_s": elapsed,
        "calls_per_s": calls / elapsed,
        "p50_us": percentile(latencies, 50) * 1e6,
        "p99_us": percentile(latencies, 99) * 1e6,
        "cpu_us": cpu / calls * 1e6 if calls else float("nan"),
        "cpu_s": cpu,
        "lag_p99_ms": percentile(lags, 99) * 1e3,
        "lag_max_ms": (lags[-1] if lags else float("nan")) * 1e3,
        "connections": connections_to(port),
    }


def worker_main(name: str, sha: str, log_dir: str, log_level: str, most_tasks: int) -> int:
    """Answers one JSON line per JSON line read: warm-up, run, quit."""
    out = sys.stdout

    def answer(message: dict) -> None:
        out.write(json.dumps(message) + "\n")
        out.flush()

    raise_fd_limit()
    Contender.most_tasks = most_tasks
    try:
        contender = make_contender(name, sha, log_dir, log_level)
        info = contender.info()
    except Exception as error:  # noqa: BLE001  (an optional package that cannot be used)
        answer({"ready": False, "reason": f"{type(error).__name__}: {error}"})
        return 0
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    answer({"ready": True, "info": info, "python": platform.python_version()})
    try:
        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            if op == "quit":
                break
            try:
                if op == "warm_up":
                    result = loop.run_until_complete(
                        warm_up(contender, command["port"], command["tasks"]))
                else:
                    result = loop.run_until_complete(
                        measure(contender, command["port"], command["tasks"], command["seconds"]))
            except Exception as error:  # noqa: BLE001  (told to the coordinator)
                result = {"error": f"{type(error).__name__}: {error}"}
            answer(result)
        for client in contender.clients.values():
            loop.run_until_complete(asyncio.wait_for(contender.close(client), 10))
    finally:
        loop.close()
    return 0


# =========================================================================================
# The coordinator: server, proxy, workers, rounds, report
# =========================================================================================

def raise_fd_limit() -> None:
    """1000 tasks on redis.asyncio open 1000 connections (2000 sockets in the proxy)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def package_version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


class Worker:
    """One contender's process, talked to by JSON lines."""

    def __init__(self, name: str, sha: str, scratch: Path, log_level: str, most_tasks: int) -> None:
        self.name = name
        self.stderr_path = scratch / f"worker-{name}.err"
        log_dir = scratch / f"log-{name}"
        log_dir.mkdir(exist_ok=True)
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, str(Path(__file__).resolve()), "--worker", name, "--sha", sha,
                 "--log-dir", str(log_dir), "--log-level", log_level,
                 "--most-tasks", str(most_tasks)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1)
        self.info = ""
        self.unavailable = ""
        ready = self.read(120)
        if ready.get("ready"):
            self.info = ready.get("info", "")
        else:
            self.unavailable = ready.get("reason") or ready.get("error") or "did not start"
            self.stop()

    def read(self, timeout: float) -> dict:
        readable, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if readable else ""
        if not line:
            if readable or self.process.poll() is not None:
                return {"error": f"the worker ended: {self.stderr_tail()}"}
            return {"error": f"no answer within {timeout:.0f} s"}
        return json.loads(line)

    def ask(self, command: dict, timeout: float) -> dict:
        try:
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
        except OSError as error:
            return {"error": f"the worker cannot be reached ({error}): {self.stderr_tail()}"}
        return self.read(timeout)

    def stderr_tail(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace").strip()[-2000:]
        except OSError:
            return ""

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.process.stdin.close()
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


@dataclass
class Results:
    # (path, tasks, contender) -> one sample per round
    samples: dict[tuple[str, int, str], list[dict]] = field(default_factory=dict)
    idle_lag: tuple[float, float] = (float("nan"), float("nan"))


def per_round(results: Results, path: str, tasks: int, top: str, base: str, key: str) -> list[float]:
    """top / base of one figure, round by round (rounds where both ran)."""
    a = results.samples.get((path, tasks, top), [])
    b = results.samples.get((path, tasks, base), [])
    return [x[key] / y[key] for x, y in zip(a, b) if y[key]]


def report(results: Results, options: argparse.Namespace, available: list[str],
           unavailable: dict[str, str], env: list[str], rtt: dict[str, tuple[float, float]]) -> str:
    others = [c for c in available if c != VELK]
    lines = ["## asyncio: the native client against the other asyncio paths", "", *env, ""]
    for name, reason in unavailable.items():
        lines.append(f"- **{LABELS[name]}: unavailable** — {reason}")
    if unavailable:
        lines.append("")
    for path in (LOOPBACK, DELAYED):
        title = "loopback" if path == LOOPBACK else "through the delay proxy"
        lines += [f"### Calls per second, {title} (idle PING round trip {rtt[path][0] / 1e3:.2f} ms)",
                  "",
                  "Median across rounds (min–max); `× X`: velk async (pool 2) / X, the median "
                  "of the per-round ratios.", "",
                  "| tasks | " + " | ".join(LABELS[c] for c in available) + " | "
                  + " | ".join(f"× {LABELS[c]}" for c in others) + " |",
                  "| ---: | " + " | ".join("---:" for _ in available + others) + " |"]
        for t in options.tasks:
            cells = [spread([s["calls_per_s"] for s in results.samples.get((path, t, c), [])])
                     for c in available]
            ratios = [spread(per_round(results, path, t, VELK, c, "calls_per_s"), "{:.2f}")
                      for c in others]
            lines.append(f"| {t} | " + " | ".join(cells + ratios) + " |")
        lines += ["", f"Per call and per case, {title}; medians across rounds. CPU: user + system "
                  "of the contender's process (all its threads) per call; `CPU / velk`: the "
                  "contender's CPU per call over velk async (pool 2)'s, median of rounds; loop "
                  "lag: how much later than asked a 1 ms `asyncio.sleep` returned; server and "
                  "proxy: the CPU they used during the case (100 % = one vCPU busy); connections: "
                  "the contender's open connections to the server or proxy at the end of the case, "
                  "the fewest of any round (a pool keeps what a larger case of an earlier round "
                  "opened).", "",
                  "| tasks | contender | p50 µs | p99 µs | CPU µs/call | CPU / velk | loop lag p99 ms "
                  "| loop lag max ms | redis-server CPU | proxy CPU | connections | failed calls |",
                  "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for t in options.tasks:
            for c in available:
                samples = results.samples.get((path, t, c), [])
                if not samples:
                    continue
                cpu_ratio = ("1" if c == VELK else
                             f"{median(per_round(results, path, t, c, VELK, 'cpu_us')):.2f}")
                lines.append(
                    f"| {t} | {LABELS[c]} | {median([s['p50_us'] for s in samples]):,.0f} "
                    f"| {median([s['p99_us'] for s in samples]):,.0f} "
                    f"| {median([s['cpu_us'] for s in samples]):,.1f} | {cpu_ratio} "
                    f"| {median([s['lag_p99_ms'] for s in samples]):.2f} "
                    f"| {median([s['lag_max_ms'] for s in samples]):.2f} "
                    f"| {median([s['server_cpu'] for s in samples]):.0%} "
                    f"| {median([s['proxy_cpu'] for s in samples]):.0%} "
                    f"| {min(s['connections'] for s in samples)} "
                    f"| {sum(s['errors'] for s in samples)} |")
        lines.append("")
    lines += ["### Targets at 100 tasks through the proxy (information only; medians of rounds)", ""]
    lines += targets(results, available, unavailable)
    return "\n".join(lines) + "\n"


def targets(results: Results, available: list[str], unavailable: dict[str, str]) -> list[str]:
    out = []
    t = 100

    def verdict(ok: bool | None, text: str) -> None:
        out.append(f"- {'not measured' if ok is None else 'PASS' if ok else 'FAIL'}: {text}")

    for other, factor in ((REDIS_ASYNCIO, 4.0), (TO_THREAD, 1.5), (GLIDE, 2.0)):
        if other not in available or not results.samples.get((DELAYED, t, other)):
            verdict(None, f"calls/s ≥ {factor:g} × {LABELS[other]} "
                    f"({unavailable.get(other, 'not run')})")
            continue
        value = median(per_round(results, DELAYED, t, VELK, other, "calls_per_s"))
        verdict(value >= factor, f"calls/s ≥ {factor:g} × {LABELS[other]} (median of rounds: "
                f"{value:.2f}×)")
    if results.samples.get((DELAYED, t, REDIS_ASYNCIO)):
        value = median(per_round(results, DELAYED, t, VELK, REDIS_ASYNCIO, "cpu_us"))
        verdict(value <= 1 / 6, f"CPU per call ≤ 1/6 of redis.asyncio (median of rounds: "
                f"{value:.3f}, i.e. 1/{1 / value:.1f})")
    lag = median([s["lag_p99_ms"] for s in results.samples.get((DELAYED, t, VELK), [])])
    verdict(lag <= 5, f"loop lag p99 ≤ 5 ms (median of rounds: {lag:.2f} ms)")
    return out


def environment_lines(server_version: str, workers: dict[str, Worker], options: argparse.Namespace,
                      proxy_info: str) -> list[str]:
    usable = len(os.sched_getaffinity(0))
    pinned = ("nothing is pinned" if usable == os.cpu_count()
              else f"this run limited to {usable} of them")
    try:
        debian = Path("/etc/debian_version").read_text().strip()
    except OSError:
        debian = "unknown"
    lines = [
        f"- Machine: {os.cpu_count()} CPUs, kernel {platform.release()}, Debian {debian}; "
        f"redis-server, the proxy and the contenders share the machine; {pinned}",
        f"- Server: {server_version}, {HOST}; Python {platform.python_version()}, default asyncio "
        "event loop",
        f"- _velk_core: {os.environ.get('VELK_BENCH_ENGINE') or 'as installed'}; both velk "
        f"contenders log_level={options.log_level!r} to a file, timeout_ms {TIMEOUT_MS}",
    ]
    for name, worker in workers.items():
        if worker.info and name not in (VELK, VELK_POOL1, TO_THREAD):
            lines.append(f"- {LABELS[name]}: {worker.info}")
    lines += [
        proxy_info,
        f"- {options.rounds} rounds; each case {options.seconds:g} s after a warm-up (every task "
        "two calls); contenders in rotating order within a round",
        f"- Script: `{SCRIPT}` by EVALSHA on one key",
    ]
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="one short round at 1 and 100 tasks: checks that everything runs")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; 1 with --smoke)")
    parser.add_argument("--seconds", type=float,
                        help="measured time per case (default 2; 0.2 with --smoke)")
    parser.add_argument("--tasks", type=int, nargs="+",
                        help=f"task counts (default {' '.join(map(str, TASKS))}; 1 100 with --smoke)")
    parser.add_argument("--contenders", nargs="+", choices=CONTENDERS, default=list(CONTENDERS),
                        help="which contenders run (velk is always one: the ratios are to it)")
    parser.add_argument("--rtt-ms", type=float, default=0.5,
                        help="idle round trip to aim at through the proxy (default 0.5)")
    parser.add_argument("--delay-ms", type=float,
                        help="the proxy's one-way delay, fixed (default: calibrated to --rtt-ms)")
    parser.add_argument("--log-level", default="debug", choices=["debug", "info", "warn", "error"],
                        help="log_level of both velk clients (default debug: the clients' default, "
                        "one flushed record per call)")
    parser.add_argument("--markdown", type=Path, help="also write the Markdown report here")
    parser.add_argument("--json", type=Path, help="also write every sample here")
    parser.add_argument("--max-seconds", type=float, default=3600,
                        help="give up (with an error) when the run takes longer than this")
    parser.add_argument("--worker", choices=CONTENDERS, help=argparse.SUPPRESS)
    parser.add_argument("--sha", help=argparse.SUPPRESS)
    parser.add_argument("--log-dir", help=argparse.SUPPRESS)
    parser.add_argument("--most-tasks", type=int, default=max(TASKS), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        return worker_main(options.worker, options.sha, options.log_dir, options.log_level,
                           options.most_tasks)

    options.rounds = options.rounds or (1 if options.smoke else 5)
    options.seconds = options.seconds or (0.2 if options.smoke else 2.0)
    options.tasks = tuple(options.tasks or ((1, 100) if options.smoke else TASKS))
    if options.rounds < 1 or options.seconds <= 0 or min(options.tasks) < 1:
        parser.error("--rounds and --tasks must be at least 1, --seconds above 0")
    wanted = [VELK] + [c for c in CONTENDERS if c in options.contenders and c != VELK]
    pings = 300 if options.smoke else 2000

    sys.path.insert(0, str(ROOT / "examples"))
    sys.path.insert(0, str(ROOT / "bench"))
    from throwaway_redis import ThrowawayRedis
    import _velk_core
    from concurrency import Proxy, ping_rtt_us, proxy_delay

    raise_fd_limit()  # inherited by the server and the proxy
    begun = time.monotonic()
    deadline = begun + options.max_seconds
    load_before = os.getloadavg()
    results = Results()
    rtt: dict[str, tuple[float, float]] = {}
    failures: list[str] = []
    unavailable: dict[str, str] = {}
    workers: dict[str, Worker] = {}

    with ThrowawayRedis() as server, tempfile.TemporaryDirectory(prefix="velk-aio-") as scratch:
        scratch_dir = Path(scratch)
        setup = _velk_core.RedisClient(HOST, server.port, 1, 5000, str(scratch_dir / "setup.log"), False)
        sha = setup.load_script(SCRIPT)
        del setup
        rtt[LOOPBACK] = ping_rtt_us(server.port, pings)
        delay_ms, calibration = proxy_delay(server.port, options.rtt_ms, options.delay_ms, pings,
                                            scratch_dir)
        with Proxy(server.port, delay_ms, scratch_dir) as proxy:
            rtt[DELAYED] = ping_rtt_us(proxy.port, pings)
            print(f"round trips (idle PING p50/p99): loopback {rtt[LOOPBACK][0]:.0f}/"
                  f"{rtt[LOOPBACK][1]:.0f} µs, proxy {rtt[DELAYED][0]:.0f}/{rtt[DELAYED][1]:.0f} µs "
                  f"({calibration})", file=sys.stderr)
            ports = {LOOPBACK: server.port, DELAYED: proxy.port}
            try:
                for name in wanted:
                    worker = Worker(name, sha, scratch_dir, options.log_level, max(options.tasks))
                    workers[name] = worker
                    if worker.unavailable:
                        unavailable[name] = worker.unavailable
                        print(f"{LABELS[name]}: unavailable: {worker.unavailable}", file=sys.stderr)
                if VELK in unavailable:
                    raise RuntimeError(f"velk async did not start: {unavailable[VELK]}")
                results.idle_lag = idle_loop_lag(0.5 if options.smoke else 2.0)

                def case(name: str, path: str, tasks: int, round_index: int) -> None:
                    worker = workers[name]
                    port = ports[path]
                    warm = worker.ask({"op": "warm_up", "port": port, "tasks": tasks}, 120)
                    if "error" in warm:
                        raise CaseFailed(warm["error"])
                    server_cpu = process_cpu_s(server.process.pid)
                    proxy_cpu = process_cpu_s(proxy.process.pid)
                    started = time.perf_counter()
                    sample = worker.ask({"op": "run", "port": port, "tasks": tasks,
                                         "seconds": options.seconds}, options.seconds + 120)
                    took = time.perf_counter() - started
                    if "error" in sample:
                        raise CaseFailed(sample["error"])
                    if sample["calls"] - sample["errors"] <= 0:
                        raise CaseFailed("no call succeeded")
                    sample["server_cpu"] = (process_cpu_s(server.process.pid) - server_cpu) / took
                    sample["proxy_cpu"] = (process_cpu_s(proxy.process.pid) - proxy_cpu) / took
                    sample["round"] = round_index
                    results.samples.setdefault((path, tasks, name), []).append(sample)

                for round_index in range(options.rounds):
                    active = [c for c in wanted if c not in unavailable]
                    shift = round_index % len(active)
                    order = active[shift:] + active[:shift]
                    for path in (LOOPBACK, DELAYED):
                        for tasks in options.tasks:
                            for name in order:
                                if name in unavailable:
                                    continue
                                if time.monotonic() > deadline:
                                    raise RuntimeError(
                                        f"stopped: the run took longer than {options.max_seconds} s")
                                try:
                                    case(name, path, tasks, round_index)
                                except CaseFailed as failure:
                                    text = f"{LABELS[name]}, {path}, {tasks} tasks: {failure}"
                                    print(f"FAILED: {text}", file=sys.stderr)
                                    if name == GLIDE and not any(
                                            key[2] == GLIDE for key in results.samples):
                                        # It could not make its first calls: not usable here.
                                        unavailable[name] = f"it could not run here: {failure}"
                                    else:
                                        failures.append(text)
                    print(f"round {round_index + 1}/{options.rounds} done "
                          f"({time.monotonic() - begun:.0f} s)", file=sys.stderr)
            finally:
                for worker in workers.values():
                    worker.stop()
        server_version = subprocess.run(
            [shutil.which("redis-server") or "redis-server", "--version"], capture_output=True,
            text=True, timeout=30).stdout.split(" sha=")[0].strip()

    lateness = proxy.lateness
    proxy_info = (
        f"- Delay proxy (bench/delay_proxy.py, a process of its own): {calibration}; idle PING "
        f"round trip p50/p99: loopback {rtt[LOOPBACK][0]:.0f}/{rtt[LOOPBACK][1]:.0f} µs, through "
        f"the proxy {rtt[DELAYED][0]:.0f}/{rtt[DELAYED][1]:.0f} µs; over the whole run it "
        f"forwarded {lateness.get('chunks', 0):,} chunks, each late after its due time by "
        f"p50 {lateness.get('late_us_p50', float('nan')):.0f} µs, "
        f"p99 {lateness.get('late_us_p99', float('nan')):,.0f} µs")
    available = [c for c in wanted if c not in unavailable]
    env = environment_lines(server_version, workers, options, proxy_info)
    load_after = os.getloadavg()
    env.append(f"- Idle event loop (no client): lag p99 {results.idle_lag[0]:.2f} ms, max "
               f"{results.idle_lag[1]:.2f} ms")
    env.append(f"- Load average (1 min) before / after the run: {load_before[0]:.2f} / "
               f"{load_after[0]:.2f}; the run took {time.monotonic() - begun:.0f} s")
    text = report(results, options, available, unavailable, env, rtt)
    sys.stdout.write(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)
    if options.json:
        options.json.parent.mkdir(parents=True, exist_ok=True)
        options.json.write_text(json.dumps({
            "samples": {f"{p}|{t}|{c}": v for (p, t, c), v in results.samples.items()},
            "unavailable": unavailable, "rtt_us": rtt, "proxy": lateness, "delay_ms": delay_ms,
            "idle_lag_ms": results.idle_lag,
            "info": {name: worker.info for name, worker in workers.items()},
        }, indent=1))
    for text in failures:
        print(f"failed: {text}", file=sys.stderr)
    return 1 if failures else 0


class CaseFailed(Exception):
    pass


if __name__ == "__main__":
    sys.exit(main())
