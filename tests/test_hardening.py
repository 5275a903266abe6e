"""Misuse and hostile conditions the client must survive: buffers resized under
it, fork, uninitialised instances, slow handshakes, signals, trickling peers,
out-of-range or non-integer numbers, and texts that would forge log lines."""

import decimal
import fractions
import hashlib
import json
import re
import textwrap
import time

import pytest

import _velk_core
from conftest import child_output, connection_ids, our_connections, records, run_child

PING_ERROR = "Redis command failed (Network error?)"
EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"


class Index:
    """Usable as an int through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """A number that becomes an int only through int()."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# ---- a bytearray resized while the call converts its arguments --------------------

# Each child prints what the call returned or raised, as JSON.
RESIZED_SHA = """
    import json, time, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=1, log_file="v.log")
    sha = bytearray({sha})

    def keys():
        {resize}
        yield "k"

    try:
        print(json.dumps(client.eval_sha(sha, keys(), [])))
    except BufferError:
        print(json.dumps("BufferError"))
    except RuntimeError as exc:
        print(json.dumps(f"RuntimeError: {{exc}}"))
    # The stand-in answers every chunk it reads, so unread answers wait here:
    # closing now would reset the connection before it has read the request.
    time.sleep(1)
"""

# (the sha's original bytes, as an expression; the resize done by the keys
# generator). A small buffer lives in the interpreter's own allocator, whose
# free list overwrites it; a large one is unmapped when freed.
SHA_RESIZES = [
    pytest.param("b'f' * 40", "sha.extend(b'0' * 100000)", id="small-grown"),
    pytest.param("b'f' * (2 << 20)", "sha.clear()", id="large-cleared"),
    pytest.param("b'f' * (2 << 20)", "sha[:] = b'0' * (16 << 20)", id="large-grown"),
]


@pytest.mark.parametrize("original, resize", SHA_RESIZES)
def test_eval_sha_sends_the_sha_as_converted(fake_redis, tmp_path, original, resize):
    peer = fake_redis("reply:" + b":7\r\n".hex())
    result = run_child(RESIZED_SHA.format(port=peer.port, sha=original, resize=resize), tmp_path)
    outcome = json.loads(child_output(result))
    assert outcome in ([7], "BufferError"), outcome
    if outcome == [7]:
        sha = eval(original)
        sent = b"".join(peer.requests())
        expected = b"*4\r\n$7\r\nEVALSHA\r\n$%d\r\n%s\r\n$1\r\n1\r\n$1\r\nk\r\n" % (len(sha), sha)
        assert sent == expected, (
            f"the sha sent is not the one the caller passed: {sent[:80]!r}... ({len(sent)} bytes)")


RESIZED_SCRIPT = """
    import hashlib, json, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=1, log_file="v.log")
    script = b"return 7 -- " + b"x" * (2 << 20)
    sha = bytearray(hashlib.sha1(script).hexdigest().encode())
    content = bytearray(script)

    def keys():
        sha.extend(b"0" * 100000)
        content.clear()
        yield "k"

    try:
        print(json.dumps(client.eval_script(sha, content, keys(), [])))
    except BufferError:
        print(json.dumps("BufferError"))
    except RuntimeError as exc:
        print(json.dumps(f"RuntimeError: {{exc}}"))
"""


def test_eval_script_uses_sha_and_script_as_converted(r, redis_server, tmp_path):
    # The server does not hold the script, so the call needs both texts.
    script = b"return 7 -- " + b"x" * (2 << 20)
    outcome = json.loads(child_output(run_child(RESIZED_SCRIPT.format(port=redis_server.port),
                                                tmp_path)))
    assert outcome in ([7], "BufferError"), outcome
    if outcome == [7]:
        assert r.script_exists(hashlib.sha1(script).hexdigest()) == [True]


# ---- fork -------------------------------------------------------------------

