"""A throwaway local redis-server on a free loopback port, for demos and benchmarks."""

from __future__ import annotations

import shutil
import socket
import subprocess
import tempfile
import time


class ThrowawayRedis:
    def __init__(self) -> None:
        self.directory = tempfile.TemporaryDirectory(prefix="velk-redis-")
        self.port = 0
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> "ThrowawayRedis":
        binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.process = subprocess.Popen(
                [binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", self.directory.name],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            if self._ready():
                return self
            self.process.kill()
            self.process.wait()
        raise RuntimeError("could not start redis-server")

    def _ready(self) -> bool:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as sock:
                    sock.sendall(b"PING\r\n")
                    if sock.recv(16).startswith(b"+PONG"):
                        return True
            except OSError:
                time.sleep(0.02)
        return False

    def command(self, *words: str) -> bytes:
        """Sends one inline command on a fresh connection and returns the raw reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            sock.sendall(" ".join(words).encode() + b"\r\n")
            return sock.recv(4096)

    def __exit__(self, *exc) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.directory.cleanup()


class ThrowawaySentinel:
    """A throwaway Sentinel watching `master_port` as SERVICE (one Sentinel, quorum 1)."""

    SERVICE = "velk-throwaway"

    def __init__(self, master_port: int) -> None:
        self.master_port = master_port
        self.directory = tempfile.TemporaryDirectory(prefix="velk-sentinel-")
        self.port = 0
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> "ThrowawaySentinel":
        binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            config = f"{self.directory.name}/sentinel.conf"
            with open(config, "w") as out:
                out.write(f"port {self.port}\nbind 127.0.0.1\ndir {self.directory.name}\n"
                          f"sentinel monitor {self.SERVICE} 127.0.0.1 {self.master_port} 1\n")
            self.process = subprocess.Popen([binary, config, "--sentinel"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ThrowawayRedis._ready(self):
                return self
            self.process.kill()
            self.process.wait()
        raise RuntimeError("could not start a Sentinel")

    def __exit__(self, *exc) -> None:
        ThrowawayRedis.__exit__(self, *exc)
