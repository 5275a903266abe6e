"""The connection pool: opened up front, first-in first-out, closed on drop."""

import gc
import socket
import time

import pytest

import _velk_core
from conftest import connection_ids, our_connections


@pytest.mark.parametrize("pool_size", [1, 3, 8])
def test_opens_pool_size_connections_and_closes_them_on_drop(make_client, r, pool_size):
    before = connection_ids(r)
    client = make_client(pool_size=pool_size)
    opened = our_connections(r, before, expect=pool_size)
    assert len(opened) == pool_size
    # Nothing is sent on a new connection.
    assert {c["cmd"] for c in opened} == {"NULL"}
    del client
    gc.collect()
    assert our_connections(r, before, expect=0) == []


def commands_by_connection(redis_server, r, client, calls):
    """Runs `calls` pings and returns, per ping, the index of the connection that carried it."""
    with redis_server.client().monitor() as monitor:
        for _ in range(calls):
            assert client.ping() == "PONG"
        seen = []
        while len(seen) < calls:
            command = monitor.next_command()
            if command["command"] == "PING":
                seen.append(int(command["client_port"]))
    return seen


def test_commands_rotate_first_in_first_out(make_client, redis_server, r):
    before = connection_ids(r)
    client = make_client(pool_size=3)
    ports = [int(c["addr"].rsplit(":", 1)[1]) for c in our_connections(r, before, expect=3)]
    seen = commands_by_connection(redis_server, r, client, 7)
    order = [ports.index(port) for port in seen]
    assert order == [0, 1, 2, 0, 1, 2, 0]


def test_pool_of_one_uses_one_connection(make_client, redis_server, r):
    before = connection_ids(r)
    client = make_client(pool_size=1)
    (only,) = our_connections(r, before, expect=1)
    port = int(only["addr"].rsplit(":", 1)[1])
    assert commands_by_connection(redis_server, r, client, 3) == [port, port, port]


def test_refused_connection(log_file):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        with pytest.raises(RuntimeError, match=r"^Redis Connection Failed: Connection refused$"):
            _velk_core.RedisClient(port=port, log_file=str(log_file))


def test_unresolvable_host(log_file):
    with pytest.raises(RuntimeError, match=r"^Redis Connection Failed: .+"):
        _velk_core.RedisClient(host="no-such-host.invalid", pool_size=1, log_file=str(log_file))


def test_failure_midway_closes_connections_already_open(log_file):
    # A listener whose accept queue holds two connections and is never served:
    # the kernel completes two handshakes, the third connect times out.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as caught:
            _velk_core.RedisClient(port=port, pool_size=5, timeout_ms=300, log_file=str(log_file))
        elapsed = time.monotonic() - started
        assert str(caught.value).startswith("Redis Connection Failed: ")
        assert "timed out" in str(caught.value).lower()
        assert elapsed >= 0.25  # the third connect waited for its timeout
        # The two queued connections were closed by the client: each reads EOF.
        listener.settimeout(2)
        for _ in range(2):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(2)
                assert conn.recv(16) == b""
        listener.settimeout(0.2)
        with pytest.raises(OSError):
            listener.accept()
    finally:
        listener.close()


@pytest.mark.parametrize("timeout_ms", [300, 1500])
def test_connect_timeout_splits_seconds_and_milliseconds(log_file, timeout_ms):
    # Fill the accept queue first so the client's connect can only time out.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(2):
            filler = socket.socket()
            filler.settimeout(0.3)
            try:
                filler.connect(("127.0.0.1", port))
            except OSError:
                pass
            fillers.append(filler)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^Redis Connection Failed: "):
            _velk_core.RedisClient(port=port, pool_size=1, timeout_ms=timeout_ms,
                                   log_file=str(log_file))
        elapsed = time.monotonic() - started
        # At least the timeout asked for, and not seconds more (1500 must not
        # become 1 s, nor 1500 s read as whole seconds).
        assert timeout_ms / 1000 - 0.05 <= elapsed < timeout_ms / 1000 + 2
    finally:
        for filler in fillers:
            filler.close()
        listener.close()
