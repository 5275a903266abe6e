"""A master, its replica and three Sentinels watching them, all real servers on loopback ports.

Sentinels are `redis-server --sentinel` (or the server named by VELK_REDIS_SERVER, run the
same way) with a configuration file of their own, which they rewrite as they learn. Their
timers are shortened so that a failover takes a few seconds: a master is down after 1 s
without an answer, and `SENTINEL DEBUG` makes them look and announce four times as often.
"""

from __future__ import annotations

import contextlib
import subprocess
import time
from pathlib import Path

import redis

from conftest import REDIS_SERVER, RedisServer, free_port

SERVICE = "velk-master"
DOWN_AFTER_MS = 1000
SENTINEL_SECRET = "s3ntinel-secret"
USER_SECRET = "us3r-secret"


def wait_until(condition, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class SentinelServer(RedisServer):
    """One Sentinel watching `master_port` under SERVICE, quorum 2."""

    def __init__(self, directory: Path, master_port: int, *config_lines: str) -> None:
        super().__init__(directory)
        self.master_port = master_port
        self.config_lines = list(config_lines)
        # The Sentinel's own password, when its configuration asks for one.
        self.password = next((line.split()[1] for line in config_lines if line.startswith("requirepass ")), None)

    def start(self) -> "SentinelServer":
        port = self.port or free_port()
        config = self.directory / "sentinel.conf"
        if not config.exists():  # a restart keeps what the Sentinel has learnt
            config.write_text("\n".join([
                f"port {port}",
                "bind 127.0.0.1",
                f"dir {self.directory}",
                f"logfile {self.directory / 'sentinel.log'}",  # what the Sentinels did, for a failed test
                f"sentinel monitor {SERVICE} 127.0.0.1 {self.master_port} 2",
                f"sentinel down-after-milliseconds {SERVICE} {DOWN_AFTER_MS}",
                f"sentinel failover-timeout {SERVICE} 10000",
                f"sentinel parallel-syncs {SERVICE} 1",
                *self.config_lines,
            ]) + "\n")
        self.process = subprocess.Popen([REDIS_SERVER, str(config), "--sentinel"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self._wait_ready(port):
            self.process.kill()
            self.process.wait()
            raise RuntimeError("sentinel did not start")
        self.port = port
        return self

    def sentinel(self, *command):
        with redis.Redis(host="127.0.0.1", port=self.port, decode_responses=True, socket_timeout=5,
                         password=self.password, single_connection_client=True) as r:
            return r.execute_command("SENTINEL", *command)


class Deployment:
    """A master, one replica and three Sentinels; `master` and `replica` follow failovers."""

    def __init__(self, directory: Path, sentinel_config: tuple[str, ...] = ()) -> None:
        self.servers: list[RedisServer] = []
        try:
            (directory / "a").mkdir()
            (directory / "b").mkdir()
            # A replica's full sync starts at once (not after the 5 s wait for
            # more replicas), and a server stops at once at the end.
            data = ("--repl-diskless-sync-delay", "0", "--shutdown-on-sigterm", "now")
            self.master = self._add(RedisServer(directory / "a", *data).start())
            self.replica = self._add(RedisServer(directory / "b", *data, "--replicaof", "127.0.0.1",
                                                 str(self.master.port)).start())
            self.wait_linked(self.replica)
            self.sentinels = []
            for n in range(3):
                (directory / f"s{n}").mkdir()
                self.sentinels.append(self._add(
                    SentinelServer(directory / f"s{n}", self.master.port, *sentinel_config).start()))
            for sentinel in self.sentinels:
                sentinel.sentinel("DEBUG", "info-period", 250, "publish-period", 500)
            # Each Sentinel has found the replica and the two others.
            wait_until(lambda: all(len(s.sentinel("REPLICAS", SERVICE)) == 1 and
                                   len(s.sentinel("SENTINELS", SERVICE)) == 2 for s in self.sentinels),
                       20, "the Sentinels to find the replica and each other")
        except BaseException:
            self.stop()
            raise

    def _add(self, server: RedisServer) -> RedisServer:
        self.servers.append(server)
        return server

    def sentinel_addresses(self) -> list[tuple[str, int]]:
        return [("127.0.0.1", s.port) for s in self.sentinels]

    def named_master(self) -> set[int]:
        """The master port each live Sentinel names."""
        ports = set()
        for sentinel in self.sentinels:
            if sentinel.process.poll() is None:
                ports.add(int(sentinel.sentinel("GET-MASTER-ADDR-BY-NAME", SERVICE)[1]))
        return ports

    def wait_linked(self, replica: RedisServer, timeout: float = 20) -> None:
        def linked():
            info = replica.client().info("replication")
            return info.get("role") == "slave" and info.get("master_link_status") == "up"
        wait_until(linked, timeout, "the replica to link to its master")

    def wait_caught_up(self, timeout: float = 10) -> None:
        """The replica holds every write the master took."""
        with self.master.client() as m, self.replica.client() as r:
            def caught_up():
                return r.info("replication").get("slave_repl_offset") == m.info("replication")["master_repl_offset"]
            wait_until(caught_up, timeout, "the replica to catch up")

    def failed_over(self, timeout: float = 30) -> None:
        """Waits until every Sentinel names the replica, then swaps the roles here. From then on the
        Sentinels wait 10 s before they call a master down: a test's one failover stays its only one
        on a machine loaded enough to hold up a master's answers for a second."""
        wait_until(lambda: self.named_master() == {self.replica.port}, timeout,
                   "every Sentinel to name the new master")
        self.master, self.replica = self.replica, self.master
        for sentinel in self.sentinels:
            if sentinel.process.poll() is None:
                sentinel.sentinel("SET", SERVICE, "down-after-milliseconds", 10000)

    @contextlib.contextmanager
    def sentinel_credentials(self):
        """The Sentinels ask every client for a password (the default user's), or take a user of their own."""
        for sentinel in self.sentinels:
            with sentinel_admin(sentinel) as r:
                r.execute_command("ACL", "SETUSER", "velk", "on", f">{USER_SECRET}", "+@all")
                r.execute_command("ACL", "SETUSER", "default", "resetpass", f">{SENTINEL_SECRET}")
        try:
            yield self
        finally:
            for sentinel in self.sentinels:
                with sentinel_admin(sentinel, SENTINEL_SECRET) as r:
                    r.execute_command("ACL", "SETUSER", "default", "nopass")
                    r.execute_command("ACL", "DELUSER", "velk")

    def stop(self) -> None:
        for server in reversed(self.servers):
            if server.process is not None:
                server.stop()


def sentinel_admin(sentinel: SentinelServer, password: str | None = None) -> redis.Redis:
    return redis.Redis(host="127.0.0.1", port=sentinel.port, password=password, socket_timeout=5,
                       single_connection_client=True)
