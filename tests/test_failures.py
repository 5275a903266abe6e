"""Failures raise VelkError subclasses that say whether the script may have run.

Every failure below is provoked for real (a real server, a listener that never
answers, a server shut down under the client) and must come out as one exact
class, with its message unchanged and `may_have_run` telling the caller
whether sending the call again could run the script twice.
"""

import builtins
import re

import pytest

import _velk_core
from conftest import free_port

EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"
PING_ERROR = "Redis command failed (Network error?)"
CONNECT_FAILED = "Redis Connection Failed: "
UNKNOWN_SHA = "0" * 40


@pytest.mark.parametrize("name, base", [
    ("VelkError", "RuntimeError"),
    ("ConnectError", "VelkError"),
    ("NetworkError", "VelkError"),
    ("ScriptError", "VelkError"),
    ("UnexpectedReply", "VelkError"),
    ("ClientClosed", "VelkError"),
    ("ClusterError", "VelkError"),
    ("NoScriptError", "ScriptError"),
])
def test_exception_classes_and_their_direct_bases(name, base):
    cls = getattr(_velk_core, name)
    parent = getattr(_velk_core, base, None) or getattr(builtins, base)
    assert cls.__bases__ == (parent,)
    # Anything raised without a verdict of its own says nothing ran.
    assert cls.may_have_run is False


# ---- one failure each, provoked for real ---------------------------------------------
# Each scenario takes pytest's `request` (for the fixtures it needs) and
# returns (call, check): `call` raises the failure, `check` (or None) looks at
# what the server holds afterwards.

def unknown_digest(request):
    client = request.getfixturevalue("make_client")(pool_size=1)
    return lambda: client.eval_sha(UNKNOWN_SHA, [], []), None


def eval_script_content_that_is_not_the_script(request):
    client = request.getfixturevalue("make_client")(pool_size=1)
    # Reloading stores "return 2", whose digest is not the one asked for.
    return lambda: client.eval_script(UNKNOWN_SHA, "return 2", [], []), None


def wrote_then(tail):
    """A script that writes its key, then fails with `tail`: the write stays."""
    def scenario(request):
        client = request.getfixturevalue("make_client")(pool_size=1)
        r = request.getfixturevalue("r")
        digest = client.load_script("redis.call('SET', KEYS[1], '1') " + tail)

        def check():
            assert r.get("written") == b"1"
        return lambda: client.eval_sha(digest, ["written"], []), check
    return scenario


def returns(script):
    def scenario(request):
        client = request.getfixturevalue("make_client")(pool_size=1)
        digest = client.load_script(script)
        return lambda: client.eval_sha(digest, [], []), None
    return scenario


def silent_peer(call):
    """A listener that accepts and reads, and never answers."""
    def scenario(request):
        peer = request.getfixturevalue("fake_redis")("silent")
        client = _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=200,
                                        log_file=str(request.getfixturevalue("log_file")))
        return lambda: call(client), None
    return scenario


def server_shut_down_after_connect(request):
    server = request.getfixturevalue("server_factory")()
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=200,
                                    log_file=str(request.getfixturevalue("log_file")))
    assert client.ping() == "PONG"
    server.stop()
    return lambda: client.eval_sha(UNKNOWN_SHA, ["k"], [1]), None


def closed_client(request):
    client = request.getfixturevalue("make_client")(pool_size=1)
    client.close()
    return lambda: client.eval_sha(UNKNOWN_SHA, [], []), None


def construct(**kwargs):
    def scenario(request):
        options = dict(kwargs, log_file=str(request.getfixturevalue("log_file")))
        if options.get("port") == "shared":
            options["port"] = request.getfixturevalue("redis_server").port
        elif options.get("port") == "nothing-listens":
            options["port"] = free_port()
        elif "password" in options:
            options["port"] = request.getfixturevalue("server_factory")("--requirepass", "the-Pa55").port
        return lambda: _velk_core.RedisClient(**options), None
    return scenario


def script_that_does_not_compile(request):
    client = request.getfixturevalue("make_client")(pool_size=1)
    return lambda: client.load_script("return ("), None


def write_on_a_replica(request):
    # A replica refuses the script's first write: the script stopped there, so
    # nothing of it took effect. Its master need not exist for that.
    server = request.getfixturevalue("server_factory")("--replicaof", "127.0.0.1", str(free_port()))
    client = _velk_core.RedisClient(port=server.port, pool_size=1,
                                    log_file=str(request.getfixturevalue("log_file")))
    digest = client.load_script("redis.call('SET', KEYS[1], '1') return 1")

    def check():
        with server.client() as r:
            assert r.get("replica-key") is None
    return lambda: client.eval_sha(digest, ["replica-key"], []), check


def write_without_good_replicas(request):
    # A master that wants a replica it does not have (as an old master after
    # a failover) refuses the script's first write: nothing of it took effect.
    server = request.getfixturevalue("server_factory")("--min-replicas-to-write", "1")
    client = _velk_core.RedisClient(port=server.port, pool_size=1,
                                    log_file=str(request.getfixturevalue("log_file")))
    digest = client.load_script("redis.call('SET', KEYS[1], '1') return 1")

    def check():
        with server.client() as r:
            assert r.get("lonely-key") is None
    return lambda: client.eval_sha(digest, ["lonely-key"], []), check


