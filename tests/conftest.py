"""Shared fixtures: real redis-server processes on free loopback ports."""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
import redis

# The server binary the tests start: redis-server, or another that speaks the
# same protocol (VELK_REDIS_SERVER=/usr/bin/valkey-server).
REDIS_SERVER = os.environ.get("VELK_REDIS_SERVER") or shutil.which("redis-server") or "/usr/bin/redis-server"
RECORD = re.compile(
    r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[velk\] \[(debug|info|warning|error)\] (.*)$"
)


# gcc 12's AddressSanitizer does not keep its allocator usable across fork():
# a child forked while another thread was inside malloc can hang in its first
# allocation. Tests that fork while threads run are skipped under it (the
# thread sanitizer, which does, still runs the engine's own fork test).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
fork_with_threads = pytest.mark.skipif(
    UNDER_ASAN, reason="AddressSanitizer's allocator is not fork-safe while other threads allocate")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class RedisServer:
    """One redis-server process of the test's own, on a loopback port."""

    def __init__(self, directory: Path, *extra_args: str) -> None:
        self.directory = directory
        self.extra_args = list(extra_args)
        self.port: int | None = None
        self.process: subprocess.Popen | None = None

    def _listen_args(self, port: int) -> list[str]:
        """Where the server listens; a subclass may listen otherwise (TLS)."""
        return ["--port", str(port)]

    def start(self) -> "RedisServer":
        for _ in range(5):
            port = self.port or free_port()
            # A busy script stretched past 5 s by a loaded machine would have
            # the server answer BUSY to every other connection, a test's own
            # checks among them: a test that wants BUSY sets its own threshold.
            self.process = subprocess.Popen(
                [REDIS_SERVER, *self._listen_args(port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--busy-reply-threshold", "60000", "--dir", str(self.directory),
                 *self.extra_args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            if self._wait_ready(port):
                self.port = port
                return self
            self.process.kill()
            self.process.wait()
            if self.port:  # a fixed port (restart) must come back on the same one
                time.sleep(0.2)
        raise RuntimeError("redis-server did not start")

    def _wait_ready(self, port: int) -> bool:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5) as sock:
                    sock.sendall(b"PING\r\n")
                    answer = sock.recv(64)
                    if answer.startswith((b"+PONG", b"-NOAUTH")):
                        return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)  # in case a test left it stopped
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def restart(self) -> None:
        self.stop()
        self.start()

    def client(self, **kwargs) -> redis.Redis:
        # A reply can wait behind a busy script that a loaded machine stretches
        # past redis-py's 5 s default, after which redis-py sends the command
        # again (running a script twice, or meeting the server's BUSY answer).
        kwargs.setdefault("socket_timeout", 60)
        return redis.Redis(host="127.0.0.1", port=self.port, single_connection_client=True, **kwargs)


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def sentinel_deployment(tmp_path_factory):
    """A master, its replica and three Sentinels, for tests that leave them as they found them."""
    from sentinels import Deployment

    made = Deployment(tmp_path_factory.mktemp("sentinels"))
    yield made
    made.stop()


@pytest.fixture
def r(redis_server):
    """A redis-py connection to the shared server, reset for each test."""
    client = redis_server.client()
    client.flushall()
    client.script_flush()
    yield client
    client.close()


@pytest.fixture
def server_factory(tmp_path):
    """Starts extra servers for tests that stop, restart or reconfigure one."""
    servers = []

    def make(*extra_args: str) -> RedisServer:
        directory = tmp_path / f"redis{len(servers)}"
        directory.mkdir()
        server = RedisServer(directory, *extra_args).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


class FakeRedis:
    def __init__(self, port: int, accept_log: Path) -> None:
        self.port = port
        self.accept_log = accept_log

    def accepted(self, expect: int) -> int:
        """How many connections it has accepted, waiting (up to 5 s) for `expect`."""
        def count() -> int:
            return len(self.accept_log.read_text().splitlines()) if self.accept_log.exists() else 0

        deadline = time.monotonic() + 5
        while count() < expect and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)  # one more look, in case more than expected arrive
        return count()

    def requests(self) -> list[bytes]:
        """Every chunk of request bytes received so far, in order of arrival."""
        path = Path(str(self.accept_log) + ".requests")
        return [bytes.fromhex(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def fake_redis(tmp_path):
    """Starts tests/fake_redis.py in a MODE, in a process of its own."""
    processes = []

    def start(mode: str) -> FakeRedis:
        accept_log = tmp_path / f"accepts{len(processes)}"
        process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("fake_redis.py")), mode, str(accept_log)],
            stdout=subprocess.PIPE)
        processes.append(process)
        return FakeRedis(int(process.stdout.readline()), accept_log)

    yield start
    for process in processes:
        process.kill()
        process.wait()


@pytest.fixture
def log_file(tmp_path) -> Path:
    return tmp_path / "velk.log"


@pytest.fixture
def make_client(redis_server, log_file):
    """Builds clients on the shared server that log to this test's file."""
    import _velk_core

    def make(**kwargs):
        kwargs.setdefault("port", redis_server.port)
        kwargs.setdefault("log_file", str(log_file))
        return _velk_core.RedisClient(**kwargs)

    return make


