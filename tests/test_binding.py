"""The constructor's keywords, defaults and argument conversion; the class's shape."""

import socket
import time
from pathlib import Path

import pytest

import _velk_core
from conftest import RedisServer, connection_ids, our_connections, run_python


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntLike:
    """A number Python turns into an int only through int(): refused, like a float."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# (keyword arguments on top of port and log_file, expected pool size or exception)
CONSTRUCTOR_CASES = [
    pytest.param({}, 5, id="defaults-open-five"),
    pytest.param({"pool_size": 2}, 2, id="int"),
    pytest.param({"pool_size": True}, 1, id="bool-counts-as-1"),
    pytest.param({"pool_size": Index(3)}, 3, id="__index__"),
    pytest.param({"pool_size": IntLike(2)}, TypeError, id="__int__-only"),
    pytest.param({"pool_size": 5.0}, TypeError, id="float-pool-size"),
    pytest.param({"pool_size": "5"}, TypeError, id="str-pool-size"),
    pytest.param({"pool_size": None}, TypeError, id="none-pool-size"),
    pytest.param({"pool_size": 0}, ValueError, id="zero-pool-size"),
    pytest.param({"pool_size": -1}, ValueError, id="negative-pool-size"),
    pytest.param({"pool_size": -(2**31)}, ValueError, id="most-negative-pool-size"),
    pytest.param({"port": 2**31}, TypeError, id="port-beyond-32-bits"),
    pytest.param({"timeout_ms": 2.5}, TypeError, id="float-timeout"),
    pytest.param({"timeout_ms": Index(500), "pool_size": 1}, 1, id="timeout-__index__"),
    pytest.param({"host": b"127.0.0.1", "pool_size": 1}, 1, id="host-bytes"),
    pytest.param({"host": bytearray(b"127.0.0.1"), "pool_size": 1}, 1, id="host-bytearray"),
    pytest.param({"host": None}, TypeError, id="host-none"),
    pytest.param({"host": "127.0.0.\udc80"}, TypeError, id="host-lone-surrogate"),
    pytest.param({"enable_console_logging": None, "pool_size": 1}, 1, id="console-none"),
    pytest.param({"enable_console_logging": 0.0, "pool_size": 1}, 1, id="console-float"),
    pytest.param({"enable_console_logging": "yes"}, TypeError, id="console-str"),
    pytest.param({"enable_console_logging": []}, TypeError, id="console-list"),
    pytest.param({"log_file": None}, TypeError, id="log-file-none"),
    pytest.param({"bogus": 1}, TypeError, id="unknown-keyword"),
]


@pytest.mark.parametrize("kwargs, expected", CONSTRUCTOR_CASES)
def test_constructor_conversion(redis_server, r, log_file, kwargs, expected):
    before = connection_ids(r)
    arguments = {"port": redis_server.port, "log_file": str(log_file), **kwargs}
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            _velk_core.RedisClient(**arguments)
        assert our_connections(r, before) == []  # nothing was opened at all
        return
    client = _velk_core.RedisClient(**arguments)
    assert len(our_connections(r, before, expect=expected)) == expected
    assert client.ping() == "PONG"


def test_pool_size_below_one_message(redis_server, log_file):
    with pytest.raises(ValueError, match=r"^pool_size must be at least 1$"):
        _velk_core.RedisClient(port=redis_server.port, pool_size=0, log_file=str(log_file))


def test_positional_order_and_too_many_arguments(redis_server, r, log_file):
    before = connection_ids(r)
    client = _velk_core.RedisClient("127.0.0.1", redis_server.port, 2, 300, str(log_file), False)
    assert len(our_connections(r, before, expect=2)) == 2
    assert client.ping() == "PONG"
    with pytest.raises(TypeError):
        _velk_core.RedisClient("127.0.0.1", redis_server.port, 2, 300, str(log_file), False, 1)


def test_keywords_in_any_order(redis_server, r, log_file):
    before = connection_ids(r)
    client = _velk_core.RedisClient(enable_console_logging=False, log_file=str(log_file),
                                    timeout_ms=300, pool_size=3, port=redis_server.port,
                                    host="127.0.0.1")
    assert len(our_connections(r, before, expect=3)) == 3
    del client


def test_console_flag_takes_truth_value(redis_server, tmp_path):
    # An int 1 means true; None means false (no console output at all).
    code = f"""
        import _velk_core
        a = _velk_core.RedisClient(port={redis_server.port}, pool_size=1, enable_console_logging=1)
        b = _velk_core.RedisClient(port={redis_server.port}, pool_size=1, enable_console_logging=None)
        b.ping()
    """
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert "Velk logging initialized. Writing to console and velk_debug.log" in out
    assert "Executing PING command" not in out


def test_defaults_reach_local_6379(tmp_path):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", 6379))
        except OSError:
            pytest.skip("port 6379 is in use")
    server = RedisServer(tmp_path)
    server.port = 6379
    try:
        server.start()
    except RuntimeError:
        pytest.skip("port 6379 was taken before our server could bind it")
    try:
        # The server lists a connection in its own time after the connect has
        # returned: the child waits for the five it expects, as the other
        # pool tests do.
        code = f"""
            import sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import _velk_core, redis
            from conftest import connection_ids, our_connections
            r = redis.Redis(port=6379, single_connection_client=True)
            before = connection_ids(r)
            client = _velk_core.RedisClient()
            print(len(our_connections(r, before, expect=5)), client.ping())
        """
        result = run_python(code, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode() == "5 PONG\n"
        assert (tmp_path / "velk_debug.log").exists()
    finally:
        server.stop()


def test_failed_construction_message_is_the_engines(log_file):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]  # bound, never listening: refused
        with pytest.raises(RuntimeError) as caught:
            _velk_core.RedisClient(port=port, log_file=str(log_file))
    assert str(caught.value) == "Redis Connection Failed: Connection refused"


def test_instances_take_no_new_attributes(make_client):
    client = make_client(pool_size=1)
    with pytest.raises(AttributeError):
        client.anything = 1
    assert not hasattr(client, "__dict__")


def test_subclass_works(make_client, redis_server, log_file):
    class Mine(_velk_core.RedisClient):
        def hello(self):
            return "hello " + self.ping()

    client = Mine(port=redis_server.port, pool_size=1, log_file=str(log_file))
    assert client.hello() == "hello PONG"


def test_second_init_changes_nothing(make_client, r):
    before = connection_ids(r)
    client = make_client(pool_size=2)
    opened = our_connections(r, before, expect=2)
    assert client.__init__(pool_size=4) is None
    time.sleep(0.1)  # give four new connections, if any were made, time to show
    assert [c["id"] for c in our_connections(r, before)] == [c["id"] for c in opened]


def test_docstrings_and_signature():
    assert "Initialize Redis Connection Pool" in _velk_core.RedisClient.__init__.__doc__
    assert "Thread-safe PING" in _velk_core.RedisClient.ping.__doc__
    with pytest.raises(TypeError):
        _velk_core.RedisClient.ping(None)
