"""What a connection's set-up must never do: act on an option text cut short
at a NUL or at the socket address's size, let a slow server stretch it past
timeout_ms, or carry the password into a text that leaves the engine."""

import asyncio
import re
import time

import pytest

import _velk_core
from conftest import connection_ids, our_connections

NUL = "must not contain a NUL character"

# Every text option with a NUL inside, the secrets included; TLS options with
# tls=True, so that the check comes before anything TLS would do (or before a
# build without TLS refuses it).
NUL_OPTIONS = {
    "host": {"host": "127.0.0.1\0.attacker.test"},
    "username": {"username": "default\0x", "password": "pa55"},
    "password": {"password": "pa55\0word"},
    "unix_socket": {"unix_socket": "/tmp/velk.sock\0x"},
    "log_level": {"log_level": "debug\0"},
    "tls_ca_file": {"tls": True, "tls_ca_file": "ca.crt\0x"},
    "tls_cert_file": {"tls": True, "tls_cert_file": "client.crt\0x", "tls_key_file": "client.key"},
    "tls_key_file": {"tls": True, "tls_cert_file": "client.crt", "tls_key_file": "client.key\0x"},
    "tls_server_name": {"tls": True, "tls_server_name": "localhost\0.attacker.test"},
}


@pytest.mark.parametrize("kwargs, message", [
    *[pytest.param(kwargs, f"{name} {NUL}", id=f"nul-in-{name}") for name, kwargs in NUL_OPTIONS.items()],
    pytest.param({"log_file": "velk.log\0.x"}, f"log_file {NUL}", id="nul-in-log_file"),
    pytest.param({"tls": True, "tls_server_name": ""}, "tls_server_name must not be empty",
                 id="empty-tls_server_name"),
])
def test_text_options_that_would_be_cut_short_raise_before_anything_happens(
        redis_server, r, log_file, kwargs, message):
    if "log_file" in kwargs:  # the fixture's file, with a NUL after its name
        kwargs = {"log_file": str(log_file.with_name(kwargs["log_file"]))}
    before = connection_ids(r)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        _velk_core.RedisClient(port=redis_server.port, pool_size=1, **{"log_file": str(log_file), **kwargs})
    assert not log_file.exists(), "the log was set up before the options were checked"
    assert our_connections(r, before) == []


def test_cluster_refuses_a_nul_in_host_without_connecting(fake_redis, log_file):
    server = fake_redis("pong")
    with pytest.raises(ValueError, match=f"^host {NUL}$"):
        _velk_core.RedisClient(host="127.0.0.1\0.attacker.test", port=server.port, pool_size=1,
                               log_file=str(log_file), cluster=True)
    assert server.accepted(0) == 0


# sizeof(sockaddr_un::sun_path) on Linux, less the closing NUL.
SOCKET_PATH_LIMIT = 107


@pytest.mark.parametrize("extra, works", [(0, True), (1, False)], ids=["at-the-limit", "one-byte-longer"])
def test_unix_socket_longer_than_an_address_holds_is_refused(server_factory, tmp_path, log_file, extra, works):
    # A server listens at exactly the longest path: a client that cut a
    # longer one there would reach it.
    directory = tmp_path / "s"
    directory.mkdir()
    path = str(directory / "x")
    path += "x" * (SOCKET_PATH_LIMIT - len(path))
    assert len(path.encode()) == SOCKET_PATH_LIMIT
    server = server_factory("--unixsocket", path, "--unixsocketperm", "700")
    r = server.client()
    own = connection_ids(r)
    asked = path + "y" * extra
    if works:
        # The path fills sockaddr_un's sun_path: only its closing NUL tells
        # where it ends.
        client = _velk_core.RedisClient(pool_size=1, log_file=str(log_file), unix_socket=asked)
        assert client.ping() == "PONG"
        async_client = _velk_core.AsyncRedisClient(pool_size=1, log_file=str(log_file), unix_socket=asked)
        assert asyncio.run(async_client.ping()) == "PONG"
        return
    for kind in (_velk_core.RedisClient, _velk_core.AsyncRedisClient):
        with pytest.raises(ValueError, match=f"^unix_socket is longer than the system's limit of "
                                             f"{SOCKET_PATH_LIMIT} bytes$"):
            kind(pool_size=1, log_file=str(log_file), unix_socket=asked)
    assert not log_file.exists()
    assert our_connections(r, own) == []


# ---- one time limit for the whole set-up -------------------------------------------

def test_set_up_commands_share_the_connects_time_limit(fake_redis, log_file):
    # Each answer ("+OK", one byte every 100 ms) takes about 0.4 s: AUTH and
    # SELECT each fit in 0.7 s, both together cannot.
    server = fake_redis("trickle:" + b"+OK\r\n".hex())
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: Timed out waiting for the server$"):
        _velk_core.RedisClient(port=server.port, pool_size=1, timeout_ms=700, log_file=str(log_file),
                               password="pa55", db=2)
    assert time.monotonic() - started < 1.5


# ---- the password never leaves the engine ------------------------------------------

SHORT_PASSWORD = "hunter2-SECRET"
# Longer than what the server echoes of its arguments (128 bytes) and than
# hiredis's error buffer: only starts of it can show.
LONG_PASSWORD = "Lp0w-" + "".join(chr(ord("a") + i % 26) for i in range(195))


@pytest.mark.parametrize("password", [SHORT_PASSWORD, LONG_PASSWORD], ids=["short", "long-200"])
@pytest.mark.parametrize("username", [None, "app"], ids=["password", "acl-user"])
def test_server_echoing_auth_arguments_never_shows_the_password(server_factory, log_file, capfd,
                                                                password, username):
    # A server without AUTH answers "unknown command 'AUTH', with args
    # beginning with: ..." and its arguments: the password among them.
    server = server_factory("--rename-command", "AUTH", "")
    with pytest.raises(RuntimeError) as caught:
        _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file),
                               enable_console_logging=True, username=username, password=password)
    text = str(caught.value)
    assert text.startswith("Redis Connection Failed: ERR unknown command"), text
    if username:
        assert f"'{username}'" in text  # the rest of the server's text stays
    console = capfd.readouterr()
    for where in (text, repr(caught.value), log_file.read_text(), console.out, console.err):
        # Every echo of the password starts with its first characters.
        assert password[:4] not in where, where
