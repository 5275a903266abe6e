"""PING and the retry policy every command runs under."""

import datetime
import time

import pytest

import _velk_core
from conftest import connection_ids, our_connections, records

NETWORK_ERROR = "Redis command failed (Network error?)"


def stamps(path):
    """Timestamps of every record, as datetimes."""
    result = []
    for line in path.read_text().splitlines():
        result.append(datetime.datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S.%f"))
    return result


def test_ping_returns_pong_and_logs_once_per_call(make_client, log_file):
    client = make_client(pool_size=2)
    assert [client.ping() for _ in range(3)] == ["PONG"] * 3
    assert records(log_file) == [
        ("info", f"Velk logging initialized. Writing to {log_file}"),
        *[("debug", "Executing PING command")] * 3,
    ]


def test_error_reply_to_ping_is_unknown_not_a_failure(server_factory, log_file):
    server = server_factory("--requirepass", "s3cret")
    client = _velk_core.RedisClient(port=server.port, pool_size=1, log_file=str(log_file))
    assert client.ping() == "UNKNOWN"
    assert [level for level, _ in records(log_file)] == ["info", "debug"]


@pytest.mark.parametrize("reply, expected", [
    pytest.param(b"+hello\r\n", "hello", id="any-status-text"),
    pytest.param(b"$4\r\nPONG\r\n", "UNKNOWN", id="bulk-string-is-not-a-status"),
])
def test_ping_returns_status_text_only(fake_redis, log_file, reply, expected):
    peer = fake_redis("reply:" + reply.hex())
    client = _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file))
    assert client.ping() == expected


def test_always_failing_command_retries_four_times_then_raises(server_factory, log_file):
    server = server_factory()
    client = _velk_core.RedisClient(port=server.port, pool_size=2, log_file=str(log_file))
    server.stop()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        client.ping()
    elapsed = time.monotonic() - started
    assert str(caught.value) == NETWORK_ERROR
    assert elapsed >= 0.3  # 50 + 100 + 150 ms of back-off
    assert records(log_file)[1:] == [
        ("debug", "Executing PING command"),
        ("warning", f"Attempt 1/3 failed: {NETWORK_ERROR}. Retrying in 50ms..."),
        ("warning", f"Attempt 2/3 failed: {NETWORK_ERROR}. Retrying in 100ms..."),
        ("warning", f"Attempt 3/3 failed: {NETWORK_ERROR}. Retrying in 150ms..."),
        ("warning", f"Attempt 4/3 failed: {NETWORK_ERROR}. Retrying in 200ms..."),
        ("error", f"All 3 attempts failed. Final error: {NETWORK_ERROR}"),
    ]
    # Each pause lies between two warnings; none follows the fourth failure.
    times = stamps(log_file)[2:7]
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    for gap, pause in zip(gaps, [0.05, 0.1, 0.15]):
        assert gap >= pause - 0.002
    # The error record follows the fourth warning without the 200 ms pause that
    # warning names (a loaded machine may still delay it a little).
    assert gaps[3] < 0.15
