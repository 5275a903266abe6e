"""Pipelines of the blocking client: several scripts in one round trip, each at most once.

Every entry of execute()'s list must be what the same call alone would have
returned or raised; side effects are counted on the server itself.
"""

import hashlib
import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import _velk_core
from conftest import records

INCRBY = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
# Returns a text, a nil (Lua false) and its argument: only raw=True takes it.
MIXED = "return {'seen', false, ARGV[1]}"
WROTE_THEN_FAILED = "redis.call('INCR', KEYS[1]) return redis.error_reply('ERR over the limit')"
EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"
OWN_CALL_HOLDS = "No connection is free for a call made while this thread's own call holds one"
PROXY = Path(__file__).resolve().parents[1] / "bench" / "delay_proxy.py"


def sha1(text: str) -> str:
    return hashlib.sha1(text.encode()).hexdigest()


def sha256_hex(key: str) -> str:
    return hashlib.sha256(key.encode()).hexdigest()


def described(value):
    """A result or failure, comparable across calls: failures by class, text and may_have_run."""
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value), value.may_have_run)
    return value


def outcome(call):
    try:
        return described(call())
    except _velk_core.VelkError as failure:
        return described(failure)


def command_calls(r, name: str) -> int:
    return r.info("commandstats").get(f"cmdstat_{name}", {}).get("calls", 0)


@pytest.fixture(params=[False, True], ids=["holds-gil", "releases-gil"])
def client(make_client, request):
    made = make_client(pool_size=2, release_gil=request.param)
    yield made
    made.close()


def test_mixed_calls_give_the_single_calls_outcomes_in_order(client, r, log_file):
    incr, mixed, failing, text = (client.load_script(s) for s in (INCRBY, MIXED, WROTE_THEN_FAILED, "return 'text'"))
    # The same calls on two sets of keys: alone on the first, in one pipeline on the second.
    def calls(side):
        return [
            ("eval_sha", (incr, [f"{side}:a"], [5]), {}),
            ("eval_script", (incr, INCRBY, [f"{side}:b"], [7]), {}),
            ("eval_script", (incr, INCRBY, [f"{side}:b"], [1]), {"key_prefix": "p:"}),
            ("eval_sha", (mixed, [], ["x"]), {"raw": True}),
            ("eval_sha", (failing, [f"{side}:c"], []), {}),
            ("eval_sha", ("f" * 40, [f"{side}:d"], [1]), {"raw": True}),  # unknown script
            ("eval_sha", (text, [], []), {}),  # not integers: UnexpectedReply
            ("eval_sha", (incr, [f"{side}:a"], [-2]), {}),
        ]

    alone = [outcome(lambda: getattr(client, name)(*args, **kwargs)) for name, args, kwargs in calls("alone")]
    open(log_file, "w").close()

    pipe = client.pipeline()
    for name, args, kwargs in calls("piped"):
        assert getattr(pipe, name)(*args, **kwargs) is pipe
    assert len(pipe) == 8
    piped = [described(entry) for entry in pipe.execute()]

    assert piped == alone
    assert alone[:4] == [[5], [7], [1], [b"seen", None, b"x"]]
    assert alone[4] == ("ScriptError", "Lua error: ERR over the limit", True)
    assert alone[5][0] == "NoScriptError" and alone[6][0] == "UnexpectedReply"
    # Every script ran once: the failing one's write took effect, the others' sums are exact.
    assert r.get("piped:a") == b"3" and r.get("piped:c") == b"1"
    assert r.get(sha256_hex("piped:b")) == b"7" and r.get("p:" + sha256_hex("piped:b")) == b"1"
    debug = [m for level, m in records(log_file) if level == "debug"]
    assert debug == ["pipeline: calls=8"]


def test_lost_scripts_are_stored_once_each_and_every_call_succeeds(client, r, log_file):
    doubled = "return redis.call('INCRBY', KEYS[1], 2 * ARGV[1])"
    pipe = client.pipeline()
    for n in range(6):
        pipe.eval_script(sha1(INCRBY), INCRBY, [f"k{n % 2}"], [1])
        pipe.eval_script(sha1(doubled), doubled, ["d"], [1], raw=True)
    r.script_flush()
    r.config_resetstat()

    assert pipe.execute() == [[1], 2, [1], 4, [2], 6, [2], 8, [3], 10, [3], 12]
    assert command_calls(r, "script|load") == 2
    assert command_calls(r, "evalsha") == 24  # each call once lost, once run
    warnings = [m for level, m in records(log_file) if level == "warning"]
    assert warnings == ["NOSCRIPT received, re-loading script..."] * 2


