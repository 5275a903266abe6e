"""load_script, eval_sha and eval_script against the real server."""

import hashlib

import pytest

from conftest import records


def sha1(text) -> str:
    data = text.encode() if isinstance(text, str) else bytes(text)
    return hashlib.sha1(data).hexdigest()


def sha256_hex(key) -> str:
    data = key.encode() if isinstance(key, str) else bytes(key)
    return hashlib.sha256(data).hexdigest()


def attempts(message):
    """The retry policy's records for a command that failed every time with `message`."""
    return [
        *[("warning", f"Attempt {n}/3 failed: {message}. Retrying in {50 * n}ms...")
          for n in range(1, 5)],
        ("error", f"All 3 attempts failed. Final error: {message}"),
    ]


# Records what the server received: KEYS and ARGV land in two lists, byte for byte.
ECHO = """
redis.call('DEL', 'seen:keys', 'seen:args')
for _, k in ipairs(KEYS) do redis.call('RPUSH', 'seen:keys', k) end
for _, a in ipairs(ARGV) do redis.call('RPUSH', 'seen:args', a) end
return {#KEYS, #ARGV}
"""


@pytest.fixture
def client(make_client):
    return make_client(pool_size=2)


def seen(r):
    return r.lrange("seen:keys", 0, -1), r.lrange("seen:args", 0, -1)


# ---- load_script ------------------------------------------------------------

@pytest.mark.parametrize("script", [
    pytest.param("return 1", id="str"),
    pytest.param(b"return 1", id="bytes"),
    pytest.param(bytearray(b"return 1"), id="bytearray"),
    pytest.param("", id="empty"),
    pytest.param("return 'h\u00e9llo'", id="non-ascii"),
    pytest.param(b"return 7 -- \x00 after a NUL byte", id="nul-byte"),
])
def test_load_script_returns_sha1_of_every_byte(client, r, log_file, script):
    digest = client.load_script(script)
    assert digest == sha1(script)
    assert r.script_exists(digest) == [True]
    assert client.load_script(script) == digest
    length = len(script.encode() if isinstance(script, str) else script)
    assert records(log_file)[1:3] == [
        ("debug", f"load_script: content_len={length}"),
        ("debug", f"load_script: Cached successfully. SHA={digest}"),
    ]


def test_load_script_takes_a_status_reply_as_the_digest(fake_redis, log_file):
    import _velk_core

    peer = fake_redis("reply:" + b"+abc\r\n".hex())
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    assert client.load_script("return 1") == "abc"


@pytest.mark.parametrize("reply", [
    pytest.param(b":1\r\n", id="integer"),
    pytest.param(b"$-1\r\n", id="nil"),
    pytest.param(b"*1\r\n$3\r\nabc\r\n", id="array"),
])
def test_load_script_rejects_other_reply_types(fake_redis, log_file, reply):
    import _velk_core

    peer = fake_redis("reply:" + reply.hex())
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    message = "Unexpected reply type from SCRIPT LOAD"
    with pytest.raises(RuntimeError) as caught:
        client.load_script("return 1")
    assert str(caught.value) == message
    assert records(log_file)[1:] == [("debug", "load_script: content_len=8"), *attempts(message)]


def test_script_with_nul_byte_is_stored_whole(client):
    script = b"return 7 -- \x00 after a NUL byte"
    assert client.eval_sha(client.load_script(script), [], []) == [7]


def test_uncompilable_script_fails_after_four_attempts(client, log_file):
    with pytest.raises(RuntimeError) as caught:
        client.load_script("return (")
    message = str(caught.value)
    assert message.startswith("SCRIPT LOAD error: ERR ")
    assert records(log_file)[1:] == [("debug", "load_script: content_len=8"), *attempts(message)]


