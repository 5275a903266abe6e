#!/usr/bin/env python3
"""Failover benchmark: how soon calls flow again once Sentinels move the master.

Per round and client, a deployment of its own on loopback: a master, its replica and three
Sentinels (quorum 2, down-after-milliseconds 1000, `SENTINEL DEBUG info-period 250
publish-period 500`). The client finds the master through the Sentinels; callers run a counting
script (`eval_script`, INCR) in a loop: 4 threads on `RedisClient(pool_size=4, release_gil=True)`,
or 16 tasks on `AsyncRedisClient(pool_size=4)`. Then:

- `forced`: the master has `min-replicas-to-write 1`; `SENTINEL FAILOVER`. Measured: from the
  first write the old master refused (`NOREPLICAS`, its error statistics polled every 5 ms) to
  the end of the first call begun after it that succeeded (it ran on the new master);
- `killed`: SIGKILL to the master. Measured: from the first Sentinel naming the new master
  (`get-master-addr-by-name` polled on every Sentinel every 5 ms) to the end of the first call
  begun after the kill that succeeded; also the whole gap from the kill.

Also shown: when the first Sentinel named the new master, from the refusal or the kill (the
deployment's share of the gap, which no client can shorten).

Calls that failed meanwhile are counted (with `may_have_run` apart). Medians across rounds.

    python bench/failover.py --smoke    # one round of each: checks that it runs
    python bench/failover.py            # 5 rounds

The target (information only, the exit status does not depend on it): calls flow again within a
second of the old master refusing them, or of the Sentinels naming the new one.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import redis

import _velk_core

SERVICE = "velk-bench"
SCRIPT = "return redis.call('INCR', KEYS[1])"
SHA = __import__("hashlib").sha1(SCRIPT.encode()).hexdigest()
SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout: float, what: str, interval: float = 0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(interval)
    raise RuntimeError(f"timed out waiting for {what}")


def connection(port: int) -> redis.Redis:
    return redis.Redis(host="127.0.0.1", port=port, socket_timeout=5, decode_responses=True,
                       single_connection_client=True, retry=None)


def answers(port: int) -> bool:
    try:
        return connection(port).ping()
    except redis.RedisError:
        return False


class Deployment:
    def __init__(self, directory: Path) -> None:
        self.processes: list[subprocess.Popen] = []
        self.master = self.data_node(directory / "a")
        self.replica = self.data_node(directory / "b", "--replicaof", "127.0.0.1", str(self.master))
        wait_until(lambda: connection(self.replica).info("replication")["master_link_status"] == "up", 20,
                   "the replica to link")
        self.sentinels = []
        for n in range(3):
            port = free_port()
            config = directory / f"sentinel{n}.conf"
            config.write_text(f"port {port}\nbind 127.0.0.1\ndir {directory}\n"
                              f"sentinel monitor {SERVICE} 127.0.0.1 {self.master} 2\n"
                              f"sentinel down-after-milliseconds {SERVICE} 1000\n"
                              f"sentinel failover-timeout {SERVICE} 10000\n")
            self.processes.append(subprocess.Popen([SERVER, str(config), "--sentinel"], stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
            wait_until(lambda: answers(port), 10, "a Sentinel to start")
            connection(port).execute_command("SENTINEL", "DEBUG", "info-period", 250, "publish-period", 500)
            self.sentinels.append(port)
        wait_until(lambda: all(len(connection(s).execute_command("SENTINEL", "REPLICAS", SERVICE)) == 1 and
                               len(connection(s).execute_command("SENTINEL", "SENTINELS", SERVICE)) == 2
                               for s in self.sentinels), 20, "the Sentinels to find each other", 0.05)

    def data_node(self, directory: Path, *extra: str) -> int:
        directory.mkdir()
        port = free_port()
        self.processes.append(subprocess.Popen(
            [SERVER, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(directory), "--repl-diskless-sync-delay", "0", "--shutdown-on-sigterm", "now", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: answers(port), 10, "a server to start")
        return port

    def stop(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)


class Outcomes:
    """When each successful call began and ended, and the failures, from every caller."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.successes: list[tuple[float, float]] = []
        self.failed = 0
        self.may_have_run = 0
        self.running = True

    def add(self, began: float, failure: BaseException | None) -> None:
        now = time.monotonic()
        with self.lock:
            if failure is None:
                self.successes.append((began, now))
            elif getattr(failure, "may_have_run", False):
                self.may_have_run += 1
            else:
                self.failed += 1

    def first_success_after(self, moment: float, timeout: float = 20) -> float:
        """The end of the first successful call begun after `moment`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                later = [end for began, end in self.successes if began > moment]
            if later:
                return min(later)
            time.sleep(0.01)
        raise RuntimeError("no call succeeded after the failover")


def blocking_callers(sentinels: list[int], outcomes: Outcomes, log: str) -> callable:
    client = _velk_core.RedisClient(sentinels=[("127.0.0.1", p) for p in sentinels], service_name=SERVICE,
                                    pool_size=4, timeout_ms=1000, release_gil=True, log_file=log,
                                    log_level="warning")

    def loop() -> None:
        while outcomes.running:
            began = time.monotonic()
            try:
                client.eval_script(SHA, SCRIPT, ["counter"], [])
                outcomes.add(began, None)
            except _velk_core.VelkError as failure:
                outcomes.add(began, failure)

    threads = [threading.Thread(target=loop) for _ in range(4)]
    for thread in threads:
        thread.start()

    def stop() -> None:
        outcomes.running = False
        for thread in threads:
            thread.join()
        client.close()
    return stop


def asyncio_callers(sentinels: list[int], outcomes: Outcomes, log: str) -> callable:
    async def main() -> None:
        async with _velk_core.AsyncRedisClient(sentinels=[("127.0.0.1", p) for p in sentinels],
                                               service_name=SERVICE, pool_size=4, timeout_ms=1000,
                                               log_file=log, log_level="warning") as client:
            async def loop() -> None:
                while outcomes.running:
                    began = time.monotonic()
                    try:
                        await client.eval_script(SHA, SCRIPT, ["counter"], [])
                        outcomes.add(began, None)
                    except _velk_core.VelkError as failure:
                        outcomes.add(began, failure)
                        await asyncio.sleep(0.001)
            await asyncio.gather(*(loop() for _ in range(16)))

    thread = threading.Thread(target=asyncio.run, args=(main(),))
    thread.start()

    def stop() -> None:
        outcomes.running = False
        thread.join()
    return stop


class Monitor:
    """Polls every 5 ms, on connections of its own: when the old master first refused a write
    with NOREPLICAS, and when a Sentinel first named the new master."""

    def __init__(self, deployment: Deployment, old: int, new: int) -> None:
        self.refused: float | None = None
        self.named: float | None = None
        self.old = connection(old)
        self.new = new
        self.sentinels = [connection(port) for port in deployment.sentinels]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self) -> None:
        # Each time is taken as its answer arrives: a poll of a dead server may take a while.
        while not self.stopping.is_set() and (self.refused is None or self.named is None):
            if self.refused is None:
                try:
                    if int(self.old.info("errorstats").get("errorstat_NOREPLICAS", {}).get("count", 0)) > 0:
                        self.refused = time.monotonic()
                except redis.RedisError:
                    pass
            if self.named is None:
                for sentinel in self.sentinels:
                    try:
                        named = sentinel.execute_command("SENTINEL", "GET-MASTER-ADDR-BY-NAME", SERVICE)
                    except redis.RedisError:
                        continue
                    if int(named[1]) == self.new:
                        self.named = time.monotonic()
                        break
            time.sleep(0.005)

    def wait(self, what: str, timeout: float = 30) -> float:
        wait_until(lambda: getattr(self, what) is not None, timeout, what)
        return getattr(self, what)

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join()


def one_round(kind: str, how: str, scratch: Path) -> dict:
    directory = Path(tempfile.mkdtemp(dir=scratch))
    deployment = Deployment(directory)
    try:
        old, new = deployment.master, deployment.replica
        if how == "forced":
            connection(old).config_set("min-replicas-to-write", 1)
        outcomes = Outcomes()
        start = blocking_callers if kind == "RedisClient" else asyncio_callers
        stop = start(deployment.sentinels, outcomes, str(directory / "velk.log"))
        try:
            outcomes.first_success_after(0)
            time.sleep(0.3)
            monitor = Monitor(deployment, old, new)
            try:
                if how == "forced":
                    connection(deployment.sentinels[0]).execute_command("SENTINEL", "FAILOVER", SERVICE)
                    since = monitor.wait("refused")
                else:
                    deployment.processes[0].send_signal(signal.SIGKILL)
                    deployment.processes[0].wait()  # dead, its sockets closed: nothing runs there from now
                    since = time.monotonic()
                named = monitor.wait("named")
            finally:
                monitor.stop()
            flowing = outcomes.first_success_after(since)
            start = named if how == "killed" else since
            result = {"gap": flowing - start, "named_after": named - since, "since_kill": flowing - since}
        finally:
            stop()
        result.update(failed=outcomes.failed, may_have_run=outcomes.may_have_run)
        return result
    finally:
        deployment.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="one round of each case")
    options = parser.parse_args()
    rounds = 1 if options.smoke else options.rounds
    rows = []
    with tempfile.TemporaryDirectory(prefix="velk-failover-") as scratch:
        for kind in ("RedisClient", "AsyncRedisClient"):
            for how in ("forced", "killed"):
                results = []
                for n in range(rounds):
                    results.append(one_round(kind, how, Path(scratch)))
                    print(f"  {kind} {how} round {n + 1}: {results[-1]}", file=sys.stderr)
                rows.append((kind, how, results))

    print(f"# Failover: {rounds} round(s) each, medians; {os.cpu_count()} CPUs; "
          f"{subprocess.run([SERVER, '--version'], capture_output=True, text=True).stdout.split(' sha=')[0]}")
    print()
    print("| client | failover | calls flow again | a Sentinel named the new master | kill to first success | "
          "failed calls | of which may_have_run | within 1 s |")
    print("|---|---|---|---|---|---|---|---|")
    for kind, how, results in rows:
        gap = statistics.median(r["gap"] for r in results)
        named = statistics.median(r["named_after"] for r in results)
        since_kill = (f"{statistics.median(r['since_kill'] for r in results) * 1000:.0f} ms"
                      if how == "killed" else "–")
        after = "the old master's first refusal" if how == "forced" else "a Sentinel named the new master"
        since = "the refusal" if how == "forced" else "the kill"
        print(f"| {kind} | {how} | {gap * 1000:.0f} ms after {after} | {named * 1000:.0f} ms after {since} | "
              f"{since_kill} | "
              f"{statistics.median(r['failed'] + r['may_have_run'] for r in results):.0f} | "
              f"{statistics.median(r['may_have_run'] for r in results):.0f} | {'met' if gap <= 1 else 'not met'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
