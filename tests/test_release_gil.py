"""release_gil=True: other Python threads run while a call waits.

The default holds the interpreter lock for the whole call, so every other
Python thread stands still until it returns; with release_gil=True they run
while the call waits on the server, on a free pooled connection or between
retries. A heartbeat thread that wakes every millisecond shows the
difference: it ticks through a released wait and not at all through a held
one.
"""

from __future__ import annotations

import json
import re
import signal
import threading
import time

import pytest
import redis

import _velk_core
from conftest import records, run_python, server_seconds, spin_loops

NETWORK_ERROR = "Redis command failed (Network error?)"

# Keeps the server busy for ARGV[1] loops (conftest.spin_loops), then returns 1.
BUSY = "for _ = 1, tonumber(ARGV[1]) do end return 1"

# Returns ARGV[1], after keeping the server busy for ARGV[2] loops.
ECHO = "for _ = 1, tonumber(ARGV[2]) do end return tonumber(ARGV[1])"


class Heartbeat:
    """A thread that sleeps 1 ms at a time and notes when it woke."""

    def __init__(self) -> None:
        self.ticks: list[float] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._beat, daemon=True)

    def _beat(self) -> None:
        while not self._stop.is_set():
            time.sleep(0.001)
            self.ticks.append(time.monotonic())

    def __enter__(self) -> "Heartbeat":
        self._thread.start()
        time.sleep(0.02)  # beating before the measured call starts
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(5)

    def during(self, start: float, end: float) -> tuple[int, float]:
        """Ticks between start and end, and the largest gap without one."""
        inside = [t for t in self.ticks if start <= t <= end]
        points = [start, *inside, end]
        return len(inside), max(b - a for a, b in zip(points, points[1:]))


def outcome(call):
    """The call's result, or its RuntimeError as text."""
    try:
        return call()
    except RuntimeError as failure:
        return f"RuntimeError: {failure}"


# Each situation sets up a client with the given release_gil and returns the
# call to measure, what it must return, and a function that tells, once the
# call is over, how long it waited at least. A busy script's length is the
# server's own account of it: the loops can run faster than calibrated, and a
# loaded machine stretches them on the clock, so their calls may wait a minute.

def slow_script(release_gil, redis_server, server_factory, log_file):
    client = _velk_core.RedisClient(port=redis_server.port, pool_size=1, timeout_ms=60000,
                                    log_file=str(log_file), release_gil=release_gil)
    sha = client.load_script(BUSY)
    r = redis_server.client()
    loops = spin_loops(r, 0.5)
    before = server_seconds(r, "evalsha")
    return lambda: client.eval_sha(sha, [], [loops]), [1], lambda: server_seconds(r, "evalsha") - before


def refused_port(release_gil, redis_server, server_factory, log_file):
    # Every attempt's re-open is refused at once: the wait is the back-off.
    server = server_factory()
    client = _velk_core.RedisClient(port=server.port, pool_size=2, timeout_ms=200,
                                    log_file=str(log_file), release_gil=release_gil)
    server.stop()
    return client.ping, f"RuntimeError: {NETWORK_ERROR}", lambda: 0.3


def stopped_server(release_gil, redis_server, server_factory, log_file):
    # The kernel still accepts connections, nothing answers: every attempt
    # waits out its 100 ms for a reply, then comes the back-off.
    server = server_factory()
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=100,
                                    log_file=str(log_file), release_gil=release_gil)
    server.process.send_signal(signal.SIGSTOP)  # the fixture's stop() resumes it
    return client.ping, f"RuntimeError: {NETWORK_ERROR}", lambda: 0.7


def answers_busy(r) -> bool:
    """Whether the server is running a script (past busy-reply-threshold) as it reads this."""
    try:
        r.ping()
    except redis.ResponseError as error:
        if str(error).startswith("BUSY "):
            return True
        raise
    return False


