#!/usr/bin/env python3
"""A loopback TCP proxy that adds a fixed one-way delay in each direction.

Stands in for a network with a longer round trip than loopback (no netem
here): every chunk of bytes read from one side is written to the other side
`delay` after it was read, chunks of one direction of one connection in the
order they arrived. Each accepted client gets its own connection to the
upstream server.

    python bench/delay_proxy.py --upstream-port 6379 --delay-ms 0.35
    python bench/delay_proxy.py --upstream-port 6379 --up-ms 0.35 --down-ms 0.5

Prints the port it listens on (127.0.0.1, a free one unless --port is given)
as the first line of standard output, then serves until standard input
reaches its end (the parent closed it or died), SIGTERM or SIGINT arrives, or
--max-seconds have passed. On the way out it prints one JSON line to standard
error: how many chunks it forwarded and how late after their due time they
went out (p50, p99, max, in µs).

One thread, one loop. Where Python has timerfd (3.13 and later) the loop
waits in epoll, with a timerfd set to the next due time in nanoseconds (an
epoll time-out alone is rounded up to whole milliseconds), and watches each
socket only for what it waits for, so that many connections cost nothing
while idle and any number of descriptors can be watched (the benchmarks of
hundreds of client connections need more than the 1024 that `select`
takes). Elsewhere it waits in `select`, whose time-out is in microseconds.
The thread asks the kernel for a timer slack of 1 µs instead of the default
50 µs, so a chunk goes out within a few tens of microseconds of its due time
while the process is not overloaded. Since the delay is the same for every
chunk of a direction, one FIFO per direction holds every connection's chunks
in due order.
"""

from __future__ import annotations

import argparse
import collections
import json
import ctypes
import ctypes.util
import os
import select
import signal
import socket
import sys
import time
from array import array

HOST = "127.0.0.1"
CHUNK = 65536
# Stop reading from a side while this much is still waiting to reach the other.
BACKLOG_LIMIT = 1 << 20
PR_SET_TIMERSLACK = 29
IDLE_WAIT_S = 0.2
MAX_SAMPLES = 4_000_000


class Side:
    """One socket of a proxied connection: what waits to be written to it."""

    __slots__ = ("sock", "fd", "peer", "pipe", "outbuf", "queued", "ended", "closed_by_peer",
                 "events")

    def __init__(self, sock: socket.socket, pipe: "Pipe") -> None:
        self.sock = sock
        self.fd = sock.fileno()
        self.peer: Side | None = None
        self.pipe = pipe
        self.outbuf = bytearray()  # due, not yet accepted by the kernel
        self.queued = 0            # bytes read for this side, not yet due
        self.ended = False         # this side's stream has ended: nothing more to read
        self.closed_by_peer = False  # close once everything before the end is written
        self.events = 0            # what epoll watches it for (epoll loop only)

    def wanted(self) -> int:
        """What to watch this side for: readable unless its stream ended or too much waits
        to reach the other side; writable while bytes wait to be written to it."""
        events = 0
        if not self.ended and self.peer.queued + len(self.peer.outbuf) < BACKLOG_LIMIT:
            events |= select.EPOLLIN
        if self.outbuf:
            events |= select.EPOLLOUT
        return events


class Pipe:
    """A client connection and its own upstream connection."""

    __slots__ = ("client", "server", "open")

    def __init__(self, client: socket.socket, server: socket.socket) -> None:
        self.client = Side(client, self)
        self.server = Side(server, self)
        self.client.peer = self.server
        self.server.peer = self.client
        self.open = True