@pytest.mark.parametrize("call", [
    pytest.param(lambda c: c.load_script(arg0="return 1"), id="load_script-keyword"),
    pytest.param(lambda c: c.load_script(None), id="load_script-none"),
    pytest.param(lambda c: c.eval_sha("x", [], [], 1), id="eval_sha-extra"),
    pytest.param(lambda c: c.eval_sha(arg0="x", arg1=[], arg2=[]), id="eval_sha-keywords"),
    pytest.param(lambda c: c.eval_sha("x", "key", []), id="keys-as-one-str"),
    pytest.param(lambda c: c.eval_sha("x", b"key", []), id="keys-as-one-bytes"),
    pytest.param(lambda c: c.eval_sha("x", [1], []), id="int-key"),
    pytest.param(lambda c: c.eval_sha("x", [], [1.0]), id="float-arg"),
    pytest.param(lambda c: c.eval_sha("x", [], [2**63]), id="arg-above-int64"),
    pytest.param(lambda c: c.eval_sha("x", [], [-(2**63) - 1]), id="arg-below-int64"),
    pytest.param(lambda c: c.eval_sha("x", [], (a for a in [1, "2"])), id="generator-bad-element"),
    pytest.param(lambda c: c.eval_script("x", "y", [], [], key_prefix=None), id="prefix-none"),
    pytest.param(lambda c: c.eval_script("x", "y", []), id="missing-args"),
])
def test_wrong_arguments_raise_type_error_before_any_command(client, log_file, call):
    with pytest.raises(TypeError):
        call(client)
    assert len(records(log_file)) == 1  # only the set-up record: the engine never ran


# ---- eval_sha: what the server receives ---------------------------------------

ARGUMENT_CASES = [
    pytest.param([], [], [], [], id="nothing"),
    pytest.param(["a", "b"], [-1, 0, 2**63 - 1], [b"a", b"b"],
                 [b"-1", b"0", b"9223372036854775807"], id="two-keys-edge-ints"),
    pytest.param([], [-(2**63)], [], [b"-9223372036854775808"], id="most-negative"),
    pytest.param(["with space", b"nul\x00byte", b"\xff\xfe", "h\u00e9", ""], [],
                 [b"with space", b"nul\x00byte", b"\xff\xfe", "h\u00e9".encode(), b""], [],
                 id="odd-keys"),
    pytest.param(("t1", bytearray(b"t2")), (7, True), [b"t1", b"t2"], [b"7", b"1"], id="tuple"),
    pytest.param((k for k in ["g"]), (a for a in [5]), [b"g"], [b"5"], id="generators"),
]


@pytest.mark.parametrize("keys, args, want_keys, want_args", ARGUMENT_CASES)
def test_eval_sha_sends_keys_and_args_exactly(client, r, keys, args, want_keys, want_args):
    digest = client.load_script(ECHO)
    assert client.eval_sha(digest, keys, args) == [len(want_keys), len(want_args)]
    assert seen(r) == (want_keys, want_args)


def test_eval_sha_accepts_sets_and_dict_views(client, r):
    digest = client.load_script(ECHO)
    assert client.eval_sha(digest, {"only"}, {"k": 3}.values()) == [1, 1]
    assert seen(r) == ([b"only"], [b"3"])


# ---- eval_sha: reply interpretation ------------------------------------------

REPLY_CASES = [
    pytest.param("return 5", [5], id="integer"),
    pytest.param("return -9007199254740993", [-9007199254740992], id="lua-number-is-a-double"),
    pytest.param("return 3.9", [3], id="float-truncated-by-server"),
    pytest.param("return {}", [], id="empty-array"),
    pytest.param("return {1, '2', 'x', '  7z', '9223372036854775808', false}", [1, 2, 0, 7, 0, 0],
                 id="mixed-elements"),
    pytest.param("return {'-12', '+3', '0x1A', '3.9', ' \\t\\n5', '', '-', '+-1'}",
                 [-12, 3, 0, 3, 5, 0, 0, 0], id="strtoll-reading"),
    pytest.param("return {'\\v5', '\\f-6', '\\r+7', ' \\t\\n\\v\\f\\r8'}", [5, -6, 7, 8],
                 id="every-blank-skipped"),
    pytest.param("return {'9223372036854775807', '-9223372036854775808', '-9223372036854775809'}",
                 [2**63 - 1, -(2**63), 0], id="int64-bounds"),
    pytest.param("return {1, {2, 3}, 4}", [1, 0, 4], id="nested-array-is-zero"),
    pytest.param("return {redis.status_reply('OK'), redis.error_reply('E'), 9}", [0, 0, 9],
                 id="status-and-error-elements"),
    pytest.param("return {'12\\0' .. '34'}", [12], id="nul-inside-bulk-element"),
]


