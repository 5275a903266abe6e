#!/usr/bin/env python3
"""Soak: a long run of eval_script calls on one client must not leak.

Against a throwaway local redis-server, one client (pool_size 2 by default) runs CALLS
eval_script calls, each checked. Now and then the server forgets the script (SCRIPT FLUSH), so
the reload path and its retries run too. After a warm-up (the first tenth of the calls) the
process's resident memory (VmRSS) and its number of open file descriptors are sampled; the run
fails if resident memory grew by 1 MB or more from the end of the warm-up to the end of the
run, if the descriptor count differs, or if any result was wrong.

    python bench/soak.py                    # a million calls
    python bench/soak.py --calls 20000      # short version
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from throwaway_redis import ThrowawayRedis  # noqa: E402

import _velk_core  # noqa: E402

# Counts per key and echoes the call's own number (sent as an argument, read back from a
# string reply), so a result meant for another call cannot pass.
SCRIPT = "return {redis.call('INCR', KEYS[1]), ARGV[1]}"
SCRIPT_SHA = hashlib.sha1(SCRIPT.encode()).hexdigest()
KEY_COUNT = 64
RSS_LIMIT_KB = 1024
RELOAD_WARNING = "NOSCRIPT received, re-loading script..."


def rss_kb() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=1_000_000, help="eval_script calls (default: a million)")
    parser.add_argument("--pool-size", type=int, default=2)
    parser.add_argument("--warmup", type=float, default=0.1, help="share of the calls before sampling starts")
    parser.add_argument("--samples", type=int, default=100, help="samples after the warm-up")
    parser.add_argument("--flushes", type=int, default=10,
                        help="times the server forgets the script, spread over the run")
    parser.add_argument("--time-limit", type=float, default=900, help="seconds before the run gives up")
    args = parser.parse_args(argv)
    if args.calls < 100 or not 0 < args.warmup < 1 or args.samples < 1 or args.flushes < 0:
        parser.error("need --calls >= 100, 0 < --warmup < 1, --samples >= 1, --flushes >= 0")
    return args


def soak(args: argparse.Namespace, server: ThrowawayRedis, log_file: Path) -> list[str]:
    """Runs the calls and returns what went wrong (nothing when the run passed)."""
    problems: list[str] = []
    client = _velk_core.RedisClient(port=server.port, pool_size=args.pool_size, timeout_ms=2000,
                                    log_file=str(log_file))
    if client.load_script(SCRIPT) != SCRIPT_SHA:
        return ["load_script did not return the script's SHA1"]

    names = [f"soak-{k}" for k in range(KEY_COUNT)]
    calls = args.calls
    warmup_end = int(calls * args.warmup)
    every = max(1, (calls - warmup_end) // args.samples)
    flush_at = {int((k + 0.5) * calls / args.flushes) for k in range(args.flushes)}

    samples: list[tuple[int, int, int]] = []  # (call, rss KB, open fds)
    wrong = 0
    started = time.monotonic()
    deadline = started + args.time_limit
    done = 0
    for i in range(calls):
        if i in flush_at:
            server.command("SCRIPT", "FLUSH")
        if i >= warmup_end and (i - warmup_end) % every == 0:
            if i == warmup_end:
                gc.collect()
            samples.append((i, rss_kb(), open_fds()))
            if time.monotonic() > deadline:
                problems.append(f"time limit of {args.time_limit:.0f} s reached after {i} calls")
                break
        result = client.eval_script(SCRIPT_SHA, SCRIPT, [names[i % KEY_COUNT]], [i], key_prefix="soak:")
        if result != [i // KEY_COUNT + 1, i]:
            wrong += 1
            if wrong <= 5:
                problems.append(f"call {i} returned {result}, expected {[i // KEY_COUNT + 1, i]}")
        done += 1
    elapsed = time.monotonic() - started
    gc.collect()
    samples.append((done, rss_kb(), open_fds()))

    if wrong:
        problems.append(f"{wrong} wrong results")
    if done == calls:
        with open(log_file, encoding="utf-8", errors="replace") as log:
            reloads = sum(RELOAD_WARNING in line for line in log)
        if reloads != len(flush_at):
            problems.append(f"{reloads} script reloads logged for {len(flush_at)} flushes")
    if client.ping() != "PONG":
        problems.append("the client no longer answers PING")
    del client

    (_, rss_start, fds_start), (_, rss_end, fds_end) = samples[0], samples[-1]
    rss_max = max(rss for _, rss, _ in samples)
    growth = rss_end - rss_start
    print(f"calls: {done} in {elapsed:.1f} s ({elapsed / max(done, 1) * 1e6:.1f} us per call), "
          f"pool_size {args.pool_size}, {len(flush_at)} script flushes")
    print(f"RSS after warm-up (call {samples[0][0]}): {rss_start} KB, at end: {rss_end} KB, "
          f"growth: {growth} KB (highest sample {rss_max} KB, {len(samples)} samples)")
    print(f"open file descriptors: {fds_start} after warm-up, {fds_end} at end")
    if growth >= RSS_LIMIT_KB:
        problems.append(f"resident memory grew by {growth} KB after warm-up (limit: under {RSS_LIMIT_KB} KB)")
    if fds_end != fds_start:
        problems.append(f"open file descriptors went from {fds_start} to {fds_end}")
    return problems


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    print(f"python {sys.version.split()[0]}, {_velk_core.__file__}")
    with tempfile.TemporaryDirectory(prefix="velk-soak-") as directory, ThrowawayRedis() as server:
        problems = soak(args, server, Path(directory) / "velk.log")
    for problem in problems:
        print(f"FAIL {problem}")
    print("soak: passed" if not problems else "soak: FAILED")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
