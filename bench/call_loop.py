"""The driver that bench/instructions.py runs under callgrind: one contender's calls in a loop.

    python bench/call_loop.py CONTENDER --port P --sha SHA --calls N --warmup W --log-dir DIR

Sets up one client, makes W warm-up calls, then N calls of the same kind, and prints one JSON
line: the number of calls, the script's counter (first element of the reply) after the first and
after the last measured call, and what the contender ran on. For eval_sha_pipeline_5, a "call" is
a pipeline of five eval_sha (W and N count pipelines; the counter moves by five per pipeline). Nothing else is timed or printed,
so that two runs with different N differ by N calls and nothing more. The garbage collector is
paused from the first call on, as in bench/run.py.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import sys
from typing import Any, Callable

SCRIPT = "return {redis.call('INCRBY', KEYS[1], ARGV[1]), tonumber(ARGV[2])}"
KEY = "rl:bench"
ARGS = [1, 42]
KEY_PREFIX = "rl:"
RAW_KEYS = ["alice", "bob", "carol", "dave"]
HOST = "127.0.0.1"
PREHASHED = [KEY_PREFIX + hashlib.sha256(k.encode()).hexdigest() for k in RAW_KEYS]
PIPELINE_CALLS = 5  # eval_sha calls per pipeline

# Each loop makes its first call alone (to read the counter) and the rest in a
# plain `for`, the call written out as a caller would: no wrapper, no lambda.


def loop_eval_sha(client: Any, sha: str, calls: int, warmup: int, keys: list[str]) -> tuple:
    f = client.eval_sha
    args = list(ARGS)
    for _ in range(warmup):
        f(sha, keys, args)
    first = r = f(sha, keys, args)
    for _ in range(calls - 1):
        r = f(sha, keys, args)
    return first, r


def loop_eval_sha_pipeline(client: Any, sha: str, calls: int, warmup: int, keys: list[str]) -> tuple:
    """`calls` pipelines (a new one each time, as a request handler makes it) of five eval_sha,
    each the same command as loop_eval_sha's; returns the first call's result of the first
    measured pipeline and the last call's of the last one."""
    new = client.pipeline
    args = list(ARGS)
    key_lists = [keys] * PIPELINE_CALLS
    for _ in range(warmup):
        pipe = new()
        for k in key_lists:
            pipe.eval_sha(sha, k, args)
        pipe.execute()
    pipe = new()
    for k in key_lists:
        pipe.eval_sha(sha, k, args)
    first = r = pipe.execute()
    for _ in range(calls - 1):
        pipe = new()
        for k in key_lists:
            pipe.eval_sha(sha, k, args)
        r = pipe.execute()
    return first[0], r[-1]


def loop_eval_sha_async(client: Any, sha: str, calls: int, warmup: int, keys: list[str]) -> tuple:
    """The same calls awaited one after another by one task of a running asyncio loop: every
    call also pays for its future, the loop's wait for the reply and the task's wake-up."""
    import asyncio

    async def run() -> tuple:
        f = client.eval_sha
        args = list(ARGS)
        for _ in range(warmup):
            await f(sha, keys, args)
        first = r = await f(sha, keys, args)
        for _ in range(calls - 1):
            r = await f(sha, keys, args)
        return first, r

    return asyncio.run(run())


def loop_eval_sha_raw(client: Any, sha: str, calls: int, warmup: int, keys: list[str]) -> tuple:
    f = client.eval_sha
    args = list(ARGS)
    for _ in range(warmup):
        f(sha, keys, args, raw=True)
    first = r = f(sha, keys, args, raw=True)
    for _ in range(calls - 1):
        r = f(sha, keys, args, raw=True)
    return first, r


def loop_eval_script(client: Any, sha: str, calls: int, warmup: int) -> tuple:
    f = client.eval_script
    keys, args, prefix = list(RAW_KEYS), list(ARGS), KEY_PREFIX
    for _ in range(warmup):
        f(sha, SCRIPT, keys, args, prefix)
    first = r = f(sha, SCRIPT, keys, args, prefix)
    for _ in range(calls - 1):
        r = f(sha, SCRIPT, keys, args, prefix)
    return first, r


def loop_eval_script_keyword(client: Any, sha: str, calls: int, warmup: int) -> tuple:
    f = client.eval_script
    keys, args, prefix = list(RAW_KEYS), list(ARGS), KEY_PREFIX
    for _ in range(warmup):
        f(sha, SCRIPT, keys, args, key_prefix=prefix)
    first = r = f(sha, SCRIPT, keys, args, key_prefix=prefix)
    for _ in range(calls - 1):
        r = f(sha, SCRIPT, keys, args, key_prefix=prefix)
    return first, r


def loop_eval_script_raw(client: Any, sha: str, calls: int, warmup: int) -> tuple:
    f = client.eval_script
    keys, args, prefix = list(RAW_KEYS), list(ARGS), KEY_PREFIX
    for _ in range(warmup):
        f(sha, SCRIPT, keys, args, key_prefix=prefix, raw=True)
    first = r = f(sha, SCRIPT, keys, args, key_prefix=prefix, raw=True)
    for _ in range(calls - 1):
        r = f(sha, SCRIPT, keys, args, key_prefix=prefix, raw=True)
    return first, r


