"""Smoke run of an installed wheel against a local Redis.

    python smoke_wheel.py PORT LOG_FILE KEY

Pings, loads a script, runs it by its hash and by eval_script (under a key
prefix) with the blocking client, then by its hash with the asyncio one, with
KEY (a key of its own for each run) as the counter. Prints the module's path
when every step worked; an assertion or import error otherwise.
"""

import asyncio
import hashlib
import sys

import _velk_core

port, log_file, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
script = "return redis.call(\"INCRBY\", KEYS[1], ARGV[1])"
sha1 = hashlib.sha1(script.encode()).hexdigest()

client = _velk_core.RedisClient(port=port, pool_size=2, log_file=log_file)
assert client.ping() == "PONG"
assert client.load_script(script) == sha1
assert client.eval_sha(sha1, [key], [5]) == [5]
assert client.eval_script(sha1, script, [key], [2], key_prefix="p:") == [2]


async def main() -> None:
    async with _velk_core.AsyncRedisClient(port=port, pool_size=2, log_file=log_file) as async_client:
        assert await async_client.eval_sha(sha1, [key], [1]) == [6]


asyncio.run(main())
print("smoke run passed:", _velk_core.__file__)
