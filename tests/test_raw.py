"""raw=True: results as the server gives them, and arguments of any number or text type.

Results are compared together with the type of every part, so that 1 and
True, b"OK" and "OK", a list and a tuple are told apart.
"""

import hashlib
import json
from decimal import Decimal

import pytest

import _velk_core
from conftest import child_output, records, run_child

COUNT_RUNS = "redis.call('INCR', 'runs') "


def sha1(text: str) -> str:
    return hashlib.sha1(text.encode()).hexdigest()


def sha256_hex(key: str) -> str:
    return hashlib.sha256(key.encode()).hexdigest()


class Err:
    """An error element expected inside a raw result (a ScriptError in the list, not raised)."""

    def __init__(self, text: str) -> None:
        self.text = text


def typed(value):
    """The value with every part's type beside it."""
    if isinstance(value, Err):
        return ("ScriptError", value.text, True)
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value), getattr(value, "may_have_run", None))
    if type(value) is list:
        return ("list", [typed(part) for part in value])
    return (type(value).__name__, value)


def complaints(log_file):
    return [(level, message) for level, message in records(log_file) if level in ("warning", "error")]


@pytest.fixture(params=[False, True], ids=["holds-gil", "releases-gil"])
def client(make_client, request):
    return make_client(pool_size=2, release_gil=request.param)


def via_eval_sha(client, script, keys, args):
    return client.eval_sha(sha1(script), keys, args, raw=True)


def via_eval_script(client, script, keys, args):
    return client.eval_script(sha1(script), script, keys, args, raw=True)


ENTRY_POINTS = [
    pytest.param(via_eval_sha, id="eval_sha"),
    pytest.param(via_eval_script, id="eval_script"),
]


# ---- results -------------------------------------------------------------------

