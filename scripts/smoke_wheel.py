"""Smoke run of an installed wheel: one client against a local Redis.

    python smoke_wheel.py PORT LOG_FILE KEY

Pings, loads a script, runs it by its hash and by eval_script (under a key
prefix), with KEY (a key of its own for each run) as the counter. Prints the
module's path when every step worked; an assertion or import error otherwise.
"""

import hashlib
import sys

import _velk_core

client = _velk_core.RedisClient(port=int(sys.argv[1]), pool_size=2, log_file=sys.argv[2])
assert client.ping() == "PONG"
script = "return redis.call(\"INCRBY\", KEYS[1], ARGV[1])"
key = sys.argv[3]
sha = client.load_script(script)
assert client.eval_sha(sha, [key], [5]) == [5]
assert client.eval_script(hashlib.sha1(script.encode()).hexdigest(), script, [key], [2], key_prefix="p:") == [2]
print("smoke run passed:", _velk_core.__file__)
