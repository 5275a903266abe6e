"""EVALSHA runs a script at most once per call.

A failure after which the server may have run the script (an error reply other
than the few that say nothing ran, a result of the wrong type, a reply that
never came for a command that was fully written) is raised at once, with one
error record. Failures where the script surely did not run are retried like
every other command. Side effects are counted on the server itself: every
script here INCRs the key `ran` before anything else.
"""

import hashlib
import re
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import _velk_core
from conftest import records, spin_loops

EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"
NOT_RETRIED = "Not retried, the server may have run the script: {}"
RAN = "redis.call('INCR', 'ran')\n"
# Keeps the server busy for a number of loops (conftest.spin_loops).
BUSY_WAIT = "for _ = 1, {loops} do end\n"


def sha1(text: str) -> str:
    return hashlib.sha1(text.encode()).hexdigest()


def attempts(message):
    """The retry policy's records for a command that failed every time with `message`."""
    return [
        *[("warning", f"Attempt {n}/3 failed: {message}. Retrying in {50 * n}ms...")
          for n in range(1, 5)],
        ("error", f"All 3 attempts failed. Final error: {message}"),
    ]


def complaints(log_file):
    """Every warning and error record, in order."""
    return [(level, message) for level, message in records(log_file)
            if level in ("warning", "error")]


def eval_records(log_file):
    return [message for _, message in records(log_file) if message.startswith("eval_sha:")]


def times_ran(r) -> int:
    return int(r.get("ran") or 0)


def via_eval_sha(client, script, keys, args):
    return client.eval_sha(sha1(script), keys, args)


def via_eval_script(client, script, keys, args):
    return client.eval_script(sha1(script), script, keys, args)


ENTRY_POINTS = [
    pytest.param(via_eval_sha, id="eval_sha"),
    pytest.param(via_eval_script, id="eval_script"),
]


def fails_with(call) -> str:
    with pytest.raises(RuntimeError) as caught:
        call()
    return str(caught.value)


# ---- the script ran: the failure is final ---------------------------------------

# (what the script does after counting, the failure message as a regular expression)
RAN_THEN_FAILED = [
    pytest.param("return nil", re.escape("Unexpected reply type"), id="nil"),
    pytest.param("return false", re.escape("Unexpected reply type"), id="false"),
    pytest.param("return 'text'", re.escape("Unexpected reply type"), id="bulk-string"),
    pytest.param("return redis.status_reply('OK')", re.escape("Unexpected reply type"), id="status"),
    pytest.param("error('boom')", r"Lua error: .*boom.*", id="lua-runtime-error"),
    pytest.param("return redis.error_reply('ERR custom')", re.escape("Lua error: ERR custom"),
                 id="error-reply"),
    pytest.param("return redis.error_reply('BUSYKEY not a busy server')",
                 re.escape("Lua error: BUSYKEY not a busy server"), id="code-only-starts-like-BUSY"),
    pytest.param("return redis.error_reply('ERR OOM in the middle')",
                 re.escape("Lua error: ERR OOM in the middle"), id="OOM-not-the-code"),
    pytest.param("return redis.error_reply('custom NOSCRIPT text')", re.escape("NOSCRIPT"),
                 id="NOSCRIPT-not-the-code"),
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("tail, message", RAN_THEN_FAILED)
def test_script_that_ran_is_not_run_again(make_client, r, log_file, entry, tail, message):
    client = make_client(pool_size=1)
    script = RAN + tail
    client.load_script(script)
    raised = fails_with(lambda: entry(client, script, ["k"], [1]))
    assert re.fullmatch(message, raised, re.S), raised
    assert times_ran(r) == 1, f"the script ran {times_ran(r)} times in one call"
    assert complaints(log_file) == [("error", NOT_RETRIED.format(raised))]
    # eval_script neither reloads nor runs it a second time.
    assert len(eval_records(log_file)) == 1
    assert client.eval_sha(client.load_script("return 5"), [], []) == [5]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_reply_that_timed_out_is_not_sent_again(make_client, r, log_file, entry):
    client = make_client(pool_size=1, timeout_ms=100)
    # Ten times the time limit: the reply must come late even when the loops
    # run several times faster than they were calibrated for.
    script = RAN + BUSY_WAIT.format(loops=spin_loops(r, 1.0)) + "return 99"
    client.load_script(script)
    raised = fails_with(lambda: entry(client, script, [], []))
    assert raised == EVAL_ERROR
    # redis-py's GET waits behind every script the server still has to run.
    assert times_ran(r) == 1, f"the script ran {times_ran(r)} times in one call"
    assert complaints(log_file) == [("error", NOT_RETRIED.format(EVAL_ERROR))]
    # The connection is re-opened: the late 99 is never taken for this answer.
    assert client.eval_sha(client.load_script("return tonumber(ARGV[1])"), [], [7]) == [7]


# ---- stand-in peers: which failures are retried --------------------------------

def evalsha_requests(peer) -> int:
    return b"".join(peer.requests()).count(b"EVALSHA")


@pytest.mark.parametrize("mode", ["close", "reset", "silent"])
def test_request_written_but_no_reply_is_not_retried(fake_redis, log_file, mode):
    peer = fake_redis(mode)
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=200,
                                    log_file=str(log_file))
    assert fails_with(lambda: client.eval_sha("f" * 40, ["k"], [1])) == EVAL_ERROR
    assert evalsha_requests(peer) == 1, "the request was sent again"
    assert complaints(log_file) == [("error", NOT_RETRIED.format(EVAL_ERROR))]
    # Re-opened before its next use: the next call goes out on a new connection.
    assert fails_with(lambda: client.eval_sha("f" * 40, ["k"], [1])) == EVAL_ERROR
    assert peer.accepted(expect=2) == 2
    assert evalsha_requests(peer) == 2