def records(path: Path) -> list[tuple[str, str]]:
    """(level, message) for every record of a log file, checking each line's layout."""
    result = []
    for line in Path(path).read_text(encoding="utf-8", errors="surrogateescape").splitlines():
        match = RECORD.match(line)
        assert match, f"not a record line: {line!r}"
        result.append((match.group(2), match.group(3)))
    return result


def run_python(code: str, cwd: Path, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (process-wide logging starts from scratch).

    The child runs unbuffered (-u): what it prints goes out at once, so its
    lines keep their order among the records the engine writes to the same
    stdout natively, whatever PYTHONUNBUFFERED says in this process.
    """
    return subprocess.run(
        [sys.executable, "-u", "-c", textwrap.dedent(code)],
        cwd=cwd, capture_output=True, timeout=timeout, env=dict(os.environ),
    )


def run_child(code: str, cwd: Path, timeout: float = 30) -> subprocess.CompletedProcess:
    """run_python, turning a child that never finishes into a test failure."""
    try:
        return run_python(code, cwd=cwd, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child interpreter was still running after {timeout} s")


def child_output(result: subprocess.CompletedProcess) -> str:
    """What a child printed, once it is known to have exited normally."""
    assert result.returncode == 0, (
        f"child exited with {result.returncode}\nstdout: {result.stdout.decode()[-2000:]}\n"
        f"stderr: {result.stderr.decode()[-2000:]}")
    return result.stdout.decode()


# A child that makes an AsyncRedisClient (with `options`), calls it or not
# (`used_before_fork`), forks, and has parent and child call it on loops of
# their own; it prints how many calls of each got a wrong result.
ASYNC_FORKED = """
    import asyncio, json, os, signal, _velk_core
    client = _velk_core.AsyncRedisClient({options}, log_file="v.log")

    async def calls(me):
        digest = await client.load_script("return {{tonumber(ARGV[1]), tonumber(ARGV[2])}}")
        got = await asyncio.gather(*(client.eval_sha(digest, [], [me, n]) for n in range(500)))
        wrong = [g for n, g in enumerate(got) if g != [me, n]]
        return len(wrong) + (await client.ping() != "PONG")

    runner = asyncio.Runner()
    before = runner.run(calls(0)) if {used_before_fork} else 0
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        os._exit(min(asyncio.run(calls(2)), 100))  # a loop of the child's own
    parent = runner.run(calls(1))
    _, status = os.waitpid(pid, 0)
    print(json.dumps({{"before": before, "parent": parent, "child": os.waitstatus_to_exitcode(status)}}))
"""


def our_connections(r: redis.Redis, exclude: set[str], expect: int | None = None) -> list[dict]:
    """Connections the server sees besides the excluded ids, oldest first.

    The server accepts and drops connections in its own time, after the
    client's connect or close has returned: with `expect`, wait (up to 5 s)
    until that many are seen.
    """
    deadline = time.monotonic() + 5
    while True:
        clients = [c for c in r.client_list() if c["id"] not in exclude]
        if expect is None or len(clients) == expect or time.monotonic() > deadline:
            return sorted(clients, key=lambda c: int(c["id"]))
        time.sleep(0.01)


def connection_ids(r: redis.Redis) -> set[str]:
    return {c["id"] for c in r.client_list()}


# Scripts cannot wait on the server's clock: Redis 8 and Valkey 8 give every
# TIME inside one script the same value. A script that must keep the server
# busy counts instead: SPIN_ARG loops ARGV[i] times; spin_loops() measures how
# many loops the server runs in the time wanted.
SPIN_ARG = "for _ = 1, tonumber(ARGV[{index}]) do end\n"
_spin_rates: dict[int, float] = {}


def _server_cpu_seconds(r: redis.Redis) -> float:
    """CPU time the server's main thread (where scripts run) has used."""
    cpu = r.info("cpu")
    if "used_cpu_user_main_thread" in cpu:
        return cpu["used_cpu_user_main_thread"] + cpu["used_cpu_sys_main_thread"]
    return cpu["used_cpu_user"] + cpu["used_cpu_sys"]


def server_seconds(r: redis.Redis, command: str) -> float:
    """Seconds the server behind `r` has spent running `command` ("evalsha"), by its own clock.

    How long a busy script really kept the server is its own account, taken
    after the fact: the loops spin_loops() gives can run faster than they were
    calibrated for, and the test's clock also counts whatever else delayed it.
    """
    stats = r.info("commandstats").get(f"cmdstat_{command.lower()}")
    return stats["usec"] / 1e6 if stats else 0.0


def spin_loops(r: redis.Redis, seconds: float) -> int:
    """How many loops keep the server behind `r` busy for at least `seconds`."""
    port = r.connection_pool.connection_kwargs.get("port", 0)
    if port not in _spin_rates:
        # Loops per second of the server's own CPU time, not of the clock: a
        # calibration the machine's other work slowed would make every later
        # busy script too short, while a script can never take less time on
        # the clock than on the CPU.
        def rate(loops: int) -> tuple[float, float]:
            before = _server_cpu_seconds(r)
            r.eval("for _ = 1, tonumber(ARGV[1]) do end return 1", 0, loops)
            used = _server_cpu_seconds(r) - before
            return loops / used, used

        loops = 1_000_000
        while True:  # until a run is long enough for the INFO calls not to count
            measured, used = rate(loops)
            if used >= 0.1:
                break
            loops *= 4
        _spin_rates[port] = max(measured, rate(loops)[0])
    return max(1, int(_spin_rates[port] * seconds))