class DelayProxy:
    def __init__(self, upstream_port: int, up_s: float, down_s: float, port: int = 0,
                 upstream_host: str = HOST) -> None:
        self.upstream = (upstream_host, upstream_port)
        self.up_s = up_s      # client -> server
        self.down_s = down_s  # server -> client
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, port))
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.sides: dict[int, Side] = {}
        # (due, destination side, bytes or None for the end of the stream)
        self.to_server: collections.deque = collections.deque()
        self.to_client: collections.deque = collections.deque()
        self.stopping = False
        # How late each chunk went out after its due time, in µs (the first MAX_SAMPLES).
        self.lateness_us = array("f")
        # The epoll loop: its poller, and the pipes whose watches may need a change.
        self.epoll: select.epoll | None = None
        self.dirty: set[Pipe] = set()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            try:
                server = socket.create_connection(self.upstream, timeout=2)
            except OSError:
                client.close()  # the upstream refuses: so does the proxy
                continue
            pipe = Pipe(client, server)
            for side in (pipe.client, pipe.server):
                side.sock.setblocking(False)
                side.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sides[side.fd] = side
            self.dirty.add(pipe)

    def _close(self, pipe: Pipe) -> None:
        if not pipe.open:
            return
        pipe.open = False
        for side in (pipe.client, pipe.server):
            self.sides.pop(side.fd, None)
            if self.epoll is not None and side.events:
                self.epoll.unregister(side.fd)
                side.events = 0
            side.sock.close()
        # Queued chunks of a closed pipe are skipped when they fall due.

    def _read(self, side: Side, now: float) -> None:
        try:
            data = side.sock.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._close(side.pipe)
            return
        self.dirty.add(side.pipe)
        destination = side.peer
        queue, delay = ((self.to_server, self.up_s) if side is side.pipe.client
                        else (self.to_client, self.down_s))
        if data:
            destination.queued += len(data)
        else:
            side.ended = True
        queue.append((now + delay, destination, data or None))

    def _write(self, side: Side) -> None:
        try:
            sent = side.sock.send(side.outbuf)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._close(side.pipe)
            return
        del side.outbuf[:sent]
        self.dirty.add(side.pipe)
        if not side.outbuf and side.closed_by_peer:
            self._close(side.pipe)

    def _deliver_due(self, now: float) -> None:
        for queue in (self.to_server, self.to_client):
            while queue and queue[0][0] <= now:
                due, destination, data = queue.popleft()
                if not destination.pipe.open:
                    continue
                if data is None:
                    # The other side ended its stream: pass that on after the bytes before it.
                    destination.closed_by_peer = True
                    if not destination.outbuf:
                        self._close(destination.pipe)
                    continue
                destination.queued -= len(data)
                destination.outbuf += data
                self.dirty.add(destination.pipe)
                if len(self.lateness_us) < MAX_SAMPLES:
                    self.lateness_us.append((now - due) * 1e6)
                self._write(destination)

    def _next_due(self) -> float | None:
        heads = [queue[0][0] for queue in (self.to_server, self.to_client) if queue]
        return min(heads) if heads else None

    def lateness_summary(self) -> dict:
        ordered = sorted(self.lateness_us)
        summary: dict = {"chunks": len(ordered)}
        for name, fraction in (("p50", 0.50), ("p99", 0.99), ("max", 1.0)):
            if ordered:
                summary[f"late_us_{name}"] = round(ordered[max(0, int(len(ordered) * fraction + 0.5) - 1)], 1)
        return summary

    def serve(self, max_seconds: float, watch_stdin: bool) -> None:
        stdin_fd = sys.stdin.fileno() if watch_stdin else None
        try:
            if hasattr(os, "timerfd_create") and hasattr(select, "epoll"):
                self._serve_epoll(time.monotonic() + max_seconds, stdin_fd)
            else:
                self._serve_select(time.monotonic() + max_seconds, stdin_fd)
        finally:
            for side in list(self.sides.values()):
                self._close(side.pipe)
            self.listener.close()

    def _stdin_ended(self) -> bool:
        return not sys.stdin.buffer.raw.read(4096)

    def _serve_select(self, give_up: float, stdin_fd: int | None) -> None:
        clock = time.monotonic
        while not self.stopping:
            now = clock()
            if now >= give_up:
                break
            self._deliver_due(now)
            self.dirty.clear()  # the epoll loop's bookkeeping: this loop rebuilds its lists
            due = self._next_due()
            # Idle waits are short so that a stop asked for by a signal is seen
            # (Python restarts an interrupted select with the time left).
            timeout = IDLE_WAIT_S if due is None else max(0.0, min(due - now, IDLE_WAIT_S))
            readers = [self.listener.fileno()]
            if stdin_fd is not None:
                readers.append(stdin_fd)
            writers = []
            for fd, side in self.sides.items():
                if side.outbuf:
                    writers.append(fd)
                if not side.ended and side.peer.queued + len(side.peer.outbuf) < BACKLOG_LIMIT:
                    readers.append(fd)
            try:
                readable, writable, _ = select.select(readers, writers, [], timeout)
            except InterruptedError:
                continue
            now = clock()  # the moment of arrival of everything read below
            for fd in readable:
                if fd == stdin_fd:
                    if self._stdin_ended():
                        self.stopping = True
                    continue
                if fd == self.listener.fileno():
                    self._accept()
                    continue
                side = self.sides.get(fd)
                if side is not None:
                    self._read(side, now)
            for fd in writable:
                side = self.sides.get(fd)
                if side is not None and side.outbuf:
                    self._write(side)

    def _serve_epoll(self, give_up: float, stdin_fd: int | None) -> None:
        clock = time.monotonic
        timer = os.timerfd_create(time.CLOCK_MONOTONIC, flags=os.TFD_NONBLOCK | os.TFD_CLOEXEC)
        self.epoll = epoll = select.epoll()
        try:
            listener_fd = self.listener.fileno()
            epoll.register(listener_fd, select.EPOLLIN)
            epoll.register(timer, select.EPOLLIN)
            if stdin_fd is not None:
                epoll.register(stdin_fd, select.EPOLLIN)
            armed = None  # the due time the timer is set to
            while not self.stopping:
                now = clock()
                if now >= give_up:
                    break
                self._deliver_due(now)
                self._update_watches()
                due = self._next_due()
                if due != armed:
                    # Absolute, on the clock of time.monotonic(); 0 disarms.
                    os.timerfd_settime(timer, flags=os.TFD_TIMER_ABSTIME,
                                       initial=0 if due is None else max(due, 1e-9))
                    armed = due
                try:
                    events = epoll.poll(IDLE_WAIT_S)
                except InterruptedError:
                    continue
                now = clock()  # the moment of arrival of everything read below
                for fd, mask in events:
                    if fd == timer:
                        try:
                            os.read(timer, 8)
                        except BlockingIOError:
                            pass
                        armed = None  # fired (or about to): set it again for what is due next
                        continue
                    if fd == stdin_fd:
                        if self._stdin_ended():
                            self.stopping = True
                        continue
                    if fd == listener_fd:
                        self._accept()
                        continue
                    side = self.sides.get(fd)
                    if side is None:
                        continue
                    if mask & (select.EPOLLOUT | select.EPOLLERR) and side.outbuf:
                        self._write(side)
                    if mask & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR) \
                            and side.pipe.open and not side.ended:
                        self._read(side, now)
        finally:
            self.epoll = None
            epoll.close()
            os.close(timer)

    def _update_watches(self) -> None:
        """Changes the epoll watches of every side whose needs may have changed."""
        epoll = self.epoll
        for pipe in self.dirty:
            if not pipe.open:
                continue
            for side in (pipe.client, pipe.server):
                wanted = side.wanted()
                if wanted == side.events:
                    continue
                if side.events == 0:
                    epoll.register(side.fd, wanted)
                elif wanted == 0:
                    epoll.unregister(side.fd)
                else:
                    epoll.modify(side.fd, wanted)
                side.events = wanted
        self.dirty.clear()