def pool_wait(release_gil, redis_server, server_factory, log_file):
    # Another thread holds the only connection for a busy script; this thread
    # asks the server until it answers BUSY twice, then pings, so the ping
    # waits for the connection to come back. A second BUSY answers a question
    # asked after the first one came back: this thread ran while the script
    # did. With the lock held it cannot, and only a question already on its
    # way when the script began can be answered BUSY.
    client = _velk_core.RedisClient(port=redis_server.port, pool_size=1, timeout_ms=60000,
                                    log_file=str(log_file), release_gil=release_gil)
    sha = client.load_script(BUSY)
    r = redis_server.client()
    loops = spin_loops(r, 0.5)
    before = server_seconds(r, "evalsha")

    def call():
        threshold = r.config_get("busy-reply-threshold")["busy-reply-threshold"]
        r.config_set("busy-reply-threshold", 10)  # BUSY 10 ms into a script
        try:
            finished = threading.Event()

            def hold():
                client.eval_sha(sha, [], [loops])
                finished.set()

            holder = threading.Thread(target=hold)
            holder.start()
            busy_answers = 0
            while busy_answers < 2 and not finished.is_set():
                busy_answers += answers_busy(r)
            pong = client.ping()
            holder.join()
        finally:
            r.config_set("busy-reply-threshold", threshold)
        return pong, busy_answers == 2

    return call, ("PONG", release_gil), lambda: server_seconds(r, "evalsha") - before