def test_a_script_lost_again_after_it_was_stored_fails_in_its_entry(make_client, r, log_file):
    # The content does not hash to the digest it is sent with: stored, the
    # digest is still unknown.
    client = make_client()
    entries = client.pipeline().eval_script("e" * 40, INCRBY, ["k"], [1]).eval_script(
        sha1(INCRBY), INCRBY, ["k"], [1]).execute()
    assert described(entries[0]) == ("NoScriptError", "NOSCRIPT", False)
    assert entries[1] == [1]
    assert r.get(sha256_hex("k")) == b"1"
    assert [(level, m) for level, m in records(log_file) if level == "error" or m.startswith("Attempt")] == [
        ("error", "Not retried, it cannot succeed: NOSCRIPT")]


def test_written_calls_without_a_reply_fail_once_each(fake_redis, log_file):
    peer = fake_redis("silent")
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=300, log_file=str(log_file))
    pipe = client.pipeline()
    for n in range(3):
        pipe.eval_sha("f" * 40, [f"k{n}"], [n])
    entries = pipe.execute()

    assert [described(e) for e in entries] == [("NetworkError", EVAL_ERROR, True)] * 3
    sent = peer.requests()
    assert b"".join(sent).count(b"EVALSHA") == 3, "a call was sent again"
    assert len(sent) == 1, "the calls did not leave in one write"
    assert [m for level, m in records(log_file) if level == "error"] == \
        [f"Not retried, the server may have run the script: {EVAL_ERROR}"] * 3


def test_calls_refused_before_running_are_sent_again_together(server_factory, log_file):
    # A replica refuses every write before the script runs: nothing ran, so
    # the calls are sent again, after the back-off, up to four attempts.
    replica = server_factory("--replicaof", "127.0.0.1", "1")
    client = _velk_core.RedisClient(port=replica.port, pool_size=1, log_file=str(log_file))
    incr, mixed = client.load_script(INCRBY), client.load_script(MIXED)
    with replica.client() as r:
        r.config_resetstat()
        entries = client.pipeline().eval_sha(incr, ["a"], [1]).eval_sha(mixed, [], [2], raw=True).eval_sha(
            incr, ["b"], [1]).execute()
        assert command_calls(r, "evalsha") == 1 + 2 * 4
        assert r.keys("*") == []
    assert entries[1] == [b"seen", None, b"2"]
    for entry in (entries[0], entries[2]):
        assert type(entry) is _velk_core.ScriptError and not entry.may_have_run
        assert str(entry).startswith("Lua error: READONLY ")
    warnings = [m for level, m in records(log_file) if level == "warning"]
    assert [w.split(":")[0] for w in warnings] == [f"Attempt {n}/3 failed" for n in range(1, 5)]