FAILURES = [
    pytest.param(unknown_digest, "NoScriptError", "NOSCRIPT", False, id="noscript"),
    pytest.param(eval_script_content_that_is_not_the_script, "NoScriptError", "NOSCRIPT", False,
                 id="eval_script-reload-of-other-content"),
    pytest.param(wrote_then("return redis.error_reply('ERR boom')"), "ScriptError", "Lua error: ERR boom",
                 True, id="wrote-then-error-reply"),
    pytest.param(wrote_then("error('boom')"), "ScriptError", re.compile(r"Lua error: .*boom.*"), True,
                 id="wrote-then-runtime-error"),
    # The script ran and returned an error that merely mentions NOSCRIPT: the
    # message stays NOSCRIPT, but it is no NoScriptError (a caller reloading
    # and retrying on one would run the script twice).
    pytest.param(wrote_then("return redis.error_reply('ERR custom NOSCRIPT text')"),
                 "ScriptError", "NOSCRIPT", True, id="script-error-naming-noscript"),
    pytest.param(returns("return nil"), "UnexpectedReply", "Unexpected reply type", True, id="nil-result"),
    pytest.param(returns("return redis.status_reply('OK')"), "UnexpectedReply", "Unexpected reply type", True,
                 id="status-result"),
    pytest.param(returns("return 'text'"), "UnexpectedReply", "Unexpected reply type", True,
                 id="bulk-string-result"),
    pytest.param(silent_peer(lambda c: c.eval_sha(UNKNOWN_SHA, ["k"], [1])), "NetworkError", EVAL_ERROR, True,
                 id="reply-never-came"),
    pytest.param(server_shut_down_after_connect, "NetworkError", EVAL_ERROR, False, id="server-shut-down"),
    pytest.param(closed_client, "ClientClosed", "Client is shutting down", False, id="closed-client"),
    pytest.param(construct(port="nothing-listens"), "ConnectError", re.compile(CONNECT_FAILED + ".+"), False,
                 id="connect-refused"),
    pytest.param(construct(password="not-the-Pa55"), "ConnectError",
                 re.compile(CONNECT_FAILED + "WRONGPASS .*"), False, id="wrong-password"),
    pytest.param(construct(port="shared", db=16), "ConnectError", CONNECT_FAILED + "ERR DB index is out of range",
                 False, id="db-out-of-range"),
    pytest.param(construct(port="nothing-listens", cluster=True), "ConnectError",
                 re.compile(CONNECT_FAILED + ".+"), False, id="cluster-seed-refused"),
    pytest.param(construct(port="shared", cluster=True), "ConnectError",
                 "CLUSTER SLOTS error: ERR This instance has cluster support disabled", False,
                 id="cluster-seed-without-cluster-support"),
    pytest.param(silent_peer(lambda c: c.ping()), "NetworkError", PING_ERROR, False, id="ping-never-answered"),
    pytest.param(silent_peer(lambda c: c.load_script("return 1")), "NetworkError",
                 "Redis SCRIPT LOAD command failed (Network error?)", False, id="load_script-never-answered"),
    pytest.param(script_that_does_not_compile, "ScriptError", re.compile(r"SCRIPT LOAD error: ERR .+"), False,
                 id="load_script-does-not-compile"),
    pytest.param(write_on_a_replica, "ScriptError", re.compile(r"Lua error: READONLY .+"), False,
                 id="readonly-replica"),
    pytest.param(write_without_good_replicas, "ScriptError", re.compile(r"Lua error: NOREPLICAS .+"), False,
                 id="master-without-good-replicas"),
]


# (scenario, exact class, message (a text, or a compiled pattern the whole
# text must match), may_have_run)
@pytest.mark.parametrize("scenario, class_name, message, may_have_run", FAILURES)
def test_failure_class_message_and_may_have_run(request, scenario, class_name, message, may_have_run):
    call, check = scenario(request)
    with pytest.raises(RuntimeError) as caught:
        call()
    error = caught.value
    assert isinstance(error, _velk_core.VelkError)
    assert type(error) is getattr(_velk_core, class_name)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(error)), str(error)
    else:
        assert str(error) == message
    assert error.may_have_run is may_have_run
    if check is not None:
        check()


@pytest.mark.parametrize("call, raised", [
    pytest.param(lambda c: _velk_core.RedisClient(port=70000), ValueError, id="port-out-of-range"),
    pytest.param(lambda c: _velk_core.RedisClient(pool_size=0), ValueError, id="pool-size-zero"),
    pytest.param(lambda c: c.eval_sha(UNKNOWN_SHA, [], [1.5]), TypeError, id="float-arg"),
    pytest.param(lambda c: c.eval_sha(UNKNOWN_SHA, [1], []), TypeError, id="int-key"),
])
def test_bad_arguments_are_not_velk_errors(make_client, call, raised):
    client = make_client(pool_size=1)
    with pytest.raises(raised) as caught:
        call(client)
    assert not isinstance(caught.value, _velk_core.VelkError)