def resp_error(text: str) -> str:
    return "reply:" + f"-{text}\r\n".encode().hex()


# (stand-in's reply to every request, message raised, whether the call is retried)
STAND_IN_REPLIES = [
    *[pytest.param(resp_error(text), f"Lua error: {text}", True, id=text.split()[0])
      for text in [
          "BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
          "LOADING Redis is loading the dataset in memory",
          "MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
          "TRYAGAIN Multiple keys request during rehashing of slot",
          "CLUSTERDOWN The cluster is down",
          "MOVED 3999 127.0.0.1:6381",
          "ASK 3999 127.0.0.1:6381",
          "READONLY You can't write against a read only replica.",
          "OOM command not allowed when used memory > 'maxmemory'.",
          "NOREPLICAS Not enough good replicas to write.",
      ]],
    pytest.param(resp_error("NOSCRIPT No matching script. Please use EVAL."), "NOSCRIPT", True,
                 id="NOSCRIPT"),
    pytest.param(resp_error("ERR unknown command"), "Lua error: ERR unknown command", False,
                 id="ERR"),
    pytest.param(resp_error("WRONGTYPE Operation against a key"),
                 "Lua error: WRONGTYPE Operation against a key", False, id="WRONGTYPE"),
    pytest.param(resp_error("BUSYKEY Target key name already exists."),
                 "Lua error: BUSYKEY Target key name already exists.", False, id="BUSYKEY"),
    pytest.param(resp_error("ERR BUSY, but not as the code"),
                 "Lua error: ERR BUSY, but not as the code", False, id="BUSY-not-the-code"),
    pytest.param(resp_error("ERR script said NOSCRIPT"), "NOSCRIPT", False,
                 id="NOSCRIPT-not-the-code"),
    pytest.param("reply:" + b"$-1\r\n".hex(), "Unexpected reply type", False, id="nil"),
    pytest.param("reply:" + b"+OK\r\n".hex(), "Unexpected reply type", False, id="status"),
    pytest.param("reply:" + b"$3\r\nabc\r\n".hex(), "Unexpected reply type", False, id="bulk"),
]


@pytest.mark.parametrize("mode, message, retried", STAND_IN_REPLIES)
def test_error_code_decides_the_retry(fake_redis, log_file, mode, message, retried):
    peer = fake_redis(mode)
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    assert fails_with(lambda: client.eval_sha("f" * 40, ["k"], [1])) == message
    if retried:
        assert evalsha_requests(peer) == 4
        assert complaints(log_file) == attempts(message)
    else:
        assert evalsha_requests(peer) == 1, "a reply from a script that may have run was retried"
        assert complaints(log_file) == [("error", NOT_RETRIED.format(message))]