@pytest.mark.parametrize("script, expected", REPLY_CASES)
def test_eval_sha_reply_to_integers(client, log_file, script, expected):
    digest = client.load_script(script)
    assert client.eval_sha(digest, [], []) == expected
    assert ("debug", f"eval_sha: keys=0, args=0, sha={digest}") in records(log_file)


def not_retried(message):
    """The one record of a script call that failed after the server may have run it."""
    return [("error", f"Not retried, the server may have run the script: {message}")]


# Each script counts its runs before it fails: a script runs at most once per call.
FAILURE_CASES = [
    pytest.param("return nil", "Unexpected reply type", id="nil"),
    pytest.param("return 'abc'", "Unexpected reply type", id="bulk-string"),
    pytest.param("return redis.status_reply('OK')", "Unexpected reply type", id="status"),
    pytest.param("return redis.error_reply('x NOSCRIPT y')", "NOSCRIPT", id="noscript-inside"),
    pytest.param("return redis.error_reply('noscript lower case')", "Lua error: noscript lower case",
                 id="noscript-is-case-sensitive"),
    pytest.param("return redis.error_reply('{} braces')", "Lua error: {} braces", id="braces-kept"),
    pytest.param("error('boom')", None, id="lua-runtime-error"),
]


@pytest.mark.parametrize("script, message", FAILURE_CASES)
def test_eval_sha_failures_after_the_script_ran_are_not_retried(client, r, log_file, script, message):
    digest = client.load_script("redis.call('INCR', 'runs') " + script)
    with pytest.raises(RuntimeError) as caught:
        client.eval_sha(digest, ["k"], [1, 2])
    if message is None:
        message = str(caught.value)
        assert message.startswith("Lua error: ") and "boom" in message
    assert str(caught.value) == message
    assert r.get("runs") == b"1"
    assert records(log_file)[3:] == [
        ("debug", f"eval_sha: keys=1, args=2, sha={digest}"),
        *not_retried(message),
    ]
    assert client.eval_sha(client.load_script("return 7"), [], []) == [7]  # the client goes on


def test_unknown_digest_is_noscript(client, log_file):
    with pytest.raises(RuntimeError, match=r"^NOSCRIPT$"):
        client.eval_sha("0" * 40, [], [])
    assert records(log_file)[1:] == [
        ("debug", f"eval_sha: keys=0, args=0, sha={'0' * 40}"),
        *attempts("NOSCRIPT"),
    ]


def test_non_utf8_result_text_raises_unicode_decode_error(fake_redis, log_file):
    import _velk_core

    server = fake_redis("non-utf8-status")
    client = _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file))
    with pytest.raises(UnicodeDecodeError):
        client.ping()


# ---- eval_script ---------------------------------------------------------------

HASH_CASES = [
    pytest.param([], "", [], id="no-keys"),
    pytest.param(["user:1"], "", [sha256_hex("user:1")], id="no-prefix"),
    pytest.param(["user:1", "user:1"], "rl:", ["rl:" + sha256_hex("user:1")] * 2, id="duplicates"),
    pytest.param(["h\u00e9", b"\x00\xff", ""], b"p\x00x",
                 ["p\x00x" + sha256_hex("h\u00e9"), "p\x00x" + sha256_hex(b"\x00\xff"),
                  "p\x00x" + sha256_hex(b"")], id="bytes-and-empty"),
]


