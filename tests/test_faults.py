"""Real faults: restarts, killed connections, idle time-outs, a stopped server,
a lost script cache, a broken log, and peers that do not speak Redis."""

import json
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _velk_core
from conftest import connection_ids, our_connections, records, run_python

PING_ERROR = "Redis command failed (Network error?)"
EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"
ECHO_ARG = "return tonumber(ARGV[1])"


def warnings(log_file):
    return [message for level, message in records(log_file) if level in ("warning", "error")]


@pytest.fixture
def server(server_factory):
    return server_factory()


@pytest.fixture
def client(server, log_file):
    return _velk_core.RedisClient(port=server.port, pool_size=3, log_file=str(log_file))


def test_server_restart_heals_every_connection(server, client, log_file):
    digest = client.load_script(ECHO_ARG)
    assert [client.ping() for _ in range(3)] == ["PONG"] * 3
    server.restart()
    client.load_script(ECHO_ARG)  # the restarted server starts with an empty script cache
    assert [client.eval_sha(digest, [], [n]) for n in range(6)] == [[n] for n in range(6)]
    assert warnings(log_file) == []


def test_calls_fail_while_down_and_succeed_first_time_once_back(server, client, log_file):
    server.stop()
    with pytest.raises(RuntimeError, match=re.escape(PING_ERROR)):
        client.ping()
    server.start()  # same port
    before = len(records(log_file))
    assert [client.ping() for _ in range(6)] == ["PONG"] * 6
    assert [level for level, _ in records(log_file)[before:]] == ["debug"] * 6


def test_restart_in_the_middle_of_a_stream(server, tmp_path):
    # The stream runs in its own process, so this one can restart the server
    # while calls are in flight. Each call echoes its own number, so a reply
    # handed to the wrong call shows. The retries may well hide a short
    # outage completely; what must hold is that every answer is right and
    # that no call started once the server was back fails.
    code = f"""
        import json, select, sys, time, _velk_core
        script = {ECHO_ARG!r}
        c = _velk_core.RedisClient(port={server.port}, pool_size=3, log_file="stream.log")
        sha = c.load_script(script)
        print("ready", flush=True)
        results, n = [], 0
        while not select.select([sys.stdin], [], [], 0)[0]:  # until stdin closes
            n += 1
            started = time.time()
            try:
                got = c.eval_script(sha, script, ["k"], [n])
                results.append(("ok" if got == [n] else f"wrong: {{got}} for {{n}}", started))
            except RuntimeError as exc:
                results.append((str(exc), started))
        print(json.dumps(results))
    """
    stream = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert stream.stdout.readline() == b"ready\n"
        time.sleep(0.5)
        down_at = time.time()
        server.stop()
        time.sleep(0.3)
        server.start()
        back_at = time.time()
        time.sleep(1.0)
        out, err = stream.communicate(b"", timeout=60)  # closes its stdin: the stream ends
    finally:
        stream.kill()
        stream.wait()
    assert stream.returncode == 0, err.decode()
    results = json.loads(out)
    assert any(started < down_at for _, started in results)  # the stream ran across the restart
    wrong = [outcome for outcome, _ in results if outcome.startswith("wrong")]
    assert wrong == []
    failed_while_down = {outcome for outcome, started in results
                         if outcome != "ok" and started <= back_at}
    assert failed_while_down <= {EVAL_ERROR, "Redis SCRIPT LOAD command failed (Network error?)"}
    after = [outcome for outcome, started in results if started > back_at]
    assert len(after) > 10
    assert set(after) == {"ok"}


def test_killed_connections_heal_without_a_failed_call(server, log_file):
    r = server.client()
    own = connection_ids(r)
    client = _velk_core.RedisClient(port=server.port, pool_size=3, log_file=str(log_file))
    first = our_connections(r, own, expect=3)
    assert len(first) == 3
    killed = r.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
    assert killed == 3
    assert [client.ping() for _ in range(6)] == ["PONG"] * 6
    assert warnings(log_file) == []
    now = our_connections(r, own, expect=3)
    assert len(now) == 3  # re-opened, not added to
    assert not {c["id"] for c in now} & {c["id"] for c in first}


def test_idle_connections_closed_by_server_timeout_heal(server_factory, log_file):
    server = server_factory("--timeout", "1")
    r = server.client()
    own = connection_ids(r)
    client = _velk_core.RedisClient(port=server.port, pool_size=2, log_file=str(log_file))
    assert our_connections(r, own, expect=2)
    deadline = time.monotonic() + 10
    while our_connections(r, own) and time.monotonic() < deadline:
        r.ping()  # keeps the observer's own connection alive
        time.sleep(0.2)
    assert our_connections(r, own) == []  # the server closed both while idle
    assert [client.ping() for _ in range(4)] == ["PONG"] * 4
    assert warnings(log_file) == []


