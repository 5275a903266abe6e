"""The token bucket of ratelimit.py, called from asyncio code.

`_velk_core.AsyncRedisClient` runs on the event loop itself: its calls are awaited like any
other, each request's task waits for its own reply while the loop goes on serving others,
and many calls are in flight on each of its `pool_size` connections. No thread is started.

A burst of requests from a few users arrives at once, one task per request; each user may
make 5 requests, after which a token comes back every 50 seconds.

    python examples/asyncio_ratelimit.py               # on a throwaway local redis-server
    python examples/asyncio_ratelimit.py --port 6379   # on a server of yours (keys "tb:...")
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _velk_core  # noqa: E402
from ratelimit import Decision, TokenBucket  # noqa: E402
from throwaway_redis import ThrowawayRedis  # noqa: E402

POOL_SIZE = 2
REQUESTS = {"alice": 12, "bob": 3, "carol": 8}


async def handle(bucket: TokenBucket, user: str) -> Decision:
    """What a request handler does: ask the limiter, awaiting its answer."""
    return await bucket.allow_async(user)


async def serve_burst(host: str, port: int, log_file: str) -> dict[str, list[Decision]]:
    async with _velk_core.AsyncRedisClient(host=host, port=port, pool_size=POOL_SIZE,
                                           log_file=log_file) as client:
        bucket = TokenBucket(client, capacity=5, refill_per_second=0.02)
        return await serve_requests(bucket)


async def serve_requests(bucket: TokenBucket) -> dict[str, list[Decision]]:
    users = [user for user, count in REQUESTS.items() for _ in range(count)]
    decisions = await asyncio.gather(*(handle(bucket, user) for user in users))
    outcome: dict[str, list[Decision]] = {user: [] for user in REQUESTS}
    for user, decision in zip(users, decisions):
        outcome[user].append(decision)
    return outcome


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, help="a running server (default: start a throwaway one)")
    options = parser.parse_args()

    with contextlib.ExitStack() as stack:
        port = options.port
        if port is None:
            port = stack.enter_context(ThrowawayRedis()).port
        workdir = stack.enter_context(tempfile.TemporaryDirectory())
        print(f"redis-server on {options.host}:{port}; token bucket: 5 tokens, 1 more every 50 s")
        outcome = asyncio.run(serve_burst(options.host, port, os.path.join(workdir, "velk_debug.log")))
        for user, decisions in outcome.items():
            allowed = sum(d.allowed for d in decisions)
            waits = [d.retry_after_ms for d in decisions if not d.allowed]
            line = f"{user}: {allowed} of {len(decisions)} allowed"
            if waits:
                line += f", the others told to retry in {min(waits) / 1000:.0f} s"
            print(line)


if __name__ == "__main__":
    main()
