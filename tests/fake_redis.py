"""A misbehaving Redis stand-in, run as its own process.

The module holds the interpreter lock for the whole of every call, so a fake
server living in the test's own interpreter could never answer. Usage:
    python fake_redis.py MODE ACCEPT_LOG
prints the port it listens on, then serves until killed, appending a line to
ACCEPT_LOG for every connection it accepts. For each chunk of request bytes
read, a connection answers according to MODE.
"""

import socket
import sys
import threading

ANSWERS = {
    "non-utf8-status": b"+\xff\xfe\r\n",   # a status reply that is not UTF-8
    "garbage": b"!not resp at all\r\n",     # not a RESP type byte: a protocol error
    "silent": None,                          # reads, never answers
    "pong": b"+PONG\r\n",
}


def serve(conn: socket.socket, answer: bytes | None) -> None:
    with conn:
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            if answer is not None:
                conn.sendall(answer)


def main() -> None:
    answer = ANSWERS[sys.argv[1]]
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
        threading.Thread(target=serve, args=(conn, answer), daemon=True).start()


if __name__ == "__main__":
    main()
