#!/usr/bin/env python3
"""Pipeline benchmark: five rate-limit scripts per request, sent as one pipeline or otherwise.

Every request runs one small script, `return redis.call('INCRBY', KEYS[1], ARGV[1])`, by EVALSHA
on five different keys (ARGV[1] = 1), through bench/delay_proxy.py (its per-direction delay
calibrated at start so that an idle PING through it takes about 0.5 ms). Each contender runs in a
process of its own: an interpreter running this file with --worker, or the C floor.

One thread, one request at a time:

- `velk pipeline`: `RedisClient(pool_size=1)`; per request `pipe = client.pipeline()`, five
  `pipe.eval_sha(sha, [key], [1])`, then `pipe.execute()`;
- `velk sequential`: the same client, five `eval_sha` calls one after another;
- `floor (C)`: bench/pipeline_floor.c, plain hiredis on one connection: five EVALSHA appended
  with redisAppendCommand, then five redisGetReply;
- `redis-py`: `redis.Redis().pipeline(transaction=False)`, five `evalsha`, then
  `execute(raise_on_error=False)`, with the hiredis parser (checked);
- `valkey-glide`: the sync client of valkey-glide (`glide_sync.GlideClient`, package
  valkey-glide-sync), a `Batch(is_atomic=False)` of five EVALSHA (`custom_command`: its Batch has
  no script call of its own), then `exec(batch, raise_on_error=False)`. When the package cannot
  be imported or its client cannot connect, it is reported as unavailable, with the reason.

asyncio, 100 tasks each making requests in a loop on one `AsyncRedisClient(pool_size=2)`:

- `velk async pipeline`: `pipe = client.pipeline()`, five `pipe.eval_sha(...)`, then
  `await pipe.execute()`;
- `velk async gather`: `await asyncio.gather(*(five client.eval_sha(...)), return_exceptions=True)`.

Cluster: three masters on loopback (made as bench/cluster.py makes them), each behind a delay
proxy of its own with the same delay; every node announces its proxy's port
(`cluster-announce-port`), so the client reaches every master through the proxies. One thread,
`velk pipeline` on `RedisClient(cluster=True, pool_size=1)`:

- `cluster, keys on 3 masters`: five keys whose slots fall on the three masters (2, 2 and 1);
- `cluster, keys on 1 master`: five keys with one hash tag, all on one master.

Per case: requests per second, and CPU per request: user + system time of the contender's
process (every thread of it) over the measured window, from os.times() in the workers and
getrusage in the C floor; also the CPU that the server(s) and the proxy (proxies) used meanwhile.
Every request's five results are looked at as a caller would; a failed call is counted and fails
the case. Around each case the five counters are read from the servers: each must have moved by
one per request, so a contender that skips a call fails the case too. Every case follows a short
warm-up, checked the same way.

Every round runs each contender once, back to back, in an order that rotates from round to
round (the cluster pair likewise, after the others); ratios are taken within a round, and the
tables give the median across rounds.

    python bench/pipeline.py --smoke     # a few seconds of measuring: checks that it runs
    python bench/pipeline.py             # the full run (5 rounds of 2 s cases, about 3 minutes)
    python bench/pipeline.py --markdown out.md --json out.json

The targets at the end are information only: the exit status does not depend on them. It is
non-zero when a contender that is available fails a case or makes no call.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import importlib.metadata
import json
import os
import platform
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from stats import median, process_cpu_s, spread  # bench/stats.py

ROOT = Path(__file__).resolve().parent.parent
HOST = "127.0.0.1"
SCRIPT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
CALLS = 5  # calls per request
KEYS = tuple(f"pl:{i}" for i in range(CALLS))
ONE_MASTER_KEYS = tuple(f"pl:{{one}}:{i}" for i in range(CALLS))  # one hash tag: one slot
TIMEOUT_MS = 1000
ASYNC_TASKS = 100
ASYNC_POOL = 2
# Every loop of the benchmark stops after this many requests even if its time is not up.
MAX_REQUESTS_PER_LOOP = 5_000_000

PIPELINE = "pipeline"
SEQUENTIAL = "sequential"
FLOOR = "floor"
REDIS_PY = "redis_py"
GLIDE = "glide"
ASYNC_PIPELINE = "async_pipeline"
ASYNC_GATHER = "async_gather"
CLUSTER_SPREAD = "cluster_spread"
CLUSTER_ONE = "cluster_one"
SYNC_CONTENDERS = (PIPELINE, SEQUENTIAL, FLOOR, REDIS_PY, GLIDE)
ASYNC_CONTENDERS = (ASYNC_PIPELINE, ASYNC_GATHER)
CLUSTER_CONTENDERS = (CLUSTER_SPREAD, CLUSTER_ONE)
CONTENDERS = SYNC_CONTENDERS + ASYNC_CONTENDERS + CLUSTER_CONTENDERS
LABELS = {
    PIPELINE: "velk pipeline",
    SEQUENTIAL: "velk sequential (5 × eval_sha)",
    FLOOR: "floor (C, hiredis)",
    REDIS_PY: "redis-py pipeline",
    GLIDE: "valkey-glide Batch (sync)",
    ASYNC_PIPELINE: f"velk async pipeline ({ASYNC_TASKS} tasks)",
    ASYNC_GATHER: f"velk async gather of 5 eval_sha ({ASYNC_TASKS} tasks)",
    CLUSTER_SPREAD: "cluster, keys on 3 masters",
    CLUSTER_ONE: "cluster, keys on 1 master",
}


# =========================================================================================
# The worker: one Python contender in a process of its own
# =========================================================================================

class Unavailable(Exception):
    """The contender cannot run with what is installed (said in the report, not a failure)."""


class Contender:
    """One client, opened once and kept for the life of the process."""

    asynchronous = False
    optional = False  # a package that may be missing: failing to start makes it unavailable

    def __init__(self, port: int, sha: str, keys: list[str], log_file: str, log_level: str,
                 cluster: bool) -> None:
        self.port = port
        self.sha = sha
        self.keys = keys
        self.log_file = log_file
        self.log_level = log_level
        self.cluster = cluster
        self.client: Any = None

    def open(self) -> Any:
        """Checks that the contender can run here and opens its client (sync contenders)."""
        raise NotImplementedError

    async def open_async(self) -> Any:
        raise NotImplementedError

    def close(self) -> None:
        pass

    async def close_async(self) -> None:
        pass

    def info(self) -> str:
        return ""

    def loop(self, end: float) -> tuple[int, int, float]:
        """Requests until `end`: (requests, failed calls, when the last one ended)."""
        raise NotImplementedError


def velk_info() -> str:
    import _velk_core

    return f"_velk_core {_velk_core.__file__}"


class VelkPipeline(Contender):
    def open(self) -> Any:
        import _velk_core

        if not hasattr(_velk_core.RedisClient, "pipeline"):
            raise Unavailable("client has no pipeline()")
        return _velk_core.RedisClient(HOST, self.port, 1, TIMEOUT_MS, self.log_file, False,
                                      log_level=self.log_level, cluster=self.cluster)

    def info(self) -> str:
        return velk_info()

    def loop(self, end: float) -> tuple[int, int, float]:
        # Written as a caller writes it: no wrapper around the calls (the same in every contender).
        new, sha, key_lists, args = self.client.pipeline, self.sha, [[k] for k in self.keys], [1]
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            pipe = new()
            for keys in key_lists:
                pipe.eval_sha(sha, keys, args)
            try:
                for result in pipe.execute():
                    if isinstance(result, Exception):
                        failed += 1
            except Exception:  # noqa: BLE001  (counted and reported)
                failed += CALLS
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


class VelkSequential(Contender):
    def open(self) -> Any:
        import _velk_core

        return _velk_core.RedisClient(HOST, self.port, 1, TIMEOUT_MS, self.log_file, False,
                                      log_level=self.log_level)

    def info(self) -> str:
        return velk_info()

    def loop(self, end: float) -> tuple[int, int, float]:
        f, sha, key_lists, args = self.client.eval_sha, self.sha, [[k] for k in self.keys], [1]
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            for keys in key_lists:
                try:
                    f(sha, keys, args)
                except Exception:  # noqa: BLE001
                    failed += 1
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


class RedisPy(Contender):
    def open(self) -> Any:
        import redis

        client = redis.Redis(host=HOST, port=self.port, socket_timeout=TIMEOUT_MS / 1000,
                             socket_connect_timeout=TIMEOUT_MS / 1000)
        client.ping()
        return client

    def close(self) -> None:
        self.client.close()

    def info(self) -> str:
        pool = self.client.connection_pool
        connection = pool.get_connection()
        try:
            parser = type(connection._parser).__name__
        finally:
            pool.release(connection)
        return (f"redis-py {package_version('redis')}, parser {parser} "
                f"(hiredis-py {package_version('hiredis')})")

    def loop(self, end: float) -> tuple[int, int, float]:
        new, sha, keys = self.client.pipeline, self.sha, list(self.keys)
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            pipe = new(transaction=False)
            for key in keys:
                pipe.evalsha(sha, 1, key, 1)
            try:
                for result in pipe.execute(raise_on_error=False):
                    if isinstance(result, Exception):
                        failed += 1
            except Exception:  # noqa: BLE001
                failed += CALLS
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


class GlideSync(Contender):
    optional = True

    def open(self) -> Any:
        from glide_sync import GlideClient, GlideClientConfiguration, NodeAddress

        config = GlideClientConfiguration([NodeAddress(HOST, self.port)], request_timeout=TIMEOUT_MS)
        return GlideClient.create(config)

    def close(self) -> None:
        self.client.close()

    def info(self) -> str:
        return f"valkey-glide-sync {package_version('valkey-glide-sync')}"

    def loop(self, end: float) -> tuple[int, int, float]:
        from glide_sync import Batch  # imported by open(): nothing to load here

        run = self.client.exec
        commands = [["EVALSHA", self.sha, "1", key, "1"] for key in self.keys]
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            batch = Batch(is_atomic=False)
            for command in commands:
                batch.custom_command(command)
            try:
                for result in run(batch, raise_on_error=False):
                    if isinstance(result, Exception):
                        failed += 1
            except Exception:  # noqa: BLE001
                failed += CALLS
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


class VelkAsync(Contender):
    asynchronous = True

    async def open_async(self) -> Any:
        import _velk_core

        client = _velk_core.AsyncRedisClient(HOST, self.port, ASYNC_POOL, TIMEOUT_MS, self.log_file,
                                             False, log_level=self.log_level)
        await client.connect()
        return client

    async def close_async(self) -> None:
        await self.client.close()

    def info(self) -> str:
        return velk_info()


class VelkAsyncPipeline(VelkAsync):
    async def open_async(self) -> Any:
        import _velk_core

        if not hasattr(_velk_core.AsyncRedisClient, "pipeline"):
            raise Unavailable("client has no pipeline()")
        return await super().open_async()

    async def loop(self, end: float) -> tuple[int, int, float]:  # type: ignore[override]
        new, sha, key_lists, args = self.client.pipeline, self.sha, [[k] for k in self.keys], [1]
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            pipe = new()
            for keys in key_lists:
                pipe.eval_sha(sha, keys, args)
            try:
                for result in await pipe.execute():
                    if isinstance(result, Exception):
                        failed += 1
            except Exception:  # noqa: BLE001
                failed += CALLS
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


class VelkAsyncGather(VelkAsync):
    async def loop(self, end: float) -> tuple[int, int, float]:  # type: ignore[override]
        f, sha, key_lists, args = self.client.eval_sha, self.sha, [[k] for k in self.keys], [1]
        gather = asyncio.gather
        clock = time.perf_counter
        requests = failed = 0
        now = clock()
        for _ in range(MAX_REQUESTS_PER_LOOP):
            for result in await gather(*[f(sha, keys, args) for keys in key_lists],
                                       return_exceptions=True):
                if isinstance(result, Exception):
                    failed += 1
            requests += 1
            now = clock()
            if now >= end:
                break
        return requests, failed, now


WORKER_CLASSES: dict[str, type[Contender]] = {
    PIPELINE: VelkPipeline,
    SEQUENTIAL: VelkSequential,
    REDIS_PY: RedisPy,
    GLIDE: GlideSync,
    ASYNC_PIPELINE: VelkAsyncPipeline,
    ASYNC_GATHER: VelkAsyncGather,
    CLUSTER_SPREAD: VelkPipeline,
    CLUSTER_ONE: VelkPipeline,
}


def measure(contender: Contender, seconds: float, loop: asyncio.AbstractEventLoop | None) -> dict:
    """One run of `seconds`: requests, failed calls, elapsed time and CPU of this process."""
    clock = time.perf_counter
    gc.collect()
    gc.disable()
    try:
        cpu_before = os.times()
        start = clock()
        end = start + seconds
        if loop is None:
            outcomes = [contender.loop(end)]
        else:
            async def tasks() -> list[tuple[int, int, float]]:
                return await asyncio.gather(*(contender.loop(end) for _ in range(ASYNC_TASKS)))

            outcomes = loop.run_until_complete(tasks())
        cpu_after = os.times()
    finally:
        gc.enable()
    return {
        "requests": sum(o[0] for o in outcomes),
        "failed_calls": sum(o[1] for o in outcomes),
        "elapsed_s": max(o[2] for o in outcomes) - start,
        "cpu_s": (cpu_after.user - cpu_before.user) + (cpu_after.system - cpu_before.system),
    }


def worker_main(options: argparse.Namespace) -> int:
    """Answers one JSON line per JSON line read: run, quit."""
    out = sys.stdout

    def answer(message: dict) -> None:
        out.write(json.dumps(message) + "\n")
        out.flush()

    name = options.worker
    contender = WORKER_CLASSES[name](options.port, options.sha, options.keys,
                                     os.path.join(options.log_dir, "velk_debug.log"),
                                     options.log_level, name in CLUSTER_CONTENDERS)
    loop = asyncio.new_event_loop() if contender.asynchronous else None
    try:
        try:
            if loop is None:
                contender.client = contender.open()
            else:
                asyncio.set_event_loop(loop)
                contender.client = loop.run_until_complete(contender.open_async())
            info = contender.info()
        except Unavailable as reason:
            answer({"ready": False, "unavailable": str(reason)})
            return 0
        except Exception as error:  # noqa: BLE001  (told to the coordinator)
            text = f"{type(error).__name__}: {error}"
            answer({"ready": False, "unavailable": text} if contender.optional
                   else {"ready": False, "error": text})
            return 0
        answer({"ready": True, "info": info})
        for line in sys.stdin:
            command = json.loads(line)
            if command["op"] == "quit":
                break
            try:
                result = measure(contender, command["seconds"], loop)
            except Exception as error:  # noqa: BLE001
                result = {"error": f"{type(error).__name__}: {error}"}
            answer(result)
        if loop is None:
            contender.close()
        else:
            loop.run_until_complete(asyncio.wait_for(contender.close_async(), 10))
    finally:
        if loop is not None:
            loop.close()
    return 0


# =========================================================================================
# The coordinator: servers, proxies, workers, rounds, report
# =========================================================================================

def package_version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


class Worker:
    """One contender's process, asked to run for so many seconds at a time."""

    def __init__(self, name: str, command: list[str], scratch: Path) -> None:
        self.name = name
        self.stderr_path = scratch / f"worker-{name}.err"
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=stderr, text=True, bufsize=1)
        self.info = ""
        self.unavailable = ""
        self.error = ""

    def read_line(self, timeout: float) -> tuple[str, str]:
        """(line, "") or ("", what went wrong)."""
        readable, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if readable else ""
        if not line:
            if readable or self.process.poll() is not None:
                return "", f"the worker ended: {self.stderr_tail()}"
            return "", f"no answer within {timeout:.0f} s"
        return line, ""

    def send(self, text: str) -> str:
        try:
            self.process.stdin.write(text)
            self.process.stdin.flush()
        except OSError as error:
            return f"the worker cannot be reached ({error}): {self.stderr_tail()}"
        return ""

    def run(self, seconds: float) -> dict:
        raise NotImplementedError

    def stderr_tail(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace").strip()[-2000:]
        except OSError:
            return ""

    def stop(self, quit_line: str) -> None:
        if self.process.poll() is None:
            try:
                if quit_line:
                    self.process.stdin.write(quit_line)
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


class PythonWorker(Worker):
    """This file run with --worker: JSON lines both ways."""

    def __init__(self, name: str, port: int, sha: str, keys: tuple[str, ...], scratch: Path,
                 log_level: str) -> None:
        log_dir = scratch / f"log-{name}"
        log_dir.mkdir(exist_ok=True)
        super().__init__(name, [sys.executable, str(Path(__file__).resolve()), "--worker", name,
                                "--port", str(port), "--sha", sha, "--keys", *keys,
                                "--log-dir", str(log_dir), "--log-level", log_level], scratch)
        line, problem = self.read_line(120)
        ready = json.loads(line) if line else {"error": problem}
        if ready.get("ready"):
            self.info = ready.get("info", "")
        else:
            self.unavailable = ready.get("unavailable", "")
            self.error = ready.get("error", "" if self.unavailable else "did not start")
            self.stop("")

    def run(self, seconds: float) -> dict:
        problem = self.send(json.dumps({"op": "run", "seconds": seconds}) + "\n")
        if problem:
            return {"error": problem}
        line, problem = self.read_line(seconds + 120)
        return json.loads(line) if line else {"error": problem}

    def stop(self, quit_line: str = '{"op": "quit"}\n') -> None:
        super().stop(quit_line)


class FloorWorker(Worker):
    """bench/pipeline_floor.c: "run SECONDS" lines in, key=value lines out."""

    def __init__(self, binary: Path, port: int, sha: str, keys: tuple[str, ...], scratch: Path) -> None:
        super().__init__(FLOOR, [str(binary), HOST, str(port), sha, *keys], scratch)
        self.info = f"bench/pipeline_floor.c on hiredis {hiredis_version()}"
        line, problem = self.read_line(30)
        if line.strip() != "ready":
            self.error = problem or f"unexpected first line {line!r}"
            self.stop()

    def run(self, seconds: float) -> dict:
        problem = self.send(f"run {seconds}\n")
        if problem:
            return {"error": problem}
        line, problem = self.read_line(seconds + 120)
        if not line:
            return {"error": problem}
        fields = dict(word.split("=", 1) for word in line.split())
        return {"requests": int(fields["requests"]), "failed_calls": int(fields["errors"]),
                "elapsed_s": float(fields["wall_s"]), "cpu_s": float(fields["cpu_s"])}

    def stop(self, quit_line: str = "") -> None:
        super().stop(quit_line)  # the floor stops when its standard input ends


def hiredis_version() -> str:
    try:
        done = subprocess.run(["pkg-config", "--modversion", "hiredis"], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return done.stdout.strip() or "unknown"


class Counters:
    """The five counters of one contender, read straight from the server that holds each."""

    def __init__(self, keys: tuple[str, ...], port_of: dict[str, int]) -> None:
        import redis

        self.keys = keys
        self.clients = {port: redis.Redis(host=HOST, port=port, socket_timeout=10)
                        for port in set(port_of.values())}
        self.client_of = {key: self.clients[port_of[key]] for key in keys}

    def read(self) -> list[int]:
        return [int(self.client_of[key].get(key) or 0) for key in self.keys]

    def close(self) -> None:
        for client in self.clients.values():
            client.close()


def check_counters(before: list[int], after: list[int], sample: dict) -> str:
    """What is wrong with a run whose counters moved from `before` to `after`, or ""."""
    requests, failed = sample["requests"], sample["failed_calls"]
    if requests <= 0:
        return "no request was made"
    if failed:
        return f"{failed} of {requests * CALLS} calls failed"
    moved = [b - a for a, b in zip(before, after)]
    if any(m != requests for m in moved):
        return f"{requests} requests, but the five counters moved by {moved}"
    return ""


# --- the cluster behind its proxies ------------------------------------------------------

def crc16_slot(key: str) -> int:
    """The cluster hash slot of a key (CRC16-XMODEM of the key or of its {tag}, mod 16384)."""
    data = key.encode()
    start = data.find(b"{")
    if start >= 0:
        end = data.find(b"}", start + 1)
        if end > start + 1:
            data = data[start + 1:end]
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc % 16384


@dataclass
class ClusterSetup:
    node_ports: list[int]          # the masters' own ports
    seed_port: int                 # where clients connect: the first master's proxy, or itself
    slot_owner: list[tuple[int, int, int]]  # (first slot, last slot, master's own port)
    processes: list[subprocess.Popen]
    proxies: list[Any]
    note: str                      # how clients reach the masters

    def owner(self, key: str) -> int:
        slot = crc16_slot(key)
        return next(port for first, last, port in self.slot_owner if first <= slot <= last)

    def spread_keys(self) -> tuple[str, ...]:
        """Five keys over the three masters: two, two and one."""
        wanted = dict(zip(self.node_ports, (2, 2, 1)))
        keys: list[str] = []
        for index in range(10_000):
            key = f"pl:spread:{index}"
            port = self.owner(key)
            if wanted[port] > 0:
                wanted[port] -= 1
                keys.append(key)
            if len(keys) == CALLS:
                return tuple(keys)
        raise RuntimeError("no five keys spread over the three masters")

    def cpu_s(self) -> tuple[float, float]:
        return (sum(process_cpu_s(p.pid) for p in self.processes),
                sum(process_cpu_s(p.process.pid) for p in self.proxies))


def node_slots(port: int) -> list[tuple[int, int, int]]:
    """CLUSTER SLOTS of one node: (first, last, announced port) per range."""
    import redis

    client = redis.Redis(host=HOST, port=port, socket_timeout=10)
    try:
        return [(int(r[0]), int(r[1]), int(r[2][1])) for r in client.execute_command("CLUSTER", "SLOTS")]
    finally:
        client.close()


def start_proxied_cluster(directory: Path, delay_ms: float, stack: contextlib.ExitStack) -> ClusterSetup:
    """Three masters, each behind a delay proxy that its node announces as its port."""
    import redis

    from cluster import start_cluster  # bench/cluster.py
    from concurrency import Proxy  # bench/concurrency.py

    directory.mkdir()
    processes, seed = start_cluster(directory)

    def stop_nodes() -> None:
        for process in processes:
            process.terminate()
            process.wait()

    stack.callback(stop_nodes)
    slots = node_slots(seed)
    node_ports = sorted({port for _, _, port in slots})
    if len(node_ports) != 3:
        raise RuntimeError(f"expected three masters, CLUSTER SLOTS gave {slots}")
    proxies = [stack.enter_context(Proxy(port, delay_ms, directory)) for port in node_ports]
    announced = dict(zip(node_ports, (proxy.port for proxy in proxies)))
    try:
        for port, proxy_port in announced.items():
            client = redis.Redis(host=HOST, port=port, socket_timeout=10)
            client.config_set("cluster-announce-port", proxy_port)
            client.close()
    except redis.RedisError as error:
        return ClusterSetup(node_ports, seed, slots, processes, [],
                            f"on loopback: the nodes refused cluster-announce-port ({error}), so "
                            "the masters could not be reached through proxies")
    # Every node must name every master by its proxy before a client reads the slot map.
    deadline = time.monotonic() + 30
    while True:
        views = [node_slots(port) for port in node_ports]
        if all({p for _, _, p in view} == set(announced.values()) for view in views):
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"the nodes did not agree on the proxies' ports: {views}")
        time.sleep(0.05)
    return ClusterSetup(node_ports, announced[node_ports[0]], slots, processes, proxies,
                        "each master behind a delay proxy of its own (the same one-way delay), "
                        "announced by its node as its port (cluster-announce-port)")


# --- results and report ------------------------------------------------------------------

@dataclass
class Results:
    samples: dict[str, list[dict]] = field(default_factory=dict)  # contender -> one per round


def per_round(results: Results, top: str, base: str, key: str) -> list[float]:
    """top / base of one figure, round by round (rounds where both ran)."""
    by_round = {s["round"]: s for s in results.samples.get(base, [])}
    return [s[key] / by_round[s["round"]][key] for s in results.samples.get(top, [])
            if s["round"] in by_round and by_round[s["round"]][key]]


def table(results: Results, names: list[str], base: str, unavailable: dict[str, str]) -> list[str]:
    lines = [f"| contender | requests/s | {LABELS[base]} ÷ this, requests/s | CPU µs/request "
             f"| {LABELS[base]} ÷ this, CPU | server CPU | proxy CPU | failed calls |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name in names:
        samples = results.samples.get(name, [])
        if name in unavailable:
            lines.append(f"| {LABELS[name]} | unavailable: {unavailable[name]} | | | | | | |")
            continue
        if not samples:
            lines.append(f"| {LABELS[name]} | not measured | | | | | | |")
            continue
        if name == base:
            rate_ratio = cpu_ratio = "1"
        else:
            rate_ratio = spread(per_round(results, base, name, "requests_per_s"), "{:.2f}")
            cpu_ratio = spread(per_round(results, base, name, "cpu_us"), "{:.3f}")
        lines.append(
            f"| {LABELS[name]} | {spread([s['requests_per_s'] for s in samples])} | {rate_ratio} "
            f"| {median([s['cpu_us'] for s in samples]):,.1f} | {cpu_ratio} "
            f"| {median([s['server_cpu'] for s in samples]):.0%} "
            f"| {median([s['proxy_cpu'] for s in samples]):.0%} "
            f"| {sum(s['failed_calls'] for s in samples)} |")
    return lines


def targets(results: Results, unavailable: dict[str, str]) -> list[str]:
    out = []

    def ratio(top: str, base: str, key: str) -> float | None:
        values = per_round(results, top, base, key)
        return median(values) if values else None

    def verdict(value: float | None, ok: bool, text: str, missing: tuple[str, ...]) -> None:
        if value is None:
            why = "; ".join(f"{LABELS[m]}: {unavailable.get(m, 'not measured')}" for m in missing
                            if not results.samples.get(m))
            out.append(f"- not measured: {text} ({why})")
        else:
            out.append(f"- {'PASS' if ok else 'FAIL'}: {text} (median of rounds: {value:.3f})")

    for other, factor in ((SEQUENTIAL, 4.0), (FLOOR, 0.9), (REDIS_PY, 1.0), (GLIDE, 1.0)):
        value = ratio(PIPELINE, other, "requests_per_s")
        verdict(value, value is not None and value >= factor,
                f"velk pipeline requests/s ≥ {factor:g} × {LABELS[other]}", (PIPELINE, other))
    for other in (REDIS_PY, GLIDE):
        value = ratio(PIPELINE, other, "cpu_us")
        verdict(value, value is not None and value <= 0.25,
                f"velk pipeline CPU/request ≤ 1/4 of {LABELS[other]}'s", (PIPELINE, other))
    value = ratio(ASYNC_PIPELINE, ASYNC_GATHER, "cpu_us")
    verdict(value, value is not None and value <= 1.0,
            "velk async pipeline CPU/request ≤ async gather's", (ASYNC_PIPELINE, ASYNC_GATHER))
    # Time per request is 1 / requests per second.
    value = ratio(CLUSTER_ONE, CLUSTER_SPREAD, "requests_per_s")
    verdict(value, value is not None and value <= 1.3,
            "cluster: time per request with keys on 3 masters ≤ 1.3 × with keys on 1 master",
            (CLUSTER_SPREAD, CLUSTER_ONE))
    return out


def report(results: Results, options: argparse.Namespace, wanted: list[str],
           unavailable: dict[str, str], env: list[str], rtt_ms: float,
           cluster_rtt_ms: float | None) -> str:
    lines = ["## Pipelines: five rate-limit scripts per request", "", *env, ""]
    for name in wanted:
        if name in unavailable:
            lines.append(f"- **{LABELS[name]}: unavailable** — {unavailable[name]}")
    if unavailable:
        lines.append("")
    explain = ("Medians across rounds (min–max). `÷ this`: the first row's figure over this "
               "row's, median of the per-round ratios (requests/s: above 1 means the first row "
               "is faster; CPU: below 1 means it spends less). CPU: user + system of the "
               "contender's process per request of five calls; server and proxy: the CPU they "
               "used during the case (100 % = one vCPU busy).")
    sync = [n for n in SYNC_CONTENDERS if n in wanted]
    if sync:
        lines += [f"### One thread, one request at a time, through the delay proxy (idle PING "
                  f"round trip {rtt_ms:.2f} ms)", "", explain, "",
                  *table(results, sync, PIPELINE, unavailable), ""]
    aio = [n for n in ASYNC_CONTENDERS if n in wanted]
    if aio:
        lines += [f"### asyncio: {ASYNC_TASKS} tasks, one AsyncRedisClient (pool_size "
                  f"{ASYNC_POOL}), through the delay proxy", "",
                  *table(results, aio, ASYNC_PIPELINE, unavailable), ""]
    clustered = [n for n in CLUSTER_CONTENDERS if n in wanted]
    if clustered:
        where = (f"idle PING round trip to a master {cluster_rtt_ms:.2f} ms"
                 if cluster_rtt_ms is not None else "not run")
        lines += [f"### Cluster (three masters): velk pipeline, one thread ({where})", "",
                  "| keys | requests/s | time per request, ms | time ÷ keys on 1 master "
                  "| CPU µs/request | servers CPU | proxies CPU | failed calls |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for name in clustered:
            samples = results.samples.get(name, [])
            if name in unavailable or not samples:
                what = (f"unavailable: {unavailable[name]}" if name in unavailable
                        else "not measured")
                lines.append(f"| {LABELS[name]} | {what} | | | | | | |")
                continue
            time_ratio = ("1" if name == CLUSTER_ONE else
                          spread(per_round(results, CLUSTER_ONE, name, "requests_per_s"), "{:.2f}"))
            lines.append(
                f"| {LABELS[name]} | {spread([s['requests_per_s'] for s in samples])} "
                f"| {median([1e3 / s['requests_per_s'] for s in samples]):.3f} | {time_ratio} "
                f"| {median([s['cpu_us'] for s in samples]):,.1f} "
                f"| {median([s['server_cpu'] for s in samples]):.0%} "
                f"| {median([s['proxy_cpu'] for s in samples]):.0%} "
                f"| {sum(s['failed_calls'] for s in samples)} |")
        lines.append("")
    lines += ["### Targets (information only; medians of the per-round ratios)", "",
              *targets(results, unavailable)]
    return "\n".join(lines) + "\n"


def environment_lines(server_version: str, workers: dict[str, Worker], options: argparse.Namespace,
                      proxy_info: str, cluster_info: str) -> list[str]:
    usable = len(os.sched_getaffinity(0))
    pinned = ("nothing is pinned" if usable == os.cpu_count()
              else f"this run limited to {usable} of them")
    try:
        debian = Path("/etc/debian_version").read_text().strip()
    except OSError:
        debian = "unknown"
    lines = [
        f"- Machine: {os.cpu_count()} CPUs, kernel {platform.release()}, Debian {debian}; "
        f"the servers, the proxies and the contenders share the machine; {pinned}",
        f"- Server: {server_version}, {HOST}; Python {platform.python_version()}",
        f"- _velk_core: {os.environ.get('VELK_BENCH_ENGINE') or 'as installed'}; every velk "
        f"client log_level={options.log_level!r} to a file, timeout_ms {TIMEOUT_MS}",
    ]
    for name in (FLOOR, REDIS_PY, GLIDE):
        worker = workers.get(name)
        if worker is not None and worker.info:
            lines.append(f"- {LABELS[name]}: {worker.info}")
    lines += [
        proxy_info,
        cluster_info,
        f"- {options.rounds} rounds; each case {options.seconds:g} s after a warm-up of "
        f"{options.warm_up:g} s; contenders in rotating order within a round",
        f"- Script: `{SCRIPT}` by EVALSHA, five keys per request ({', '.join(KEYS)}; cluster: "
        "the keys named above)",
    ]
    return [line for line in lines if line]


class CaseFailed(Exception):
    pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="one short round: checks that everything runs")
    parser.add_argument("--rounds", type=int, help="rounds (default 5; 1 with --smoke)")
    parser.add_argument("--seconds", type=float,
                        help="measured time per case (default 2; 0.2 with --smoke)")
    parser.add_argument("--warm-up", type=float,
                        help="unmeasured time before each case (default 0.3; 0.05 with --smoke)")
    parser.add_argument("--contenders", nargs="+", choices=CONTENDERS, default=list(CONTENDERS),
                        help="which contenders run (default: all)")
    parser.add_argument("--rtt-ms", type=float, default=0.5,
                        help="idle round trip to aim at through the proxy (default 0.5)")
    parser.add_argument("--delay-ms", type=float,
                        help="the proxy's one-way delay, fixed (default: calibrated to --rtt-ms)")
    parser.add_argument("--log-level", default="debug", choices=["debug", "info", "warning", "error", "off"],
                        help="log_level of every velk client (default debug: the clients' "
                        "default, one flushed record per call)")
    parser.add_argument("--floor-bin", type=Path,
                        default=ROOT / "bench" / "out" / "build" / "pipeline_floor",
                        help="the compiled bench/pipeline_floor.c")
    parser.add_argument("--markdown", type=Path, help="also write the Markdown report here")
    parser.add_argument("--json", type=Path, help="also write every sample here")
    parser.add_argument("--max-seconds", type=float, default=3600,
                        help="give up (with an error) when the run takes longer than this")
    parser.add_argument("--worker", choices=list(WORKER_CLASSES), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--sha", help=argparse.SUPPRESS)
    parser.add_argument("--keys", nargs=CALLS, help=argparse.SUPPRESS)
    parser.add_argument("--log-dir", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        return worker_main(options)

    options.rounds = options.rounds or (1 if options.smoke else 5)
    options.seconds = options.seconds or (0.2 if options.smoke else 2.0)
    options.warm_up = options.warm_up or (0.05 if options.smoke else 0.3)
    if options.rounds < 1 or options.seconds <= 0 or options.warm_up <= 0:
        parser.error("--rounds must be at least 1, --seconds and --warm-up above 0")
    wanted = [c for c in CONTENDERS if c in options.contenders]
    if FLOOR in wanted and not options.floor_bin.exists():
        parser.error(f"{options.floor_bin} does not exist: scripts/bench.sh --pipeline builds it")
    pings = 300 if options.smoke else 2000

    sys.path.insert(0, str(ROOT / "examples"))
    from throwaway_redis import ThrowawayRedis
    import _velk_core
    from concurrency import Proxy, ping_rtt_us, proxy_delay

    begun = time.monotonic()
    deadline = begun + options.max_seconds
    load_before = os.getloadavg()
    results = Results()
    failures: list[str] = []
    unavailable: dict[str, str] = {}
    workers: dict[str, Worker] = {}
    cluster_rtt_ms: float | None = None
    cluster_info = ""

    with ThrowawayRedis() as server, tempfile.TemporaryDirectory(prefix="velk-pipe-") as scratch, \
            contextlib.ExitStack() as stack:
        scratch_dir = Path(scratch)
        setup = _velk_core.RedisClient(HOST, server.port, 1, 5000, str(scratch_dir / "setup.log"), False)
        sha = setup.load_script(SCRIPT)
        del setup
        loopback_rtt = ping_rtt_us(server.port, pings)
        delay_ms, calibration = proxy_delay(server.port, options.rtt_ms, options.delay_ms, pings,
                                            scratch_dir)
        proxy = stack.enter_context(Proxy(server.port, delay_ms, scratch_dir))
        rtt = ping_rtt_us(proxy.port, pings)
        print(f"round trips (idle PING p50/p99): loopback {loopback_rtt[0]:.0f}/"
              f"{loopback_rtt[1]:.0f} µs, proxy {rtt[0]:.0f}/{rtt[1]:.0f} µs ({calibration})",
              file=sys.stderr)

        single = Counters(KEYS, {key: server.port for key in KEYS})
        stack.callback(single.close)
        counters = {name: single for name in wanted if name not in CLUSTER_CONTENDERS}
        servers: dict[str, tuple[Any, Any]] = {
            name: (lambda: process_cpu_s(server.process.pid), lambda: process_cpu_s(proxy.process.pid))
            for name in counters}
        ports = {name: proxy.port for name in counters}
        key_sets = {name: KEYS for name in counters}

        cluster_wanted = [c for c in CLUSTER_CONTENDERS if c in wanted]
        if cluster_wanted and not hasattr(_velk_core.RedisClient, "pipeline"):
            for name in cluster_wanted:
                unavailable[name] = "client has no pipeline()"
                print(f"{LABELS[name]}: unavailable: client has no pipeline()", file=sys.stderr)
        elif cluster_wanted:
            cluster = start_proxied_cluster(scratch_dir / "cluster", delay_ms, stack)
            loader = _velk_core.RedisClient(HOST, cluster.seed_port, 1, 5000,
                                            str(scratch_dir / "setup.log"), False, cluster=True)
            if loader.load_script(SCRIPT) != sha:
                raise RuntimeError("the cluster gave another digest for the script")
            del loader
            cluster_rtt_ms = ping_rtt_us(cluster.seed_port, pings)[0] / 1e3
            spread_keys = cluster.spread_keys()
            masters = ", ".join(str(cluster.node_ports.index(cluster.owner(k)) + 1) for k in spread_keys)
            cluster_info = (f"- Cluster: three masters, no replicas, {cluster.note}; idle PING round "
                            f"trip to the seed master {cluster_rtt_ms:.2f} ms; keys on 3 masters: "
                            f"{', '.join(spread_keys)} (masters {masters}); keys on 1 master: "
                            f"{', '.join(ONE_MASTER_KEYS)}")
            for name, keys in ((CLUSTER_SPREAD, spread_keys), (CLUSTER_ONE, ONE_MASTER_KEYS)):
                if name not in cluster_wanted:
                    continue
                counters[name] = Counters(keys, {key: cluster.owner(key) for key in keys})
                stack.callback(counters[name].close)
                servers[name] = (lambda: cluster.cpu_s()[0], lambda: cluster.cpu_s()[1])
                ports[name] = cluster.seed_port
                key_sets[name] = keys

        def stop_workers() -> None:
            for worker in workers.values():
                worker.stop()

        stack.callback(stop_workers)  # the first thing done on the way out
        for name in ports:
            if name == FLOOR:
                worker: Worker = FloorWorker(options.floor_bin, ports[name], sha, key_sets[name],
                                             scratch_dir)
            else:
                worker = PythonWorker(name, ports[name], sha, key_sets[name], scratch_dir,
                                      options.log_level)
            workers[name] = worker
            if worker.unavailable:
                unavailable[name] = worker.unavailable
                print(f"{LABELS[name]}: unavailable: {worker.unavailable}", file=sys.stderr)
            elif worker.error:
                failures.append(f"{LABELS[name]} did not start: {worker.error}")
                print(f"FAILED: {failures[-1]}", file=sys.stderr)

        def case(name: str, round_index: int) -> None:
            worker = workers[name]
            before = counters[name].read()
            warm = worker.run(options.warm_up)
            if "error" in warm:
                raise CaseFailed(f"warm-up: {warm['error']}")
            after = counters[name].read()
            problem = check_counters(before, after, warm)
            if problem:
                raise CaseFailed(f"warm-up: {problem}")
            server_cpu, proxy_cpu = (read() for read in servers[name])
            started = time.perf_counter()
            sample = worker.run(options.seconds)
            took = time.perf_counter() - started
            if "error" in sample:
                raise CaseFailed(sample["error"])
            sample["server_cpu"] = (servers[name][0]() - server_cpu) / took
            sample["proxy_cpu"] = (servers[name][1]() - proxy_cpu) / took
            sample["requests_per_s"] = sample["requests"] / sample["elapsed_s"]
            sample["cpu_us"] = (sample["cpu_s"] / sample["requests"] * 1e6 if sample["requests"]
                                else float("nan"))
            sample["round"] = round_index
            results.samples.setdefault(name, []).append(sample)
            problem = check_counters(after, counters[name].read(), sample)
            if problem:
                raise CaseFailed(problem)

        for round_index in range(options.rounds):
            for group in (SYNC_CONTENDERS + ASYNC_CONTENDERS, CLUSTER_CONTENDERS):
                active = [c for c in group if c in workers and not workers[c].unavailable
                          and not workers[c].error]
                if not active:
                    continue
                shift = round_index % len(active)
                for name in active[shift:] + active[:shift]:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"stopped: the run took longer than {options.max_seconds} s")
                    try:
                        case(name, round_index)
                    except CaseFailed as failure:
                        text = f"{LABELS[name]}, round {round_index + 1}: {failure}"
                        print(f"FAILED: {text}", file=sys.stderr)
                        if name == GLIDE and not results.samples.get(GLIDE):
                            # It could not make its first requests: not usable here.
                            unavailable[name] = f"it could not run here: {failure}"
                            workers[name].unavailable = unavailable[name]
                        else:
                            failures.append(text)
            print(f"round {round_index + 1}/{options.rounds} done ({time.monotonic() - begun:.0f} s)",
                  file=sys.stderr)
        stack.close()  # workers, cluster and proxy stop here; the proxy reports its lateness

    lateness = proxy.lateness
    proxy_info = (
        f"- Delay proxy (bench/delay_proxy.py, a process of its own): {calibration}; idle PING "
        f"round trip p50/p99: loopback {loopback_rtt[0]:.0f}/{loopback_rtt[1]:.0f} µs, through "
        f"the proxy {rtt[0]:.0f}/{rtt[1]:.0f} µs; over the whole run it forwarded "
        f"{lateness.get('chunks', 0):,} chunks, each late after its due time by "
        f"p50 {lateness.get('late_us_p50', float('nan')):.0f} µs, "
        f"p99 {lateness.get('late_us_p99', float('nan')):,.0f} µs")
    env = environment_lines(server_version_of(), workers, options, proxy_info, cluster_info)
    load_after = os.getloadavg()
    env.append(f"- Load average (1 min) before / after the run: {load_before[0]:.2f} / "
               f"{load_after[0]:.2f}; the run took {time.monotonic() - begun:.0f} s")
    text = report(results, options, wanted, unavailable, env, rtt[0] / 1e3, cluster_rtt_ms)
    sys.stdout.write(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)
    if options.json:
        options.json.parent.mkdir(parents=True, exist_ok=True)
        options.json.write_text(json.dumps({
            "samples": results.samples, "unavailable": unavailable, "delay_ms": delay_ms,
            "rtt_us": {"loopback": loopback_rtt, "proxy": rtt}, "proxy": lateness,
            "cluster_rtt_ms": cluster_rtt_ms,
            "info": {name: worker.info for name, worker in workers.items()},
        }, indent=1))
    for text in failures:
        print(f"failed: {text}", file=sys.stderr)
    return 1 if failures else 0


def server_version_of() -> str:
    binary = shutil.which("redis-server") or "redis-server"
    try:
        done = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return done.stdout.split(" sha=")[0].strip() or "unknown"


if __name__ == "__main__":
    sys.exit(main())