@pytest.mark.parametrize("situation", [slow_script, refused_port, stopped_server, pool_wait],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("release_gil", [True, False], ids=["released", "held"])
def test_other_threads_run_while_a_call_waits_only_when_released(
        redis_server, server_factory, log_file, situation, release_gil):
    call, expected, least_wait = situation(release_gil, redis_server, server_factory, log_file)
    with Heartbeat() as heartbeat:
        start = time.monotonic()
        result = outcome(call)
        end = time.monotonic()
    assert result == expected
    elapsed = end - start
    waited = least_wait()
    # Long against the heartbeat's 1 ms and the interpreter's 5 ms switch interval.
    assert waited >= 0.05, f"the call waited {waited:.3f} s: too short to show anything"
    assert elapsed >= waited - 0.01
    ticks, largest_gap = heartbeat.during(start, end)
    if release_gil:
        # It ticks through the whole wait: about once a millisecond on a quiet
        # machine; once per 10 ms leaves room for a loaded one.
        assert ticks >= waited / 0.01, (ticks, waited, elapsed)
        assert largest_gap < max(waited, elapsed) / 2, (largest_gap, waited, elapsed)
    else:
        # Frozen for the whole wait.
        assert largest_gap >= 0.8 * waited, (largest_gap, waited, elapsed, ticks)


def test_more_threads_than_connections_all_finish_with_their_own_results(redis_server, log_file):
    threads, pool_size, calls = 8, 4, 25
    client = _velk_core.RedisClient(port=redis_server.port, pool_size=pool_size, timeout_ms=5000,
                                    log_file=str(log_file), release_gil=True)
    sha = client.load_script(ECHO)
    loops = spin_loops(redis_server.client(), 0.002)
    results: dict[int, list] = {t: [] for t in range(threads)}
    failures = []
    in_flight = 0
    most_in_flight = 0
    lock = threading.Lock()
    barrier = threading.Barrier(threads)

    def worker(t):
        nonlocal in_flight, most_in_flight
        barrier.wait()
        for i in range(calls):
            token = t * 1000 + i
            with lock:
                in_flight += 1
                most_in_flight = max(most_in_flight, in_flight)
            try:
                # Each script keeps the server 2 ms, so calls pile up on the pool.
                if i % 2:
                    results[t].append(client.eval_sha(sha, [], [token, loops]))
                else:
                    results[t].append(client.eval_script(sha, ECHO, ["k"], [token, loops]))
            except Exception as failure:  # noqa: BLE001 - reported below
                failures.append((t, i, repr(failure)))
            finally:
                with lock:
                    in_flight -= 1

    workers = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert [w.is_alive() for w in workers] == [False] * threads  # none stuck waiting for a lease
    assert failures == []
    assert results == {t: [[t * 1000 + i] for i in range(calls)] for t in range(threads)}
    # Threads entered calls while every connection was taken, so some waited
    # for a connection and were woken when one came back.
    assert most_in_flight > pool_size
    assert client.ping() == "PONG"


# Runs in a child interpreter: a crash there fails the test, not the run.
LOGGER_SWAP = """
import json, threading
import _velk_core

PORT = {port}
ECHO = {echo!r}
CALLS = {calls}
client = _velk_core.RedisClient(port=PORT, pool_size=4, timeout_ms=5000, log_file="main.log",
                                release_gil=True)
sha = client.load_script(ECHO)
counts = {{"ping": 0, "eval_sha": 0, "eval_script": 0}}
failures = []
lock = threading.Lock()

def worker(t):
    for n in range(CALLS):
        token = t * 1_000_000 + n
        kind = ("ping", "eval_sha", "eval_script")[n % 3]
        try:
            if kind == "ping":
                got, want = client.ping(), "PONG"
            elif kind == "eval_sha":
                got, want = client.eval_sha(sha, [], [token, 0]), [token]
            else:
                got, want = client.eval_script(sha, ECHO, ["k"], [token, 0]), [token]
        except Exception as failure:
            failures.append(f"{{kind}} raised {{failure!r}}")
            continue
        if got != want:
            failures.append(f"{{kind}} returned {{got!r}}, expected {{want!r}}")
        with lock:
            counts[kind] += 1

workers = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for w in workers:
    w.start()
constructions = 0
# Bounded, as each one leaves a closed connection behind in the kernel.
while any(w.is_alive() for w in workers) and constructions < 1500:
    # Each construction replaces the process-wide logger while the workers
    # write records through it; half of them hold the interpreter lock.
    other = _velk_core.RedisClient(port=PORT, pool_size=1, timeout_ms=5000,
                                   log_file=f"swap{{constructions % 4}}.log",
                                   release_gil=bool(constructions % 2))
    del other
    constructions += 1
for w in workers:
    w.join()
print(json.dumps({{"constructions": constructions, "counts": counts, "failures": failures}}))
"""


def test_clients_built_while_other_threads_log(redis_server, tmp_path):
    calls = 600
    code = LOGGER_SWAP.format(port=redis_server.port, echo=ECHO, calls=calls)
    result = run_python(code, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr.decode()[-4000:]
    assert result.stderr == b""
    summary = json.loads(result.stdout)
    assert summary["failures"] == []
    counts = summary["counts"]
    assert counts == {kind: 4 * calls // 3 for kind in ("ping", "eval_sha", "eval_script")}
    # The calls ran while the main thread was replacing the logger.
    constructions = summary["constructions"]
    assert constructions >= 20

    # Every line of every file is a whole record, and none was lost: each
    # went to whichever logger was current, and every one was written.
    logs = sorted(tmp_path.glob("*.log"))
    assert [p.name for p in logs] == ["main.log", "swap0.log", "swap1.log", "swap2.log", "swap3.log"]
    messages = [message for path in logs for _, message in records(path)]
    eval_record = re.compile(r"^eval_sha: keys=(0|1), args=2, sha=[0-9a-f]{40}$")
    assert sum(m.startswith("Velk logging initialized. Writing to ") for m in messages) == constructions + 1
    assert messages.count("Executing PING command") == counts["ping"]
    assert sum(bool(eval_record.match(m)) for m in messages) == counts["eval_sha"] + counts["eval_script"]


class Alarm(Exception):
    pass


def frozen_reply(server, log_file, release_gil):
    # The server is stopped: the ping is sent and its reply wait of 5 s is cut
    # short by the alarm, before any attempt has failed.
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=5000,
                                    log_file=str(log_file), release_gil=release_gil)
    server.process.send_signal(signal.SIGSTOP)
    return client, {0}


def back_off(server, log_file, release_gil):
    # Connections are refused: the call spends its time in the back-off
    # sleeps, and the alarm lands in one of them: the second (50 to 150 ms)
    # when nothing else delays the call, the first or the third on a loaded
    # machine.
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=200,
                                    log_file=str(log_file), release_gil=release_gil)
    server.stop()
    return client, {1, 2, 3}


@pytest.mark.parametrize("situation", [frozen_reply, back_off], ids=lambda f: f.__name__)
@pytest.mark.parametrize("release_gil", [True, False], ids=["released", "held"])
def test_signal_handler_exception_ends_a_call_on_the_main_thread(
        server_factory, log_file, situation, release_gil):
    client, failed_attempts = situation(server_factory(), log_file, release_gil)

    def raise_alarm(signum, frame):
        raise Alarm()

    previous = signal.signal(signal.SIGALRM, raise_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        started = time.monotonic()
        with pytest.raises(Alarm):
            client.ping()
        elapsed = time.monotonic() - started
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert 0.09 <= elapsed < 1.0
    messages = [message for _, message in records(log_file)]
    attempts = [m for m in messages if m.startswith("Attempt ")]
    assert attempts == [f"Attempt {n}/3 failed: {NETWORK_ERROR}. Retrying in {50 * n}ms..."
                        for n in range(1, len(attempts) + 1)]
    assert len(attempts) in failed_attempts, attempts
    assert not any(m.startswith("All 3 attempts failed") for m in messages)