def test_stopped_server_fails_within_bounded_time_and_recovers(server, log_file):
    client = _velk_core.RedisClient(port=server.port, pool_size=2, timeout_ms=200,
                                    log_file=str(log_file))
    digest = client.load_script(ECHO_ARG)
    server.process.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=re.escape(EVAL_ERROR)):
            client.eval_sha(digest, [], [1])
        # Four attempts of at most a connect and a reply wait each, plus back-off.
        assert time.monotonic() - started < 5
    finally:
        server.process.send_signal(signal.SIGCONT)
    # The server now answers the requests it held; those late replies must
    # never be taken for the answers to new calls.
    assert [client.eval_sha(digest, [], [n]) for n in range(2, 8)] == [[n] for n in range(2, 8)]


def test_reply_wait_is_bounded_by_timeout_ms(fake_redis, log_file):
    peer = fake_redis("silent")
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=500,
                                    log_file=str(log_file))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        client.ping()
    elapsed = time.monotonic() - started
    assert str(caught.value) == PING_ERROR
    # Four reply waits of 0.5 s and 0.3 s of back-off: about 2.3 s. Waits of
    # twice the timeout would take 4.3 s.
    assert 2.0 <= elapsed < 3.3


def test_reopened_connections_keep_the_reply_timeout(server, log_file):
    r = server.client()
    own = connection_ids(r)
    client = _velk_core.RedisClient(port=server.port, pool_size=2, timeout_ms=200,
                                    log_file=str(log_file))
    first = {c["id"] for c in our_connections(r, own, expect=2)}
    assert r.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes") == 2
    assert [client.ping() for _ in range(2)] == ["PONG"] * 2  # each one re-opened once
    reopened = {c["id"] for c in our_connections(r, own, expect=2)}
    assert len(reopened) == 2 and not reopened & first
    # A call left without a bound would wait for the stopped server for ever,
    # holding the interpreter: a process of its own resumes the server after
    # 10 s, so that fault fails this test (the call then succeeds) instead of
    # hanging the run.
    resumer = subprocess.Popen([sys.executable, "-c", "import os, signal, time; time.sleep(10); "
                                f"os.kill({server.process.pid}, signal.SIGCONT)"])
    server.process.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=re.escape(PING_ERROR)):
            client.ping()
        assert time.monotonic() - started < 5
    finally:
        server.process.send_signal(signal.SIGCONT)
        resumer.kill()
        resumer.wait()
    assert client.ping() == "PONG"


def test_script_flush_in_a_stream_loses_no_call(server, client):
    script = "return tonumber(ARGV[1]) + 1"
    digest = client.load_script(script)
    r = server.client()
    results = []
    for n in range(40):
        if n in (10, 25):
            r.script_flush()
        results.append(client.eval_script(digest, script, ["k"], [n]))
    assert results == [[n + 1] for n in range(40)]


@pytest.mark.parametrize("mode, call, message, attempts", [
    pytest.param("garbage", lambda c: c.ping(), PING_ERROR, 4, id="garbage-ping"),
    # The whole EVALSHA went out, so the script may have run: never sent again.
    pytest.param("garbage", lambda c: c.eval_sha("x", ["k"], [1]), EVAL_ERROR, 1, id="garbage-evalsha"),
    pytest.param("garbage", lambda c: c.load_script("return 1"),
                 "Redis SCRIPT LOAD command failed (Network error?)", 4, id="garbage-load"),
    pytest.param("silent", lambda c: c.ping(), PING_ERROR, 4, id="never-answers"),
    pytest.param("silent", lambda c: c.eval_sha("x", ["k"], [1]), EVAL_ERROR, 1,
                 id="never-answers-evalsha"),
])
def test_peer_that_does_not_speak_redis(fake_redis, log_file, mode, call, message, attempts):
    peer = fake_redis(mode)
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=200,
                                    log_file=str(log_file))
    assert peer.accepted(expect=1) == 1
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        call(client)
    assert str(caught.value) == message
    assert time.monotonic() - started < 5
    # Each failed attempt left its connection behind, re-opened for the next one.
    assert peer.accepted(expect=attempts) == attempts
    assert len(peer.requests()) == attempts
    # ... and for the next call.
    with pytest.raises(RuntimeError):
        call(client)
    assert peer.accepted(expect=attempts + 1) >= attempts + 1


def test_log_directory_removed_while_running(server, tmp_path):
    log_dir = tmp_path / "logs"
    client = _velk_core.RedisClient(port=server.port, pool_size=1,
                                    log_file=str(log_dir / "v.log"))
    shutil.rmtree(log_dir)
    digest = client.load_script("return 3")
    assert client.eval_script(digest, "return 3", ["a"], []) == [3]
    assert client.ping() == "PONG"


def test_log_writes_failing_never_reach_the_engine(server, tmp_path):
    # /dev/full opens fine and fails every write: the logger's own error
    # handler reports it, at most once a second, and calls go on.
    code = f"""
        import _velk_core
        c = _velk_core.RedisClient(port={server.port}, pool_size=1, log_file="/dev/full")
        sha = c.load_script("return 4")
        print([c.eval_script(sha, "return 4", ["k"], []) for _ in range(50)] == [[4]] * 50)
    """
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"True\n"
    errors = result.stderr.decode().splitlines()
    assert 1 <= len(errors) <= 3
    assert all("LOG ERROR" in line and "/dev/full" in line for line in errors), errors