RESULTS = [
    pytest.param("return 5", 5, id="integer"),
    pytest.param("return 3.9", 3, id="lua-number-truncated-by-server"),
    pytest.param("return {}", [], id="empty-array"),
    pytest.param("return {1, {2, {3, 'x'}}, 'y'}", [1, [2, [3, b"x"]], b"y"], id="nested-arrays"),
    pytest.param("return false", None, id="false"),
    pytest.param("return nil", None, id="nil"),
    pytest.param("return {1, false, 2}", [1, None, 2], id="false-inside-array"),
    pytest.param("return true", 1, id="true"),
    pytest.param("return {true, false}", [1, None], id="booleans-inside-array"),
    pytest.param("return {ok='OK'}", "OK", id="status"),
    pytest.param("return {redis.status_reply('QUEUED'), 'QUEUED'}", ["QUEUED", b"QUEUED"],
                 id="status-and-bulk-inside-array"),
    pytest.param("return -2^63", -(2**63), id="most-negative-integer"),
    pytest.param("return {2^62, -2^63, 2^53 + 2}", [2**62, -(2**63), 2**53 + 2], id="large-integers"),
    pytest.param("return 'a\\0b\\255'", b"a\x00b\xff", id="bulk-with-nul-and-non-utf8"),
    pytest.param("return ''", b"", id="empty-bulk"),
    pytest.param("return {'42', 42, '-7'}", [b"42", 42, b"-7"], id="integer-as-text-stays-bytes"),
    pytest.param("return {1, redis.error_reply('ERR inner'), 3}", [1, Err("ERR inner"), 3],
                 id="error-element"),
    pytest.param("return {1, {2, {err='ERR deep'}}}", [1, [2, Err("ERR deep")]], id="nested-error-element"),
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("script, expected", RESULTS)
def test_raw_results(client, log_file, entry, script, expected):
    client.load_script(script)
    assert typed(entry(client, script, [], [])) == typed(expected)
    # A result of any type, an error element included, is a value: no
    # failure record, no retry.
    assert complaints(log_file) == []


# A top-level error is raised as without raw=True; only elements are values.
@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("script, raised, message, may_have_run", [
    pytest.param(COUNT_RUNS + "return redis.error_reply('ERR top')", "ScriptError", "Lua error: ERR top", True,
                 id="error-reply"),
    pytest.param(COUNT_RUNS + "return redis.error_reply('BUSY pretend')", "ScriptError", "Lua error: BUSY pretend",
                 False, id="error-reply-with-a-nothing-ran-code"),
])
def test_raw_top_level_error_is_raised(client, entry, script, raised, message, may_have_run):
    client.load_script(script)
    with pytest.raises(_velk_core.VelkError) as caught:
        entry(client, script, [], [])
    assert type(caught.value) is getattr(_velk_core, raised)
    assert (str(caught.value), caught.value.may_have_run) == (message, may_have_run)


def test_raw_unknown_digest_is_noscript(client):
    with pytest.raises(_velk_core.NoScriptError, match="^NOSCRIPT$") as caught:
        client.eval_sha("0" * 40, [], [], raw=True)
    assert caught.value.may_have_run is False


# Integers the server's Lua cannot return exactly, from a stand-in.
@pytest.mark.parametrize("reply, expected", [
    pytest.param(b":9223372036854775807\r\n", 2**63 - 1, id="int64-max"),
    pytest.param(b"*3\r\n:9223372036854775807\r\n:-9223372036854775808\r\n$-1\r\n", [2**63 - 1, -(2**63), None],
                 id="int64-bounds-inside-array"),
])
def test_raw_integers_are_exact_to_64_bits(fake_redis, log_file, reply, expected):
    peer = fake_redis("reply:" + reply.hex())
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    assert typed(client.eval_sha("0" * 40, [], [], raw=True)) == typed(expected)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("tail", ["return nil", "return false"])
def test_raw_none_result_is_neither_a_failure_nor_retried(client, r, log_file, entry, tail):
    script = COUNT_RUNS + tail
    client.load_script(script)
    assert entry(client, script, [], []) is None
    assert r.get("runs") == b"1"
    assert complaints(log_file) == []


def test_default_mode_is_unchanged_beside_raw(client, r):
    nil = client.load_script("return nil")
    assert client.eval_sha(nil, [], [], raw=True) is None
    with pytest.raises(_velk_core.UnexpectedReply, match="^Unexpected reply type$"):
        client.eval_sha(nil, [], [])
    mixed = client.load_script("return {1, '2', {3}}")
    assert typed(client.eval_sha(mixed, [], [], raw=True)) == typed([1, b"2", [3]])
    assert client.eval_sha(mixed, [], []) == [1, 2, 0]
    assert client.eval_sha(client.load_script("return 5"), [], []) == [5]


def test_eval_script_raw_reloads_after_script_flush_with_hashed_keys(client, r, log_file):
    script = "return {ARGV[1], tonumber(ARGV[1]), KEYS}"
    digest = client.load_script(script)
    r.script_flush()
    result = client.eval_script(digest, script, ["alice"], ["7"], key_prefix="rl:", raw=True)
    assert typed(result) == typed([b"7", 7, [b"rl:" + sha256_hex("alice").encode()]])
    assert ("warning", "NOSCRIPT received, re-loading script...") in records(log_file)
    assert r.script_exists(digest) == [True]


# ---- arguments -----------------------------------------------------------------

ECHO_ARGV = "return ARGV"

ARGUMENTS = [
    pytest.param(0, b"0", id="zero"),
    pytest.param(-1, b"-1", id="minus-one"),
    pytest.param(-(2**63), b"-9223372036854775808", id="int64-min"),
    pytest.param(2**63 - 1, b"9223372036854775807", id="int64-max"),
    *[pytest.param(x, repr(x).encode(), id=f"float-{x!r}")
      for x in (0.1, 1e16, -0.0, 1.0, 5e-324, 1.7976931348623157e308, -2.5)],
    pytest.param("h\u00e9 \u20ac", "h\u00e9 \u20ac".encode(), id="non-ascii-str"),
    pytest.param("", b"", id="empty-str"),
    pytest.param(b"a\x00b\xff", b"a\x00b\xff", id="bytes-with-nul"),
    pytest.param(bytearray(b"ba\x00"), b"ba\x00", id="bytearray"),
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("arg, sent", ARGUMENTS)
def test_raw_arguments_reach_the_server_byte_for_byte(client, entry, arg, sent):
    client.load_script(ECHO_ARGV)
    # Neighbours of other types make sure each argument is converted on its own.
    assert entry(client, ECHO_ARGV, [], [7, arg, b"end"]) == [b"7", sent, b"end"]


def evalsha_calls(r) -> int:
    return r.info("commandstats").get("cmdstat_evalsha", {"calls": 0})["calls"]


SCRIPT = COUNT_RUNS + "return 1"
# Each call puts a good argument first: none is sent when a later one is bad.
REFUSED = [
    *[pytest.param(lambda c, bad=bad: c.eval_sha(sha1(SCRIPT), [], [1, bad], raw=True), ValueError, id=name)
      for name, bad in [("nan", float("nan")), ("inf", float("inf")), ("minus-inf", float("-inf"))]],
    pytest.param(lambda c: c.eval_script(sha1(SCRIPT), SCRIPT, [], [1, float("nan")], raw=True), ValueError,
                 id="eval_script-nan"),
    *[pytest.param(lambda c, bad=bad: c.eval_sha(sha1(SCRIPT), [], [1, bad], raw=True), TypeError, id=name)
      for name, bad in [("none", None), ("list", [1]), ("dict", {}), ("decimal", Decimal("1.5")),
                        ("object", object()), ("above-int64", 2**63), ("below-int64", -(2**63) - 1)]],
    pytest.param(lambda c: c.eval_script(sha1(SCRIPT), SCRIPT, [], [1, None], raw=True), TypeError,
                 id="eval_script-none"),
    # Without raw=True, arguments are integers only, as before.
    *[pytest.param(lambda c, bad=bad: c.eval_sha(sha1(SCRIPT), [], [1, bad]), TypeError, id=f"default-{name}")
      for name, bad in [("float", 1.5), ("str", "1"), ("bytes", b"1")]],
    # raw is keyword-only.
    pytest.param(lambda c: c.eval_sha(sha1(SCRIPT), [], [1], True), TypeError, id="eval_sha-raw-positional"),
    pytest.param(lambda c: c.eval_script(sha1(SCRIPT), SCRIPT, [], [1], "", True), TypeError,
                 id="eval_script-raw-positional"),
]


@pytest.mark.parametrize("call, raised", REFUSED)
def test_refused_arguments_raise_before_anything_is_sent(client, r, call, raised):
    client.load_script(SCRIPT)
    before = evalsha_calls(r)
    with pytest.raises(raised):
        call(client)
    assert evalsha_calls(r) == before
    assert r.get("runs") is None
    # The client goes on.
    assert client.eval_sha(sha1(SCRIPT), [], [1.5], raw=True) == 1


# ---- lists changed while the call converts them ------------------------------------

# An argument's __index__ is Python code: it may change the argument and key
# lists while the call is converting them. Each child makes one call in each
# mode with keys and args whose second argument changes the lists (once, on
# its first __index__), and prints what the server received, or the error's
# class. The call must send the lists as they were read (keys before any
# argument; each argument as the list holds it when its turn comes, as a
# Python loop over the list would see it); without raw=True, a list that holds
# a bytearray raises a clean TypeError instead. A crash ends the child. Large
# lists make their storage move when they shrink or grow.
CHANGED_LISTS = """
    import asyncio, json, _velk_core

    PORT, CLIENT, ENTRY, ARGS, CHANGE = {port}, {client!r}, {entry!r}, {args!r}, {change!r}
    # Every key, then every argument, after the number of keys.
    SCRIPT = ("local out = {{#KEYS}} for _, v in ipairs(KEYS) do out[#out + 1] = v end "
              "for _, v in ipairs(ARGV) do out[#out + 1] = v end return out")

    class Changes:
        def __init__(self, value, keys, args):
            self.value, self.keys, self.args, self.changed = value, keys, args, False

        def __index__(self):
            if not self.changed:
                self.changed = True
                exec(CHANGE, {{"keys": self.keys, "args": self.args}})
            return self.value

    def lists():
        keys = [str(1000 + i) for i in range(40)]
        args = eval(ARGS)
        args[1] = Changes(args[1], keys, args)
        return keys, args

    def call(client, sha, raw):
        keys, args = lists()
        if ENTRY == "eval_sha":
            return client.eval_sha(sha, keys, args, raw=raw)
        return client.eval_script(sha, SCRIPT, keys, args, raw=raw)

    def text(value):
        return value.decode("latin-1") if isinstance(value, bytes) else str(value)

    def outcome(result):
        return {{"keys": result[0], "sent": [text(v) for v in result[1:]]}}

    def blocking():
        client = _velk_core.RedisClient(port=PORT, pool_size=1, log_file="v.log")
        sha = client.load_script(SCRIPT)
        seen = {{}}
        for raw in (False, True):
            try:
                seen[raw] = outcome(call(client, sha, raw))
            except (TypeError, ValueError) as error:
                seen[raw] = type(error).__name__
        return seen

    async def asynchronous():
        async with _velk_core.AsyncRedisClient(port=PORT, pool_size=1, log_file="v.log") as client:
            sha = await client.load_script(SCRIPT)
            seen = {{}}
            for raw in (False, True):
                try:
                    seen[raw] = outcome(await call(client, sha, raw))
                except (TypeError, ValueError) as error:
                    seen[raw] = type(error).__name__
            return seen

    seen = blocking() if CLIENT == "blocking" else asyncio.run(asynchronous())
    print(json.dumps([seen[False], seen[True]]))
"""

KEYS_SENT = [str(1000 + i) for i in range(40)]
# Beyond the interpreter's shared small ints: each is an object the list alone holds.
BASE = 10**6
INTS = f"list(range({BASE}, {BASE + 40}))"
AS_READ = [str(n) for n in range(BASE, BASE + 40)]


def numbers(start: int, stop: int) -> list[str]:
    return [str(n) for n in range(BASE + start, BASE + stop)]


# (the args, as an expression; what the second argument's __index__ does; the
# args the server must receive: in both modes, or raw only with a TypeError
# in the default mode)
CHANGES = [
    pytest.param(INTS, "args.clear(); keys.clear()", AS_READ[:2], id="cleared"),
    pytest.param(INTS, "del args[3:]; del keys[1:]", AS_READ[:3], id="shrunk"),
    pytest.param(INTS, f"args.extend(range({BASE + 200}, {BASE + 600})); keys.extend(['x'] * 100)",
                 AS_READ + numbers(200, 600), id="extended"),
    pytest.param(INTS, f"args[:] = range({BASE + 300}, {BASE + 1300}); keys[:] = ['y'] * 400",
                 AS_READ[:2] + numbers(302, 1300), id="items-replaced"),
    # A bytearray read before the change keeps the bytes it had then; one read
    # after it has the bytes it has by then.
    pytest.param(f"[bytearray(b'a' * 64), {BASE + 1}, bytearray(b'b' * 64)] + list(range({BASE + 3}, {BASE + 40}))",
                 f"args[0].clear(); args[2][:] = b'c' * 100000; args.extend(range({BASE + 200}, {BASE + 300}))",
                 ["a" * 64, AS_READ[1], "c" * 100000] + AS_READ[3:] + numbers(200, 300),
                 id="bytearrays-resized"),
]


@pytest.mark.parametrize("client", ["blocking", "asyncio"])
@pytest.mark.parametrize("entry", ["eval_sha", "eval_script"])
@pytest.mark.parametrize("args, change, sent", CHANGES)
def test_lists_changed_during_conversion_are_sent_as_read(redis_server, tmp_path, client, entry, args, change,
                                                          sent):
    code = CHANGED_LISTS.format(port=redis_server.port, client=client, entry=entry, args=args, change=change)
    default, raw = json.loads(child_output(run_child(code, tmp_path)))
    keys = KEYS_SENT if entry == "eval_sha" else [sha256_hex(key) for key in KEYS_SENT]
    assert raw == {"keys": len(keys), "sent": keys + sent}
    if all(value.isdigit() for value in sent):
        # Without raw=True, the same arguments (the server's texts come back as
        # integers; the keys, the same as with raw=True, are counted).
        assert default["keys"] == len(keys)
        assert default["sent"][len(keys):] == sent
    else:
        assert default == "TypeError"  # not every argument is an integer
