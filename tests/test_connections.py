"""Production connections against real servers: AUTH (password or ACL user),
SELECT db, Unix sockets, log levels, close() and the context manager."""

import hashlib
import os
import pathlib
import re
import threading
import time

import pytest
import redis

import _velk_core
from conftest import SPIN_ARG, connection_ids, our_connections, records, spin_loops

PASSWORD = "s3cret-Pa55-for-default"
ALICE_PASSWORD = "alice-0nly-Pa55"
COUNT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
COUNT_SHA = hashlib.sha1(COUNT.encode()).hexdigest()
SHUTTING_DOWN = "Client is shutting down"
PING_ERROR = "Redis command failed (Network error?)"


def warnings(log_file):
    return [message for level, message in records(log_file) if level in ("warning", "error")]


def add_alice(server):
    """An ACL user of its own, allowed every command and key."""
    with server.client(password=PASSWORD) as admin:
        admin.execute_command("ACL", "SETUSER", "alice", "on", f">{ALICE_PASSWORD}", "~*", "+@all")


def keys_by_db(r):
    """{db: sorted keys} for every database that holds keys."""
    result = {}
    for db in range(16):
        r.execute_command("SELECT", db)
        keys = sorted(key.decode() for key in r.keys("*"))
        if keys:
            result[db] = keys
    r.execute_command("SELECT", 0)
    return result


# ---- authentication and database ---------------------------------------------------

@pytest.mark.parametrize("credentials, db, user", [
    pytest.param({"password": PASSWORD}, 0, "default", id="password"),
    pytest.param({"username": "alice", "password": ALICE_PASSWORD}, 0, "alice", id="acl-user"),
    pytest.param({"password": PASSWORD}, 3, "default", id="password-db3"),
    pytest.param({"username": "alice", "password": ALICE_PASSWORD}, 3, "alice", id="acl-user-db3"),
])
def test_every_connection_is_authenticated_and_selected_also_after_client_kill(
        server_factory, log_file, credentials, db, user):
    server = server_factory("--requirepass", PASSWORD)
    add_alice(server)
    r = server.client(password=PASSWORD)
    own = connection_ids(r)
    client = _velk_core.RedisClient(port=server.port, pool_size=3, log_file=str(log_file),
                                    db=db, **credentials)
    first = our_connections(r, own, expect=3)
    assert [(c["user"], c["db"]) for c in first] == [(user, str(db))] * 3

    digest = client.load_script(COUNT)
    assert [client.eval_sha(digest, ["before"], [1]) for _ in range(3)] == [[1], [2], [3]]
    # SKIPME (the default) spares the observer, which is also `default`.
    assert r.execute_command("CLIENT", "KILL", "USER", user) == 3
    assert [client.eval_sha(digest, ["after"], [1]) for _ in range(3)] == [[1], [2], [3]]
    assert client.ping() == "PONG"

    healed = our_connections(r, own, expect=3)
    assert [(c["user"], c["db"]) for c in healed] == [(user, str(db))] * 3
    assert not {c["id"] for c in healed} & {c["id"] for c in first}
    assert keys_by_db(r) == {db: ["after", "before"]}
    assert warnings(log_file) == []
    assert not any(credentials["password"] in text for text in
                   (log_file.read_text(), repr(client), str(client)))


def test_db_without_authentication_lands_keys_there_also_after_client_kill(server_factory, log_file):
    server = server_factory()
    r = server.client()
    own = connection_ids(r)
    client = _velk_core.RedisClient(port=server.port, pool_size=2, log_file=str(log_file), db=3)
    assert client.load_script(COUNT) == COUNT_SHA
    assert client.eval_script(COUNT_SHA, COUNT, ["k1"], [5]) == [5]
    assert r.execute_command("CLIENT", "KILL", "TYPE", "normal") == 2
    assert client.eval_script(COUNT_SHA, COUNT, ["k2"], [7], key_prefix="p:") == [7]
    assert client.eval_script(COUNT_SHA, COUNT, ["k2"], [1], key_prefix="p:") == [8]
    assert [c["db"] for c in our_connections(r, own, expect=2)] == ["3", "3"]
    stored = keys_by_db(r)
    assert list(stored) == [3] and len(stored[3]) == 2
    assert warnings(log_file) == []