FORKED = """
    import json, os, time, redis, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=2, log_file="v.log")
    digest = client.load_script("return {{tonumber(ARGV[1]), tonumber(ARGV[2])}}")
    assert client.eval_sha(digest, [], [0, 0]) == [0, 0]  # both connections used before the fork
    assert client.eval_sha(digest, [], [0, 1]) == [0, 1]
    observer = redis.Redis(port={port}, single_connection_client=True)
    opened = lambda: observer.info("stats")["total_connections_received"]
    before = opened()
    child_ready, parent_ready = os.pipe(), os.pipe()
    pid = os.fork()
    me = 2 if pid == 0 else 1
    wrong = []

    def call(n):
        try:
            got = client.eval_sha(digest, [], [me, n])
        except Exception as exc:
            got = repr(exc)
        if got != [me, n]:
            wrong.append(got)

    # The child's first call runs alone; then both sides run together.
    if pid == 0:
        call(-1)
        os.write(child_ready[1], b"x")
        os.read(parent_ready[0], 1)
    else:
        os.read(child_ready[0], 1)
        opened_by_child = opened() - before
        os.write(parent_ready[1], b"x")
    for n in range({calls}):
        call(n)
    if pid == 0:
        os._exit(min(len(wrong), 100))  # the child reports through its exit code
    _, status = os.waitpid(pid, 0)
    print(json.dumps({{"parent": len(wrong), "sample": [str(w) for w in wrong[:3]],
                      "child": os.waitstatus_to_exitcode(status),
                      "opened_by_child": opened_by_child}}))
"""


def test_parent_and_forked_child_get_only_their_own_replies(redis_server, tmp_path):
    calls = 2000
    code = FORKED.format(port=redis_server.port, calls=calls)
    outcome = json.loads(child_output(run_child(code, tmp_path, timeout=120)))
    problems = []
    if outcome["opened_by_child"] < 1:
        problems.append("the child's first call went out on a connection the parent opened")
    if outcome["child"] != 0:
        problems.append(f"{outcome['child']} (capped at 100) of the child's {calls + 1} calls "
                        "went wrong")
    if outcome["parent"] != 0:
        problems.append(f"{outcome['parent']} of the parent's {calls} calls went wrong, "
                        f"e.g. {outcome['sample']}")
    assert not problems, "; ".join(problems)


# ---- an instance whose __init__ never ran -------------------------------------------

UNINITIALISED = """
    import _velk_core

    class Lazy(_velk_core.RedisClient):
        def __init__(self):
            pass  # never calls the base __init__

    class Eager(_velk_core.RedisClient):
        def __init__(self):
            self.ping()  # uses itself before the base __init__

    bare = _velk_core.RedisClient.__new__(_velk_core.RedisClient)
    try:
        {call}
        print("no exception")
    except Exception as exc:
        print(type(exc).__name__ + ": " + str(exc))
"""


@pytest.mark.parametrize("call", [
    "bare.ping()",
    "bare.load_script('return 1')",
    "bare.eval_sha('f' * 40, ['k'], [1])",
    "bare.eval_script('f' * 40, 'return 1', ['k'], [1])",
    "Lazy.__new__(Lazy).ping()",
    "Eager()",
])
def test_uninitialised_instance_raises_type_error(tmp_path, call):
    result = run_child(UNINITIALISED.format(call=call), tmp_path, timeout=20)
    out = child_output(result)
    assert re.fullmatch(r"TypeError: .*initiali.*\n", out, re.S), (
        "wanted a TypeError saying the instance is not initialised; the child printed:\n"
        + "\n".join(out.splitlines()[-3:]))
    assert list(tmp_path.iterdir()) == []  # not even a log file


# ---- timeout_ms=0: no limit, the connect included --------------------------------------

def test_no_timeout_waits_for_a_slow_handshake(fake_redis, log_file):
    # The stand-in's accept queue is full: the client's first SYN is dropped
    # and the handshake completes only when it is sent again, about 1 s later.
    peer = fake_redis("backlog-full")
    started = time.monotonic()
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=0,
                                    log_file=str(log_file))
    took = time.monotonic() - started
    assert client.ping() == "PONG"
    assert took > 0.5, f"the handshake took {took:.2f} s: it was not slowed, the case proves nothing"