def test_command_not_fully_written_is_retried(fake_redis, log_file):
    # 32 MB is more than the socket buffers of both ends hold, so the write
    # runs out of time with part of the command still unsent.
    peer = fake_redis("deaf")
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=200,
                                    log_file=str(log_file))
    assert fails_with(lambda: client.eval_sha("f" * 40, [b"k" * (32 << 20)], [])) == EVAL_ERROR
    assert complaints(log_file) == attempts(EVAL_ERROR)
    assert peer.accepted(expect=4) == 4  # every retry on a re-opened connection


# ---- real servers: failures where nothing ran --------------------------------------

def test_stopped_server_is_retried_four_times(server_factory, log_file):
    server = server_factory()
    client = _velk_core.RedisClient(port=server.port, pool_size=2, log_file=str(log_file))
    digest = client.load_script(RAN + "return 1")
    server.stop()
    assert fails_with(lambda: client.eval_sha(digest, [], [])) == EVAL_ERROR
    assert complaints(log_file) == attempts(EVAL_ERROR)


def test_out_of_memory_refusal_is_retried_four_times(server_factory, log_file):
    # With a shebang (and no allow-oom flag) the server refuses a script up
    # front once it is over maxmemory: the script never starts.
    server = server_factory("--maxmemory", "1")
    client = _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file))
    script = "#!lua\n" + RAN + "return 1"
    digest = client.load_script(script)
    message = fails_with(lambda: client.eval_sha(digest, [], []))
    assert message.startswith("Lua error: OOM "), message
    assert complaints(log_file) == attempts(message)
    assert server.client().get("ran") is None


def raw_reply(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request)
        return sock.recv(256)


# Runs in a process of its own (this one is held inside the call): keeps the
# server busy with an endless read-only script, then kills that script as soon
# as the client under test has logged its first failed attempt.
BLOCKER = """
    import socket, sys, time
    import redis

    port, log_file = int(sys.argv[1]), sys.argv[2]
    killer = redis.Redis(port=port, single_connection_client=True)
    killer.ping()  # connected before the server turns busy
    endless = socket.create_connection(("127.0.0.1", port))
    endless.sendall(b"*3\\r\\n$4\\r\\nEVAL\\r\\n$17\\r\\nwhile true do end\\r\\n$1\\r\\n0\\r\\n")
    print("started", flush=True)
    deadline = time.monotonic() + 30
    while "Attempt 1/3 failed" not in open(log_file).read():
        if time.monotonic() > deadline:
            sys.exit("the client never logged a failed attempt")
        time.sleep(0.002)
    killer.script_kill()
    print("killed", flush=True)
"""


def test_busy_server_is_retried_and_the_script_runs_once(server_factory, log_file):
    server = server_factory("--busy-reply-threshold", "50")
    r = server.client()
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=2000,
                                    log_file=str(log_file))
    digest = client.load_script(RAN + "return tonumber(redis.call('GET', 'ran'))")
    blocker = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(BLOCKER), str(server.port), str(log_file)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert blocker.stdout.readline() == b"started\n"
        deadline = time.monotonic() + 10
        while not raw_reply(server.port, b"PING\r\n").startswith(b"-BUSY"):
            assert time.monotonic() < deadline, "the server never turned busy"
            time.sleep(0.01)
        assert client.eval_sha(digest, [], []) == [1]
    finally:
        out, err = blocker.communicate(timeout=30)
    assert out == b"killed\n", err.decode()
    assert r.get("ran") == b"1"
    logged = complaints(log_file)
    assert logged, "no attempt failed: the call never met the busy server"
    assert all(level == "warning" and message.startswith(f"Attempt {n}/3 failed: Lua error: BUSY ")
               for n, (level, message) in enumerate(logged, 1)), logged


def test_reload_after_a_real_noscript_runs_the_script_once(make_client, r, log_file):
    client = make_client(pool_size=2)
    script = RAN + "return tonumber(redis.call('GET', 'ran'))"
    digest = sha1(script)
    assert client.eval_script(digest, script, ["k"], []) == [1]
    assert r.get("ran") == b"1"
    assert complaints(log_file) == [
        *attempts("NOSCRIPT"),
        ("warning", "NOSCRIPT received, re-loading script..."),
    ]
    assert len(eval_records(log_file)) == 2