@pytest.mark.parametrize("keys, prefix, expected", HASH_CASES)
def test_eval_script_sends_hashed_keys(client, r, log_file, keys, prefix, expected):
    digest = client.load_script(ECHO)
    result = client.eval_script(digest, ECHO, keys, [42], key_prefix=prefix)
    assert result == [len(expected), 1]
    assert seen(r) == ([k.encode() for k in expected], [b"42"])
    # The debug record counts the hashed keys; nothing is reloaded.
    assert records(log_file)[3:] == [("debug", f"eval_sha: keys={len(keys)}, args=1, sha={digest}")]


def test_eval_script_known_script_never_reads_content(client, r, log_file):
    digest = client.load_script("return 11")
    # Content that is not the script is ignored while the server holds it.
    assert client.eval_script(digest, "return (", ["k"], []) == [11]
    assert client.eval_script(script_sha=digest, script_content="", keys=[], args=[]) == [11]
    levels = [level for level, _ in records(log_file)]
    assert "warning" not in levels


def test_eval_script_reloads_a_lost_script(client, r, log_file):
    script = "return {tonumber(ARGV[1]) * 2, #KEYS}"
    digest = sha1(script)
    assert client.eval_script(digest, script, ["a", "b"], [21]) == [42, 2]
    assert r.script_exists(digest) == [True]
    expected_eval = ("debug", f"eval_sha: keys=2, args=1, sha={digest}")
    assert records(log_file)[1:] == [
        expected_eval,
        *attempts("NOSCRIPT"),
        ("warning", "NOSCRIPT received, re-loading script..."),
        ("debug", f"load_script: content_len={len(script)}"),
        ("debug", f"load_script: Cached successfully. SHA={digest}"),
        expected_eval,
    ]


def test_eval_script_after_script_flush(client, r):
    script = "return 5"
    digest = client.load_script(script)
    assert client.eval_script(digest, script, [], []) == [5]
    r.script_flush()
    assert client.eval_script(digest, script, [], []) == [5]


def test_eval_script_with_wrong_content_fails_with_noscript(client, log_file):
    digest = sha1("return 1")
    with pytest.raises(RuntimeError, match=r"^NOSCRIPT$"):
        client.eval_script(digest, "return 2", [], [])
    tail = records(log_file)[-(1 + len(attempts("NOSCRIPT"))):]
    assert tail == [("debug", f"eval_sha: keys=0, args=0, sha={digest}"), *attempts("NOSCRIPT")]


def test_eval_script_with_uncompilable_content_stops_at_load(client, log_file):
    digest = sha1("return 1")
    with pytest.raises(RuntimeError) as caught:
        client.eval_script(digest, "return (", [], [])
    message = str(caught.value)
    assert message.startswith("SCRIPT LOAD error: ")
    logged = records(log_file)[1:]
    assert logged[-6:] == [("debug", "load_script: content_len=8"), *attempts(message)]
    eval_records = [m for level, m in logged if m.startswith("eval_sha:")]
    assert len(eval_records) == 1  # no second EVALSHA


def test_eval_script_lua_error_is_not_reloaded(client, log_file):
    script = "error('boom')"
    digest = client.load_script(script)
    with pytest.raises(RuntimeError, match=r"^Lua error: .*boom"):
        client.eval_script(digest, script, [], [])
    messages = [m for _, m in records(log_file)]
    assert "NOSCRIPT received, re-loading script..." not in messages
    assert not any(m.startswith("load_script: content_len") for m in messages[3:])


def test_error_reply_naming_noscript_is_not_run_again(client, r, log_file):
    # The script itself ran and returned an error that mentions NOSCRIPT: the
    # message is NOSCRIPT, but nothing is reloaded or run a second time.
    script = "redis.call('INCR', 'runs') return redis.error_reply('custom NOSCRIPT text')"
    digest = client.load_script(script)
    with pytest.raises(RuntimeError, match=r"^NOSCRIPT$"):
        client.eval_script(digest, script, [], [])
    messages = [m for _, m in records(log_file)]
    assert "NOSCRIPT received, re-loading script..." not in messages
    assert messages.count(f"eval_sha: keys=0, args=0, sha={digest}") == 1
    assert r.get("runs") == b"1"