# ---- signals ------------------------------------------------------------------------

TICKING = """
    import json, signal, time, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms=200, log_file="v.log")
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    started = time.monotonic()
    try:
        {call}
        outcome = "returned"
    except RuntimeError as exc:
        outcome = str(exc)
    took = time.monotonic() - started
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps([outcome, took]))
"""


@pytest.mark.parametrize("call, message", [
    pytest.param("client.ping()", PING_ERROR, id="ping"),
    pytest.param("client.eval_sha('f' * 40, [], [])", EVAL_ERROR, id="eval_sha"),
])
def test_interval_timer_does_not_stretch_the_timeout(fake_redis, tmp_path, call, message):
    peer = fake_redis("silent")
    result = run_child(TICKING.format(port=peer.port, call=call), tmp_path, timeout=30)
    outcome, took = json.loads(child_output(result))
    # At most four attempts of about 200 ms each, plus 300 ms of back-off.
    assert took < 4, f"the call took {took:.1f} s under a 50 ms interval timer"
    assert outcome == message


INTERRUPTED = """
    import json, os, signal, socket, time, _velk_core

    class Stop(Exception):
        pass

    client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms={timeout_ms},
                                    log_file="v.log")
    if {shutdown}:
        # Stop the server and wait until it has closed every connection: from
        # now on every attempt is refused.
        with socket.create_connection(("127.0.0.1", {port})) as sock:
            sock.sendall(b"SHUTDOWN NOSAVE\\r\\n")
            while sock.recv(64):
                pass
    {arm}
    outcome = []
    try:
        try:
            client.ping()
            outcome.append("returned")
        except BaseException as exc:
            outcome.append(type(exc).__name__)
        time.sleep(0.5)  # a handler still pending runs here
    except BaseException as late:
        outcome.append("afterwards " + type(late).__name__)
    print(json.dumps(outcome))
"""

# Raises from a Python handler 100 ms into the call.
ALARM_RAISES = """
    def stop(signum, frame):
        raise Stop()
    signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
"""
# A real SIGINT from another process 100 ms into the call, as Ctrl-C would send.
SIGINT_SENT = """
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where a shell ignores SIGINT
    if os.fork() == 0:
        time.sleep(0.1)
        os.kill(os.getppid(), signal.SIGINT)
        os._exit(0)
"""


@pytest.mark.parametrize("peer_kind, timeout_ms, arm, raised", [
    pytest.param("stopped-server", 200, ALARM_RAISES, "Stop", id="handler-raises-refused"),
    pytest.param("silent", 500, SIGINT_SENT, "KeyboardInterrupt", id="sigint-no-reply"),
])
def test_signal_handler_exception_stops_the_retries(server_factory, fake_redis, tmp_path,
                                                    peer_kind, timeout_ms, arm, raised):
    port = server_factory().port if peer_kind == "stopped-server" else fake_redis("silent").port
    code = INTERRUPTED.format(port=port, timeout_ms=timeout_ms,
                              shutdown=peer_kind == "stopped-server",
                              arm=textwrap.indent(textwrap.dedent(arm), " " * 4).strip())
    outcome = json.loads(child_output(run_child(code, tmp_path)))
    logged = [message for _, message in records(tmp_path / "v.log")]
    tried = sum(message.startswith("Attempt ") for message in logged)
    assert outcome == [raised], f"the call ended with {outcome} after {tried} attempts"
    assert tried < 4


# ---- a reply trickling in -----------------------------------------------------------

# A 12-element array sent one byte per 100 ms: 5.3 s in all.
TRICKLE = "trickle:" + (b"*12\r\n" + b":1\r\n" * 12).hex()


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda c: c.ping(), PING_ERROR, id="ping"),
    pytest.param(lambda c: c.eval_sha("f" * 40, [], []), EVAL_ERROR, id="eval_sha"),
])
def test_timeout_bounds_the_whole_reply(fake_redis, log_file, call, message):
    peer = fake_redis(TRICKLE)
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=200,
                                    log_file=str(log_file))
    started = time.monotonic()
    try:
        outcome = call(client)
    except RuntimeError as exc:
        outcome = str(exc)
    took = time.monotonic() - started
    # At most four attempts of about 200 ms each, plus 300 ms of back-off.
    assert took < 4, f"the call took {took:.1f} s against a trickling reply (and gave {outcome!r})"
    assert outcome == message