def test_server_that_wants_a_password_answers_noauth_without_one(server_factory, log_file):
    server = server_factory("--requirepass", PASSWORD)
    client = _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file))
    assert client.ping() == "UNKNOWN"
    with pytest.raises(RuntimeError, match="^SCRIPT LOAD error: NOAUTH"):
        client.load_script(COUNT)


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"password": "not-the-Pa55word"}, "WRONGPASS", id="wrong-password"),
    pytest.param({"username": "alice", "password": "not-alices-Pa55"}, "WRONGPASS",
                 id="acl-user-wrong-password"),
    pytest.param({"username": "mallory", "password": ALICE_PASSWORD}, "WRONGPASS", id="unknown-user"),
    pytest.param({"password": PASSWORD, "db": 16}, "ERR DB index is out of range", id="db-out-of-range"),
])
def test_refused_set_up_fails_construction_with_the_servers_text(server_factory, log_file, capfd,
                                                                  kwargs, message):
    server = server_factory("--requirepass", PASSWORD)
    add_alice(server)
    r = server.client(password=PASSWORD)
    own = connection_ids(r)
    with pytest.raises(RuntimeError) as caught:
        _velk_core.RedisClient(port=server.port, pool_size=3, log_file=str(log_file),
                               enable_console_logging=True, **kwargs)
    text = str(caught.value)
    assert text.startswith("Redis Connection Failed: " + message), text
    assert our_connections(r, own, expect=0) == []
    console = capfd.readouterr()
    for secret in {kwargs["password"], PASSWORD, ALICE_PASSWORD}:
        for where in (text, repr(caught.value), log_file.read_text(), console.out, console.err):
            assert secret not in where


# ---- Unix socket -------------------------------------------------------------------

@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_unix_socket_is_used_and_host_and_port_ignored(server_factory, tmp_path, log_file, form):
    socket_path = tmp_path / "redis.sock"
    server = server_factory("--unixsocket", str(socket_path), "--unixsocketperm", "700")
    r = server.client()
    own = connection_ids(r)
    # Nothing listens on port 1: a client that used host and port could not connect.
    client = _velk_core.RedisClient(host="127.0.0.1", port=1, pool_size=2, log_file=str(log_file),
                                    unix_socket=form(str(socket_path)))
    assert client.ping() == "PONG"
    assert client.load_script(COUNT) == COUNT_SHA
    assert client.eval_script(COUNT_SHA, COUNT, ["k"], [4]) == [4]
    connections = our_connections(r, own, expect=2)
    assert len(connections) == 2
    assert all("U" in c["flags"] for c in connections)  # U: connected through the Unix socket
    r.execute_command("CLIENT", "KILL", "TYPE", "normal")
    assert [client.ping() for _ in range(4)] == ["PONG"] * 4
    assert all("U" in c["flags"] for c in our_connections(r, own, expect=2))
    assert warnings(log_file) == []


def test_missing_unix_socket_fails_construction(tmp_path, log_file):
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: No such file or directory$"):
        _velk_core.RedisClient(pool_size=1, log_file=str(log_file),
                               unix_socket=str(tmp_path / "absent.sock"))


# ---- argument checks ---------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"username": "alice"}, "username needs a password", id="username-without-password"),
    pytest.param({"db": -1}, "db must not be negative", id="db-negative"),
    pytest.param({"db": -(2**31)}, "db must not be negative", id="db-most-negative"),
    *[pytest.param({name: "x"}, "need tls=True", id=f"{name}-without-tls")
      for name in ("tls_ca_file", "tls_cert_file", "tls_key_file", "tls_server_name")],
    pytest.param({"tls": False, "tls_ca_file": "x"}, "need tls=True", id="tls-false-with-ca-file"),
    pytest.param({"tls": True, "db": -1}, "db must not be negative", id="checked-before-tls"),
    *[pytest.param({"log_level": level}, "log_level must be one of", id=f"log-level-{level or 'empty'}")
      for level in ("verbose", "warn", "critical", "")],
])
def test_invalid_options_raise_before_anything_happens(redis_server, r, log_file, kwargs, message):
    before = connection_ids(r)
    with pytest.raises(ValueError, match=re.escape(message)):
        _velk_core.RedisClient(port=redis_server.port, pool_size=1, log_file=str(log_file), **kwargs)
    assert not log_file.exists(), "the log was set up before the options were checked"
    assert our_connections(r, before) == []


# ---- log level ---------------------------------------------------------------------

# What a client writes when it starts, pings, then pings a stopped server.
FULL_LOG = [
    ("info", "Velk logging initialized. Writing to "),
    ("debug", "Executing PING command"),
    ("debug", "Executing PING command"),
    *[("warning", f"Attempt {n}/3 failed: {PING_ERROR}. Retrying in {50 * n}ms...") for n in range(1, 5)],
    ("error", f"All 3 attempts failed. Final error: {PING_ERROR}"),
]
RANK = {"debug": 0, "info": 1, "warning": 2, "error": 3, "off": 4}