def tighten_timer_slack() -> bool:
    """Asks for 1 µs of timer slack on this thread (Linux); False where that is not possible."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        return libc.prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--upstream-host", default=HOST)
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--delay-ms", type=float, default=0.35,
                        help="one-way delay in both directions (default 0.35)")
    parser.add_argument("--up-ms", type=float, help="client-to-server delay (default --delay-ms)")
    parser.add_argument("--down-ms", type=float, help="server-to-client delay (default --delay-ms)")
    parser.add_argument("--max-seconds", type=float, default=3600,
                        help="stop by itself after this long (default 3600)")
    parser.add_argument("--no-stdin-watch", action="store_true",
                        help="do not stop when standard input ends")
    options = parser.parse_args()
    up_ms = options.delay_ms if options.up_ms is None else options.up_ms
    down_ms = options.delay_ms if options.down_ms is None else options.down_ms
    if up_ms < 0 or down_ms < 0:
        parser.error("delays must not be negative")

    tighten_timer_slack()
    proxy = DelayProxy(options.upstream_port, up_ms / 1e3, down_ms / 1e3, options.port,
                       options.upstream_host)

    def stop(*_: object) -> None:
        proxy.stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(proxy.port, flush=True)
    proxy.serve(options.max_seconds, watch_stdin=not options.no_stdin_watch)
    print(json.dumps(proxy.lateness_summary()), file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