# ---- the constructor's integers ------------------------------------------------------

# (keyword arguments, exception, a word its message must contain); a callable
# value is given the test server's port.
CONSTRUCTOR_REJECTS = [
    pytest.param({"port": 426857}, ValueError, "port", id="port-426857"),
    pytest.param({"port": 65536}, ValueError, "port", id="port-65536"),
    pytest.param({"port": -1}, ValueError, "port", id="port-negative"),
    pytest.param({"port": -(2**31)}, ValueError, "port", id="port-most-negative"),
    pytest.param({"timeout_ms": -1}, ValueError, "timeout_ms", id="timeout-minus-1"),
    pytest.param({"timeout_ms": -1000}, ValueError, "timeout_ms", id="timeout-minus-1000"),
    pytest.param({"timeout_ms": -(2**31)}, ValueError, "timeout_ms", id="timeout-most-negative"),
    pytest.param({"port": decimal.Decimal}, TypeError, "", id="port-Decimal"),
    pytest.param({"port": fractions.Fraction}, TypeError, "", id="port-Fraction"),
    pytest.param({"port": IntOnly}, TypeError, "", id="port-__int__-only"),
    pytest.param({"pool_size": decimal.Decimal(2)}, TypeError, "", id="pool-size-Decimal"),
    pytest.param({"pool_size": fractions.Fraction(2)}, TypeError, "", id="pool-size-Fraction"),
    pytest.param({"pool_size": IntOnly(2)}, TypeError, "", id="pool-size-__int__-only"),
    pytest.param({"timeout_ms": decimal.Decimal("500.5")}, TypeError, "", id="timeout-Decimal"),
    pytest.param({"timeout_ms": fractions.Fraction(1001, 2)}, TypeError, "", id="timeout-Fraction"),
    pytest.param({"timeout_ms": IntOnly(500)}, TypeError, "", id="timeout-__int__-only"),
]


@pytest.mark.parametrize("kwargs, error, word", CONSTRUCTOR_REJECTS)
def test_constructor_rejects_before_anything_happens(redis_server, r, log_file, kwargs, error, word):
    arguments = {"port": redis_server.port, "pool_size": 1, "log_file": str(log_file)}
    for name, value in kwargs.items():
        arguments[name] = value(redis_server.port) if isinstance(value, type) else value
    before = connection_ids(r)
    with pytest.raises(error) as caught:
        _velk_core.RedisClient(**arguments)
    assert word in str(caught.value)
    assert not log_file.exists(), "the log was set up before the arguments were checked"
    assert our_connections(r, before) == []


# ---- script arguments --------------------------------------------------------------

COUNT_AND_ECHO = "redis.call('INCR', 'ran') return tonumber(ARGV[1])"


@pytest.mark.parametrize("method", ["eval_sha", "eval_script"])
@pytest.mark.parametrize("value", [
    pytest.param(decimal.Decimal("5.7"), id="Decimal-fraction"),
    pytest.param(decimal.Decimal(5), id="Decimal-whole"),
    pytest.param(fractions.Fraction(11, 2), id="Fraction"),
    pytest.param(IntOnly(5), id="__int__-only"),
])
def test_script_argument_that_is_not_an_integer_is_type_error(make_client, r, log_file,
                                                               method, value):
    client = make_client(pool_size=1)
    digest = client.load_script(COUNT_AND_ECHO)
    call = {
        "eval_sha": lambda: client.eval_sha(digest, [], [1, value]),
        "eval_script": lambda: client.eval_script(digest, COUNT_AND_ECHO, [], [1, value]),
    }[method]
    with pytest.raises(TypeError):
        call()
    assert r.get("ran") is None, "the script ran"
    assert not any(m.startswith("eval_sha:") for _, m in records(log_file))