@pytest.mark.parametrize("level", ["debug", "info", "warning", "error", "off"])
def test_log_level_keeps_records_at_or_above_it(server_factory, log_file, level):
    server = server_factory()
    client = _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file),
                                    log_level=level)
    assert client.ping() == "PONG"
    server.stop()
    with pytest.raises(RuntimeError, match=re.escape(PING_ERROR)):
        client.ping()
    expected = [(lvl, text) for lvl, text in FULL_LOG if RANK[lvl] >= RANK[level]]
    written = records(log_file) if log_file.exists() else []
    assert [lvl for lvl, _ in written] == [lvl for lvl, _ in expected]
    assert all(message.startswith(text) for (_, message), (_, text) in zip(written, expected))


# ---- close and the context manager -------------------------------------------------

def open_and_close(port, log_file, how):
    """A client that has run a script, then closed as `how` says."""
    if how == "close":
        client = _velk_core.RedisClient(port=port, pool_size=3, log_file=str(log_file))
        digest = client.load_script(COUNT)
        client.close()
        return client, digest
    with pytest.raises(KeyError) if how == "with-raising" else _nothing():
        with _velk_core.RedisClient(port=port, pool_size=3, log_file=str(log_file)) as client:
            digest = client.load_script(COUNT)
            if how == "with-raising":
                raise KeyError("the block's own exception goes through")
    return client, digest


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("how", ["close", "with", "with-raising"])
def test_closed_client_drops_its_connections_and_refuses_calls_at_once(server_factory, log_file, how):
    server = server_factory()
    r = server.client()
    own = connection_ids(r)
    client, digest = open_and_close(server.port, log_file, how)
    assert our_connections(r, own, expect=0) == []
    written = len(records(log_file))
    calls = [
        lambda: client.ping(),
        lambda: client.load_script(COUNT),
        lambda: client.eval_sha(digest, ["k"], [1]),
        lambda: client.eval_script(digest, COUNT, ["k"], [1]),
    ]
    for _ in range(2):
        for call in calls:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match=f"^{SHUTTING_DOWN}$"):
                call()
            # No attempt is retried: a retry's back-off alone is 50 + 100 + 150 ms.
            assert time.monotonic() - started < 0.25
        client.close()  # closing again does nothing
    # Only the debug record each call starts with: no attempt records, no reload.
    assert {message for _, message in records(log_file)[written:]} <= {
        "Executing PING command", f"load_script: content_len={len(COUNT)}",
        f"eval_sha: keys=1, args=1, sha={digest}"}
    assert warnings(log_file) == []
    assert r.keys("*") == []  # nothing ran
    assert our_connections(r, own) == []


def test_context_manager_returns_the_client_itself(redis_server, log_file):
    client = _velk_core.RedisClient(port=redis_server.port, pool_size=1, log_file=str(log_file))
    with client as entered:
        assert entered is client
        assert entered.ping() == "PONG"


# Keeps the server busy for ARGV[1] loops (conftest.spin_loops), then counts in KEYS[1].
SLOW_COUNT = SPIN_ARG.format(index=1) + "return redis.call('INCR', KEYS[1])"


def test_close_while_another_thread_runs_a_slow_script(server_factory, log_file):
    server = server_factory()
    r = server.client()
    own = connection_ids(r)
    # About a second of the server's CPU time: longer on the clock, far longer
    # on a loaded machine (hence the generous time limit).
    loops = spin_loops(r, 1.0)
    client = _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=100000,
                                    log_file=str(log_file), release_gil=True)
    digest = client.load_script(SLOW_COUNT)
    outcomes = {}

    def call(name, *args):
        try:
            outcomes[name] = ("ok", client.eval_sha(*args), time.monotonic())
        except RuntimeError as exc:
            outcomes[name] = ("failed", str(exc), time.monotonic())

    slow = threading.Thread(target=call, args=("slow", digest, ["ran"], [loops]))
    slow.start()
    time.sleep(0.2)  # the slow script holds the only connection
    waiting = threading.Thread(target=call, args=("waiting", digest, ["never"], [1]))
    waiting.start()
    time.sleep(0.2)  # the second call waits for that connection
    closed_at = time.monotonic()
    client.close()
    waiting.join(timeout=100)
    slow.join(timeout=100)
    assert not slow.is_alive() and not waiting.is_alive()

    # The waiting call gives up at once; the one in flight finishes its script.
    assert outcomes["waiting"][:2] == ("failed", SHUTTING_DOWN)
    assert outcomes["slow"][:2] in [("ok", [1]), ("failed", SHUTTING_DOWN)]
    # The script was still running when the client closed.
    assert closed_at < outcomes["slow"][2] and outcomes["waiting"][2] < outcomes["slow"][2]
    assert r.get("ran") == b"1" and r.get("never") is None
    assert our_connections(r, own, expect=0) == []
    with pytest.raises(RuntimeError, match=f"^{SHUTTING_DOWN}$"):
        client.ping()
    assert warnings(log_file) == []
