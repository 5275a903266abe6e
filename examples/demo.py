"""Demo: token bucket and sliding window limiters on a throwaway local redis-server.

Fires a burst of requests for a few users through both limiters, flushes the
server's script cache, fires another burst (the scripts come back on their
own), and shows the log records of those reloads.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _velk_core  # noqa: E402
from ratelimit import SlidingWindowCounter, TokenBucket, wall_clock_ms  # noqa: E402
from throwaway_redis import ThrowawayRedis  # noqa: E402

BURSTS = {"alice": 12, "bob": 6, "carol": 25}
RELOAD_MARKERS = ("NOSCRIPT received", "load_script")


def fire(limiters: dict, now_ms: int) -> None:
    """Sends each user's burst, all in the same millisecond, and tabulates the outcome."""
    print((f"  {'user':<6} {'sent':>4}" + "".join(f"  {name:<24}" for name in limiters)).rstrip())
    for user, count in BURSTS.items():
        cells = []
        for limiter in limiters.values():
            decisions = [limiter.allow(user, now_ms=now_ms) for _ in range(count)]
            allowed = sum(d.allowed for d in decisions)
            denied = [d for d in decisions if not d.allowed]
            text = f"{allowed:>2} ok {len(denied):>2} denied"
            if denied:
                text += f" ({denied[0].retry_after_ms} ms)"
            cells.append(f"  {text:<24}")
        print(f"  {user:<6} {count:>4}" + "".join(cells).rstrip())


def main() -> None:
    with ThrowawayRedis() as server, tempfile.TemporaryDirectory() as workdir:
        log_file = os.path.join(workdir, "velk_debug.log")
        client = _velk_core.RedisClient(port=server.port, pool_size=3, log_file=log_file)
        limiters = {
            "token bucket": TokenBucket(client, capacity=10, refill_per_second=2),
            "sliding window": SlidingWindowCounter(client, limit=15, window_ms=2000),
        }
        print(f"redis-server on 127.0.0.1:{server.port}")
        print("token bucket: 10 tokens, refill 2/s; sliding window: 15 per 2000 ms")
        print("(in brackets: wait in ms after the first denial)")

        # The limiters get the clock from here, so each burst lands on one
        # moment however long the calls take; starting on a window boundary
        # gives the same numbers on every run.
        start = wall_clock_ms() // 2000 * 2000
        print("\nt = 0 ms, the first calls load the scripts:")
        fire(limiters, start)

        print("\nSCRIPT FLUSH ->", server.command("SCRIPT", "FLUSH").decode().strip())
        print("t = 2500 ms, scripts reloaded on demand; the sliding window still")
        print("counts 75% of the first window:")
        fire(limiters, start + 2500)
        del client

        print("\nreload records in the log:")
        with open(log_file, encoding="utf-8") as log:
            for line in log:
                if any(marker in line for marker in RELOAD_MARKERS):
                    print(" ", line.rstrip())


if __name__ == "__main__":
    main()
