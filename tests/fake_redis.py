"""A misbehaving Redis stand-in, run as its own process.

The default client holds the interpreter lock for the whole of every call, so
a stand-in living in the test's own interpreter could never answer. Usage:
    python fake_redis.py MODE ACCEPT_LOG
prints the port it listens on, then serves until killed, appending a line to
ACCEPT_LOG for every connection it accepts and a line with the hex of every
chunk of request bytes to ACCEPT_LOG.requests. For each chunk read, a
connection answers according to MODE:
    one of the names in ANSWERS       that fixed answer (None: never answers)
    reply:HEX                         the bytes HEX, at once
    trickle:HEX                       the bytes HEX, one byte every 100 ms
    drip:HEX                          the bytes HEX, one byte every 5 ms (most bytes reach the
                                      client in a read of their own)
    nested:DEPTH                      an integer inside DEPTH nested arrays (a reply too large
                                      to give as HEX)
    then:HEX1:HEX2                    the bytes HEX1 to the first request, HEX2 to every later one
    close                             closes the connection without answering
    reset                             closes the connection with a TCP reset, unanswered
    deaf                              accepts connections and never reads from them
    backlog-full                      answers +PONG, but first keeps its accept queue full
                                      until a connection attempt has been turned away, so
                                      a client's handshake only completes when its SYN is
                                      sent again (about 1 s later)
"""

import socket
import struct
import sys
import threading
import time

ANSWERS = {
    "non-utf8-status": b"+\xff\xfe\r\n",   # a status reply that is not UTF-8
    "garbage": b"!not resp at all\r\n",     # not a RESP type byte: a protocol error
    "silent": None,                          # reads, never answers
    "pong": b"+PONG\r\n",
}


def answerer(mode: str):
    """A function (connection) -> bool that answers one request; False ends the connection."""
    kind, _, arg = mode.partition(":")
    if kind == "reply":
        data = bytes.fromhex(arg)
        return lambda conn: conn.sendall(data) or True
    if kind in ("trickle", "drip"):
        data = bytes.fromhex(arg)
        pause = 0.1 if kind == "trickle" else 0.005

        def trickle(conn):
            if kind == "drip":
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # not held back to join the next
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(pause)
            return True
        return trickle
    if kind == "then":
        first, later = (bytes.fromhex(part) for part in arg.split(":"))
        answered = threading.Event()  # answers come from a thread per connection

        def first_then_later(conn):
            conn.sendall(later if answered.is_set() else first)
            answered.set()
            return True
        return first_then_later
    if kind == "nested":
        data = b"*1\r\n" * int(arg) + b":1\r\n"
        return lambda conn: conn.sendall(data) or True
    if kind == "close":
        return lambda conn: False
    if kind == "reset":
        def reset(conn):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        return reset
    if kind in ("deaf", "backlog-full"):
        return lambda conn: conn.sendall(b"+PONG\r\n") or True
    answer = ANSWERS[mode]
    if answer is None:
        return lambda conn: True
    return lambda conn: conn.sendall(answer) or True


def serve(conn: socket.socket, answer, request_log: str) -> None:
    with conn:
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            with open(request_log, "a") as log:
                log.write(data.hex() + "\n")
            try:
                if not answer(conn):
                    return
            except OSError:
                return


def listen_drops() -> int:
    """The kernel's count of connection attempts turned away by full accept queues."""
    with open("/proc/net/netstat") as stats:
        lines = stats.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split(), values.split()))["ListenDrops"])
    raise RuntimeError("no TcpExt ListenDrops counter")


def fill_accept_queue(listener: socket.socket) -> socket.socket:
    """With a backlog of 0, one connection nobody accepts fills the queue."""
    listener.listen(0)
    filler = socket.create_connection(listener.getsockname())
    drops = listen_drops()
    probe = socket.socket()
    probe.setblocking(False)
    probe.connect_ex(listener.getsockname())  # its SYN must be turned away
    deadline = time.monotonic() + 2
    while listen_drops() == drops:
        if time.monotonic() > deadline:
            raise RuntimeError("the accept queue did not fill up")
        time.sleep(0.01)
    probe.close()
    return filler


def wait_for_turned_away(drops: int) -> None:
    deadline = time.monotonic() + 10
    while listen_drops() == drops and time.monotonic() < deadline:
        time.sleep(0.005)


def main() -> None:
    mode = sys.argv[1]
    answer = answerer(mode)
    accept_log = sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    if mode == "backlog-full":
        filler = fill_accept_queue(listener)
        drops = listen_drops()
    else:
        listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    if mode == "backlog-full":
        wait_for_turned_away(drops)
    held = []
    while True:
        conn, _ = listener.accept()
        with open(accept_log, "a") as log:
            log.write("accepted\n")
        if mode == "deaf":
            held.append(conn)  # kept open, never read: the client's writes fill the buffers
            continue
        threading.Thread(target=serve, args=(conn, answer, accept_log + ".requests"),
                         daemon=True).start()


if __name__ == "__main__":
    main()
