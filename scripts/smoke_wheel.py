"""Smoke run of an installed wheel: python smoke_wheel.py PORT LOG_FILE KEY

Imports _velk_core and runs a script on the redis-server at 127.0.0.1:PORT
with both clients' basic calls; KEY is a key of this run's own."""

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