@pytest.fixture
def delayed(redis_server):
    """A delaying proxy in front of the shared server; its report (chunks forwarded) once stopped."""
    process = subprocess.Popen(
        [sys.executable, str(PROXY), "--upstream-port", str(redis_server.port), "--delay-ms", "20",
         "--max-seconds", "120"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(process.stdout.readline())

    def report() -> dict:
        _, err = process.communicate(timeout=30)  # stdin closed: the proxy stops
        return json.loads(err.decode().strip().splitlines()[-1])

    yield port, report
    if process.poll() is None:
        process.kill()
        process.communicate()


def test_a_pipeline_costs_one_round_trip(delayed, r, log_file):
    port, report = delayed
    client = _velk_core.RedisClient(port=port, pool_size=1, log_file=str(log_file))
    sha = sha1(INCRBY)
    r.script_load(INCRBY)
    for _ in range(4):
        pipe = client.pipeline()
        for n in range(10):
            pipe.eval_sha(sha, [f"k{n}"], [1])
        assert pipe.execute() == [[1 + _]] * 10
    client.close()
    # Each execute is one chunk each way through the proxy (ten calls alone would be twenty).
    assert report()["chunks"] <= 4 * 2 + 2


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


# Returns its keys and arguments as the server got them.
ECHO = "local out = {} for _, k in ipairs(KEYS) do out[#out + 1] = k end " \
       "for _, a in ipairs(ARGV) do out[#out + 1] = a end return out"
MANY = [f"k{n}" for n in range(20)]

# However a call's arguments are given (the common forms and the rarer ones),
# it reaches the server as the single call's does.
ARGUMENT_FORMS = [
    pytest.param("eval_sha", lambda: (["a", "b"], [1, -2]), {}, id="lists"),
    pytest.param("eval_sha", lambda: (("a", "b"), (1, -2)), {}, id="tuples"),
    pytest.param("eval_sha", lambda: ((k for k in "ab"), [1, 2]), {}, id="key-generator"),
    pytest.param("eval_sha", lambda: (["ключ", b"\xffraw", bytearray(b"ba")], [True, Index(7)]), {}, id="other-types"),
    pytest.param("eval_sha", lambda: (MANY, list(range(20))), {}, id="twenty-each"),
    pytest.param("eval_sha", lambda: (["a"], [2 ** 63 - 1, -2 ** 63]), {"raw": False}, id="64-bit-bounds"),
    pytest.param("eval_script", lambda: (["a", "é"], [1]), {}, id="script"),
    pytest.param("eval_script", lambda: (["a"], [1], "p:"), {}, id="script-prefix-by-position"),
    pytest.param("eval_script", lambda: (["a"], [1]), {"key_prefix": "p:", "raw": False}, id="script-prefix-by-name"),
    pytest.param("eval_script", lambda: (MANY, [1]), {"key_prefix": b"p:"}, id="script-twenty-keys-bytes-prefix"),
]


@pytest.mark.parametrize("name, rest, kwargs", ARGUMENT_FORMS)
def test_calls_reach_the_server_as_the_single_calls_do(make_client, name, rest, kwargs):
    client = make_client()
    sha = client.load_script(ECHO)
    head = (sha,) if name == "eval_sha" else (sha, ECHO)
    arguments = rest  # made afresh for each call: iterators are read once
    alone = getattr(client, name)(*head, *arguments(), raw=True, **{k: v for k, v in kwargs.items() if k != "raw"})
    pipe = client.pipeline()
    getattr(pipe, name)(*head, *arguments(), **kwargs)
    getattr(pipe, name)(*head, *arguments(), raw=True, **{k: v for k, v in kwargs.items() if k != "raw"})
    as_integers, raw = pipe.execute()
    assert raw == alone
    assert as_integers == getattr(client, name)(*head, *arguments(), **kwargs)


# Bad calls, queued: the single call's exception, and nothing queued.
BAD_CALLS = [
    pytest.param("eval_sha", (sha1(INCRBY), "key", [1]), {}, id="keys-a-str"),
    pytest.param("eval_sha", (sha1(INCRBY), [1], [1]), {}, id="key-not-text"),
    pytest.param("eval_sha", (sha1(INCRBY), ["k"], [1.5]), {}, id="float-arg"),
    pytest.param("eval_sha", (sha1(INCRBY), ["k"], [2 ** 63]), {}, id="arg-beyond-64-bits"),
    pytest.param("eval_sha", (sha1(INCRBY), ["k"], 5), {}, id="args-not-a-sequence"),
    pytest.param("eval_sha", (sha1(INCRBY), ["k"], [object()]), {"raw": True}, id="raw-arg-of-no-type"),
    pytest.param("eval_sha", (None, ["k"], [1]), {}, id="sha-none"),
    pytest.param("eval_sha", (sha1(INCRBY), ["k"]), {}, id="args-missing"),
    pytest.param("eval_script", (sha1(INCRBY), None, ["k"], [1]), {}, id="content-none"),
    pytest.param("eval_script", (sha1(INCRBY), INCRBY, ["k"], ["1"]), {}, id="str-arg"),
    pytest.param("eval_script", (sha1(INCRBY), INCRBY, ["k"], [1]), {"key_prefix": 3}, id="prefix-not-text"),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_bad_arguments_are_refused_when_queued(make_client, name, args, kwargs):
    client = make_client()
    with pytest.raises(Exception) as alone:
        getattr(client, name)(*args, **kwargs)
    pipe = client.pipeline()
    with pytest.raises(Exception) as queued:
        getattr(pipe, name)(*args, **kwargs)
    assert type(queued.value) is type(alone.value)
    assert type(alone.value) in (TypeError, ValueError)
    if "incompatible function arguments" not in str(alone.value):  # that one names its own class
        assert str(queued.value) == str(alone.value)
    assert len(pipe) == 0
    assert pipe.execute() == []


def test_empty_reused_and_closed(fake_redis, make_client, r):
    peer = fake_redis("silent")
    idle = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file="/dev/null")
    assert idle.pipeline().execute() == []
    assert peer.requests() == [], "an empty pipeline sent something"

    client = make_client()
    sha = client.load_script(INCRBY)
    pipe = client.pipeline().eval_sha(sha, ["k"], [1]).eval_sha(sha, ["k"], [1])
    assert pipe.execute() == [[1], [2]]
    assert len(pipe) == 0 and pipe.execute() == []
    assert pipe.eval_sha(sha, ["k"], [5]).execute() == [[7]]

    pipe.eval_sha(sha, ["k"], [1])
    client.close()
    with pytest.raises(_velk_core.ClientClosed, match="^Client is shutting down$"):
        pipe.execute()
    assert len(pipe) == 0  # emptied even so
    with pytest.raises(_velk_core.ClientClosed):
        pipe.execute()
    assert r.get("k") == b"7"

    with pytest.raises(TypeError):
        _velk_core.Pipeline()
    with pytest.raises(TypeError, match="made by client.pipeline"):
        _velk_core.Pipeline.execute(_velk_core.Pipeline.__new__(_velk_core.Pipeline))
    with pytest.raises(TypeError, match="not initialised"):
        _velk_core.RedisClient.__new__(_velk_core.RedisClient).pipeline()


def test_pipelines_from_many_threads_lose_and_repeat_nothing(make_client, r):
    client = make_client(pool_size=3, release_gil=True)
    sha = client.load_script(INCRBY)
    failures = []

    def work(thread: int) -> None:
        pipe = client.pipeline()
        try:
            for round_ in range(50):
                for n in range(5):
                    pipe.eval_sha(sha, [f"t{thread}:{n}"], [n + 1])
                assert pipe.execute() == [[(n + 1) * (round_ + 1)] for n in range(5)]
        except BaseException as failure:  # reported below, not lost in the thread
            failures.append(failure)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert all(r.get(f"t{t}:{n}") == str(50 * (n + 1)).encode() for t in range(8) for n in range(5))


def test_a_pipeline_larger_than_the_socket_buffers_comes_back_whole(make_client):
    # The server answers the first calls while the last are still being written.
    client = make_client(timeout_ms=10_000)
    echo = client.load_script("return ARGV[1]")
    values = [bytes([n]) * 100_000 for n in range(60)]
    pipe = client.pipeline()
    for value in values:
        pipe.eval_sha(echo, [], [value], raw=True)
    assert pipe.execute() == values


def test_the_wait_lets_other_threads_run_with_release_gil(fake_redis):
    peer = fake_redis("silent")
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=1000, release_gil=True,
                                    log_file="/dev/null")
    ticks = 0
    done = threading.Event()

    def count() -> None:
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks
        entries = client.pipeline().eval_sha("f" * 40, ["k"], [1]).execute()
        during = ticks - before
    finally:
        done.set()
        counter.join()
    assert type(entries[0]) is _velk_core.NetworkError
    assert during > 0, "no other thread ran while the pipeline waited"


class Alarm(Exception):
    pass


@pytest.mark.parametrize("release_gil", [False, True], ids=["holds-gil", "releases-gil"])
def test_signal_handlers_run_while_a_pipeline_waits(fake_redis, release_gil):
    peer = fake_redis("silent")
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=1500, release_gil=release_gil,
                                    log_file="/dev/null")
    seen = []

    def handler(signum, frame):
        if not seen:
            # A call from the handler never waits for the connection its own thread holds.
            seen.append(described(client.pipeline().eval_sha("e" * 40, ["k"], [1]).execute()[0]))
            return
        raise Alarm()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        entries = client.pipeline().eval_sha("f" * 40, ["k"], [1]).execute()
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Alarm):  # not the time-out's NetworkError entry
            client.pipeline().eval_sha("f" * 40, ["k"], [2]).execute()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen == [("VelkError", OWN_CALL_HOLDS, False)]
    assert described(entries[0]) == ("NetworkError", EVAL_ERROR, True)
    # The interrupted call's connection is not reused: its reply could still come.
    assert client.pipeline().eval_sha("f" * 40, ["k"], [3]).execute()[0].may_have_run
    assert peer.accepted(expect=3) == 3
    assert b"".join(peer.requests()).count(b"EVALSHA") == 3