def loop_redis_py(client: Any, sha: str, calls: int, warmup: int) -> tuple:
    f = client.evalsha
    key, a, b = KEY, ARGS[0], ARGS[1]
    for _ in range(warmup):
        f(sha, 1, key, a, b)
    first = r = f(sha, 1, key, a, b)
    for _ in range(calls - 1):
        r = f(sha, 1, key, a, b)
    return first, r


def loop_redis_asyncio(port: int, sha: str, calls: int, warmup: int) -> tuple[tuple, str]:
    """redis.asyncio's evalsha awaited one call after another by one task, as
    loop_eval_sha_async does with AsyncRedisClient."""
    import asyncio

    import redis.asyncio
    import redis.asyncio.connection

    async def run() -> tuple:
        client = redis.asyncio.Redis(host=HOST, port=port, socket_timeout=30,
                                     socket_connect_timeout=30)
        f = client.evalsha
        key, a, b = KEY, ARGS[0], ARGS[1]
        for _ in range(warmup):
            await f(sha, 1, key, a, b)
        first = r = await f(sha, 1, key, a, b)
        for _ in range(calls - 1):
            r = await f(sha, 1, key, a, b)
        await client.aclose()
        return first, r

    return asyncio.run(run()), redis.asyncio.connection.DefaultParser.__name__


def velk_client(port: int, log_dir: str, **extra: Any) -> Any:
    import _velk_core

    return _velk_core.RedisClient(host=HOST, port=port, pool_size=1, timeout_ms=5000,
                                  log_file=f"{log_dir}/velk_debug.log", **extra)


def velk_async_client(port: int, log_dir: str) -> Any:
    import _velk_core

    return _velk_core.AsyncRedisClient(host=HOST, port=port, pool_size=1, timeout_ms=5000,
                                       log_file=f"{log_dir}/velk_debug.log")


def redis_py_client(port: int) -> tuple[Any, str]:
    import redis

    client = redis.Redis(host=HOST, port=port, single_connection_client=True,
                         socket_timeout=30, socket_connect_timeout=30)
    client.ping()
    connection = client.connection
    parser = type(getattr(connection, "_parser", None)).__name__
    return client, f"{parser}, RESP{getattr(connection, 'protocol', '?')}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("contender", choices=["eval_sha", "eval_sha_release_gil", "eval_sha_async",
                                              "eval_sha_pipeline_5", "eval_sha_4",
                                              "eval_script_4", "eval_script_4_keyword",
                                              "eval_sha_raw", "eval_script_4_raw", "eval_sha_sentinel", "redis_py",
                                              "redis_asyncio"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--sha", required=True)
    parser.add_argument("--calls", type=int, required=True)
    parser.add_argument("--warmup", type=int, required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--sentinel-port", type=int, help="eval_sha_sentinel: a Sentinel naming the server")
    options = parser.parse_args()
    if options.calls < 1 or options.warmup < 0:
        parser.error("--calls must be at least 1, --warmup at least 0")

    name, sha, calls, warmup = options.contender, options.sha, options.calls, options.warmup
    info = ""
    run: Callable[[], tuple]
    if name == "redis_py":
        client, info = redis_py_client(options.port)
        run = lambda: loop_redis_py(client, sha, calls, warmup)  # noqa: E731
    elif name == "redis_asyncio":
        def run() -> tuple:
            nonlocal info
            result, info = loop_redis_asyncio(options.port, sha, calls, warmup)
            return result
    elif name == "eval_sha_async":
        client = velk_async_client(options.port, options.log_dir)
        run = lambda: loop_eval_sha_async(client, sha, calls, warmup, [KEY])  # noqa: E731
    else:
        extra = {"release_gil": True} if name == "eval_sha_release_gil" else {}
        if name == "eval_sha_sentinel":
            # The master found by asking the Sentinel; the port given is not used.
            extra = {"sentinels": [("127.0.0.1", options.sentinel_port)], "service_name": "velk-throwaway"}
        client = velk_client(options.port, options.log_dir, **extra)
        if name in ("eval_sha", "eval_sha_release_gil", "eval_sha_sentinel"):
            run = lambda: loop_eval_sha(client, sha, calls, warmup, [KEY])  # noqa: E731
        elif name == "eval_sha_pipeline_5":
            run = lambda: loop_eval_sha_pipeline(client, sha, calls, warmup, [KEY])  # noqa: E731
        elif name == "eval_sha_4":
            run = lambda: loop_eval_sha(client, sha, calls, warmup, list(PREHASHED))  # noqa: E731
        elif name == "eval_script_4":
            run = lambda: loop_eval_script(client, sha, calls, warmup)  # noqa: E731
        elif name == "eval_sha_raw":
            run = lambda: loop_eval_sha_raw(client, sha, calls, warmup, [KEY])  # noqa: E731
        elif name == "eval_script_4_raw":
            run = lambda: loop_eval_script_raw(client, sha, calls, warmup)  # noqa: E731
        else:
            run = lambda: loop_eval_script_keyword(client, sha, calls, warmup)  # noqa: E731

    gc.collect()
    gc.disable()
    first, last = run()
    gc.enable()
    for result in (first, last):
        if not (isinstance(result, list) and len(result) == 2 and int(result[1]) == ARGS[1]):
            raise RuntimeError(f"unexpected result {result!r}")
    print(json.dumps({"calls": calls, "first": int(first[0]), "last": int(last[0]),
                      "info": info}))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
