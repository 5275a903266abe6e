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
    close                             closes the connection without answering
"""

import socket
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
    if kind == "trickle":
        data = bytes.fromhex(arg)

        def trickle(conn):
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(0.1)
            return True
        return trickle
    if kind == "close":
        return lambda conn: False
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


def main() -> None:
    answer = answerer(sys.argv[1])
    accept_log = sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with open(accept_log, "a") as log:
            log.write("accepted\n")
        threading.Thread(target=serve, args=(conn, answer, accept_log + ".requests"),
                         daemon=True).start()


if __name__ == "__main__":
    main()
