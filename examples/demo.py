"""Demo: a client against a throwaway local redis-server, and the log it wrote."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _velk_core  # noqa: E402
from throwaway_redis import ThrowawayRedis  # noqa: E402


def main() -> None:
    with ThrowawayRedis() as server, tempfile.TemporaryDirectory() as workdir:
        log_file = os.path.join(workdir, "velk_debug.log")
        print(f"redis-server on 127.0.0.1:{server.port}")
        client = _velk_core.RedisClient(port=server.port, pool_size=3, log_file=log_file)
        for _ in range(3):
            print("ping ->", client.ping())
        del client
        print(f"\n--- {log_file} ---")
        with open(log_file, encoding="utf-8") as log:
            print(log.read(), end="")


if __name__ == "__main__":
    main()