def test_script_argument_with_index_is_accepted(make_client, r):
    client = make_client(pool_size=1)
    digest = client.load_script(COUNT_AND_ECHO)
    assert client.eval_sha(digest, [], [Index(-42)]) == [-42]
    assert client.eval_script(digest, COUNT_AND_ECHO, [], [Index(9)]) == [9]
    assert r.get("ran") == b"2"


# ---- control characters in logged texts ------------------------------------------------

FORGED = "[2024-01-01 00:00:00.000] [velk] [error] forged"
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f]")


def assert_one_record_per_line(log_file):
    data = log_file.read_bytes()
    assert not CONTROL.search(data), f"a control character reached the log: {data!r}"
    logged = records(log_file)  # asserts every line is a record
    assert ("error", "forged") not in logged, "a forged record got into the log"
    return logged


@pytest.mark.parametrize("sha", [
    pytest.param("abc\n" + FORGED, id="newline-forges-a-record"),
    pytest.param("abc\r" + FORGED, id="carriage-return"),
    pytest.param("abc\x1b[2K\x00\x07def", id="escape-nul-bell"),
    pytest.param("abc\u2028" + FORGED, id="line-separator"),
])
def test_sha_cannot_forge_a_log_line(make_client, log_file, sha):
    client = make_client(pool_size=1)
    with pytest.raises(RuntimeError) as caught:
        client.eval_sha(sha, [], [])
    assert str(caught.value) == "NOSCRIPT"
    logged = assert_one_record_per_line(log_file)
    assert [m for _, m in logged if m.startswith("eval_sha: keys=0, args=0, sha=abc")], logged


@pytest.mark.parametrize("text", [
    pytest.param(b"ERR first line\n" + FORGED.encode() + b"\x1b[2K", id="line-feed"),
    pytest.param(b"ERR first\ttab\x1b[2K\x7f", id="tab-escape-delete"),
    # Unicode line breaks that str.splitlines() honours: NEL (a C1 control),
    # LINE SEPARATOR and PARAGRAPH SEPARATOR.
    pytest.param(b"ERR first\xc2\x85" + FORGED.encode(), id="next-line"),
    pytest.param(b"ERR first\xe2\x80\xa8" + FORGED.encode(), id="line-separator"),
    pytest.param(b"ERR first\xe2\x80\xa9" + FORGED.encode(), id="paragraph-separator"),
    # Not UTF-8 (a script error echoing a binary key): a stray byte, a cut
    # sequence, an encoded surrogate.
    pytest.param(b"ERR key user:\xff\xfe \xe2\x80 \xed\xa0\x80 caf\xc3\xa9", id="not-utf8"),
])
def test_server_error_text_cannot_forge_a_log_line(fake_redis, log_file, text):
    peer = fake_redis("reply:" + (b"-" + text + b"\r\n").hex())
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(RuntimeError) as caught:
        client.eval_sha("f" * 40, [], [])
    logged = assert_one_record_per_line(log_file)
    log_file.read_bytes().decode("utf-8")  # invalid bytes are written escaped
    if b"\n" in text and str(caught.value) == EVAL_ERROR:
        return  # hiredis 1.x refuses a line feed inside an error line as a protocol error
    # The caller gets the text unchanged, bytes that are not UTF-8 shown escaped.
    assert type(caught.value) is _velk_core.ScriptError
    assert str(caught.value) == "Lua error: " + text.decode("utf-8", "backslashreplace")
    assert any(level == "error" and "ERR first" in m or "ERR key" in m for level, m in logged), logged


def test_log_file_name_cannot_forge_a_log_line(redis_server, tmp_path):
    log_file = tmp_path / ("v.log\n" + FORGED.replace("/", "-"))
    client = _velk_core.RedisClient(port=redis_server.port, pool_size=1, log_file=str(log_file))
    assert client.ping() == "PONG"
    logged = assert_one_record_per_line(log_file)
    assert logged[0][1].startswith(f"Velk logging initialized. Writing to {tmp_path}/v.log")
