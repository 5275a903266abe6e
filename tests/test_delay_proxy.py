"""bench/delay_proxy.py, the delaying proxy of the concurrency benchmark, against a real server."""

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import free_port

PROXY = Path(__file__).resolve().parents[1] / "bench" / "delay_proxy.py"


@pytest.fixture
def start_proxy():
    processes = []

    def start(upstream_port: int, *options: str) -> tuple[subprocess.Popen, int]:
        process = subprocess.Popen(
            [sys.executable, str(PROXY), "--upstream-port", str(upstream_port),
             "--max-seconds", "120", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        processes.append(process)
        return process, int(process.stdout.readline())

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


def read_exactly(sock: socket.socket, size: int) -> bytes:
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def test_pipelined_commands_come_back_whole_and_in_order(redis_server, r, start_proxy):
    _, port = start_proxy(redis_server.port, "--delay-ms", "1")
    requests = b"".join(b"INCR counter\r\n" for _ in range(3000))
    expected = b"".join(b":%d\r\n" % n for n in range(1, 3001))

    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        # Uneven pieces, some split inside a command, each its own chunk in the proxy.
        for start in range(0, len(requests), 997):
            sock.sendall(requests[start:start + 997])
            time.sleep(0.0005)
        answer = read_exactly(sock, len(expected))

    assert answer == expected


def test_a_value_larger_than_the_socket_buffers_passes_both_ways(redis_server, r, start_proxy):
    _, port = start_proxy(redis_server.port, "--delay-ms", "0.2")
    value = bytes(range(256)) * 20_000  # 5 MB

    with socket.socket() as sock:
        # A small receive buffer, read late: the proxy's writes to it run into a full socket.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$%d\r\n%s\r\n" % (len(value), value))
        assert read_exactly(sock, 5) == b"+OK\r\n"
        sock.sendall(b"GET big\r\n")
        time.sleep(0.5)
        header = b"$%d\r\n" % len(value)
        assert read_exactly(sock, len(header) + len(value) + 2) == header + value + b"\r\n"


def test_each_direction_is_delayed_by_its_own_amount(redis_server, start_proxy):
    _, port = start_proxy(redis_server.port, "--up-ms", "30", "--down-ms", "15")

    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        started = time.monotonic()
        sock.sendall(b"PING\r\n")
        assert read_exactly(sock, 7) == b"+PONG\r\n"
        round_trip = time.monotonic() - started

    # Nothing goes out before its due time: at least 30 ms up plus 15 ms down.
    assert round_trip >= 0.045


def test_a_refusing_upstream_makes_the_proxy_refuse_too(start_proxy):
    _, port = start_proxy(free_port())

    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"PING\r\n")
        try:
            answer = sock.recv(16)
        except ConnectionResetError:
            answer = b""

    assert answer == b""


def test_closing_its_standard_input_stops_it_with_a_summary(redis_server, start_proxy):
    process, port = start_proxy(redis_server.port, "--delay-ms", "0.5")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        for _ in range(10):
            sock.sendall(b"PING\r\n")
            assert read_exactly(sock, 7) == b"+PONG\r\n"

    process.stdin.close()
    assert process.wait(timeout=10) == 0
    summary = json.loads(process.stderr.read().decode().strip().splitlines()[-1])
    assert summary["chunks"] == 20  # ten requests, ten replies
    assert summary["late_us_p50"] >= 0


@pytest.mark.skipif(not hasattr(os, "timerfd_create"), reason="the proxy waits in select here, "
                    "which takes descriptors below 1024 only")
def test_more_connections_than_select_can_watch_all_get_their_replies(redis_server, start_proxy):
    # 600 client connections are 1,200 sockets in the proxy, numbered past 1024.
    _, port = start_proxy(redis_server.port, "--delay-ms", "0.2")
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(600)]
    try:
        for sock in sockets:
            sock.sendall(b"INCR many\r\n")
        answers = sorted(int(sock.recv(64).strip()[1:]) for sock in sockets)
    finally:
        for sock in sockets:
            sock.close()

    assert answers == list(range(1, 601))
