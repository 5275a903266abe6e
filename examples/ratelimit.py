"""Three classic rate limiters on top of `_velk_core.RedisClient.eval_script`.

Each limiter is one Lua script plus a thin Python driver. The driver hashes the
script text once (SHA1, the same digest Redis uses for its script cache) and
hands both the digest and the text to `eval_script`: the first call finds the
script missing and has it loaded, every later call is a single EVALSHA, and a
server that lost its script cache (restart, SCRIPT FLUSH) is handled the same
way as the first call.

Time is an argument, never `redis.call('TIME')`: callers pass `now_ms` (tests
drive the clock by hand), or the driver reads this process's wall clock.

The moving window takes its time in seconds as a float and says "denied" with
Lua `false`: it runs with `raw=True`, which sends floats as Python writes them
and returns `false` as None. It also shows what to do when Redis cannot
answer: fail open or closed by policy, and use the failure's `may_have_run` to
know whether the request may have been counted all the same.

Redis runs Lua 5.1, where every number is a double. The scripts keep all state
as whole numbers well below 2^53, so every sum, product and comparison is
exact, and Redis writes such numbers back in full. Divisions go through
`floor_div`/`ceil_div`, which correct the rounded quotient.
"""

from __future__ import annotations

import hashlib
import time
import uuid
from dataclasses import dataclass
from typing import Any, Protocol, Sequence, Union

import _velk_core

Key = Union[str, bytes]

# Extra lifetime given to every key beyond the moment its state stops
# mattering, to absorb clock differences between callers and the server.
EXPIRY_SLACK_MS = 1000

# Bounds that keep the scripts' numbers exact as doubles.
MAX_CAPACITY = 10**9
MAX_LIMIT_TIMES_WINDOW = 2**50

_LUA_HELPERS = """
local function floor_div(a, b)
  local q = math.floor(a / b)
  if q * b > a then q = q - 1 end
  return q
end

local function ceil_div(a, b)
  return -floor_div(-a, b)
end
"""

# KEYS[1]: hash with the bucket level in micro-tokens (`tokens`) and the time
#          of the last refill in ms (`ts`). A missing key is a full bucket.
# ARGV:    capacity (tokens), refill rate (milli-tokens per second), now (ms),
#          cost (tokens), expiry slack (ms).
# Returns: {allowed 1/0, whole tokens left, ms until `cost` tokens are there
#          (0 when allowed, -1 when cost exceeds the capacity)}.
#
# A milli-token per second is exactly a micro-token per millisecond, so
# refilling is `elapsed_ms * rate` micro-tokens with nothing rounded away.
TOKEN_BUCKET_LUA = _LUA_HELPERS + """
local MICRO = 1000000
local capacity = tonumber(ARGV[1]) * MICRO
local rate = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local cost = tonumber(ARGV[4]) * MICRO

local state = redis.call('HMGET', KEYS[1], 'tokens', 'ts')
local level = tonumber(state[1])
local last = tonumber(state[2])
if level == nil or last == nil then
  level = capacity
  last = now
elseif now > last then
  -- A clock behind the stored time refills nothing and keeps `last`.
  local missing = capacity - level
  if missing > 0 then
    local elapsed = now - last
    if elapsed >= ceil_div(missing, rate) then
      level = capacity
    else
      level = level + elapsed * rate
    end
  end
  last = now
end

local allowed = 0
local retry_after = 0
if cost > capacity then
  retry_after = -1
elseif cost <= level then
  level = level - cost
  allowed = 1
else
  retry_after = ceil_div(cost - level, rate)
end

redis.call('HSET', KEYS[1], 'tokens', level, 'ts', last)
-- Once the bucket would be full again the key carries no information.
redis.call('PEXPIRE', KEYS[1], ceil_div(capacity - level, rate) + tonumber(ARGV[5]))
return {allowed, floor_div(level, MICRO), retry_after}
"""

# KEYS[1]: hash with the index of the current fixed window (`win`), the count
#          in it (`cur`) and the count in the window before it (`prev`).
# ARGV:    limit, window length (ms), now (ms), cost, expiry slack (ms).
# Returns: {allowed 1/0, requests left, ms until a request of `cost` would be
#          allowed (0 when allowed, -1 when cost exceeds the limit)}.
#
# The estimate is cur + prev * (size - elapsed) / size, where elapsed is how
# far `now` is into the current window. Everything is compared multiplied by
# `size` so no fraction is ever formed.
SLIDING_WINDOW_LUA = _LUA_HELPERS + """
local limit = tonumber(ARGV[1])
local size = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])

local win = floor_div(now, size)
local t = now
local state = redis.call('HMGET', KEYS[1], 'win', 'cur', 'prev')
local stored = tonumber(state[1])
local cur, prev = 0, 0
if stored == win then
  cur = tonumber(state[2])
  prev = tonumber(state[3])
elseif stored == win - 1 then
  prev = tonumber(state[2])
elseif stored ~= nil and stored > win then
  -- A caller whose clock is behind the one that opened the stored window
  -- is counted at the start of that window, the strictest moment in it.
  win = stored
  t = win * size
  cur = tonumber(state[2])
  prev = tonumber(state[3])
end

local elapsed = t - win * size
local budget = limit * size - prev * (size - elapsed) - cur * size

local allowed = 0
local retry_after = 0
if cost > limit then
  retry_after = -1
elseif cost * size <= budget then
  cur = cur + cost
  budget = budget - cost * size
  allowed = 1
else
  local room = limit - cur - cost
  if room >= 0 then
    -- Fits once enough of the previous window has slid out:
    -- prev * (size - e) <= room * size.
    retry_after = win * size + size - floor_div(room * size, prev) - now
  else
    -- Only after this window has become the previous one:
    -- cur * (size - e) <= (limit - cost) * size, in the next window.
    retry_after = (win + 1) * size + size - floor_div((limit - cost) * size, cur) - now
  end
end

redis.call('HSET', KEYS[1], 'win', win, 'cur', cur, 'prev', prev)
-- After the next window ends neither count is looked at again.
redis.call('PEXPIRE', KEYS[1], (win + 2) * size - now + tonumber(ARGV[5]))
local remaining = floor_div(budget, size)
if remaining < 0 then remaining = 0 end
return {allowed, remaining, retry_after}
"""


# KEYS[1]: sorted set of the requests in the window, each scored by its time
#          in seconds.
# ARGV:    limit, window length (s), now (s), a unique id for this request.
# Returns: the number of requests in the window with this one, or false (the
#          request is denied and not recorded).
MOVING_WINDOW_LUA = """
local limit = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
local count = redis.call('ZCARD', KEYS[1])
if count >= limit then
  return false
end
redis.call('ZADD', KEYS[1], ARGV[3], ARGV[4])
redis.call('PEXPIRE', KEYS[1], math.ceil(window * 1000))
return count + 1
"""


class ScriptClient(Protocol):
    def eval_script(self, script_sha: str, script_content: str, keys: Sequence[Key],
                    args: Sequence[Any], key_prefix: str = "", *, raw: bool = False) -> Any: ...


@dataclass(frozen=True)
class Decision:
    allowed: bool
    remaining: int
    retry_after_ms: int  # 0 when allowed; -1 when the request can never fit


def wall_clock_ms() -> int:
    return int(time.time() * 1000)


def _positive_int(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return value


class _ScriptLimiter:
    script: str

    def __init__(self, client: ScriptClient, key_prefix: str) -> None:
        self.client = client
        self.key_prefix = key_prefix
        self.sha = hashlib.sha1(self.script.encode("utf-8")).hexdigest()

    def _run(self, key: Key, args: Sequence[int]) -> Decision:
        return self._decision(self.client.eval_script(
            self.sha, self.script, [key], [*args, EXPIRY_SLACK_MS], key_prefix=self.key_prefix))

    async def _run_async(self, key: Key, args: Sequence[int]) -> Decision:
        return self._decision(await self.client.eval_script(
            self.sha, self.script, [key], [*args, EXPIRY_SLACK_MS], key_prefix=self.key_prefix))

    @staticmethod
    def _decision(result: list[int]) -> Decision:
        allowed, remaining, retry_after = result
        return Decision(bool(allowed), remaining, retry_after)


class TokenBucket(_ScriptLimiter):
    """Holds up to `capacity` tokens, refilled continuously at `refill_per_second`.

    A request takes `cost` tokens if that many are there. The rate may be
    fractional down to a thousandth of a token per second.
    """

    script = TOKEN_BUCKET_LUA

    def __init__(self, client: ScriptClient, capacity: int, refill_per_second: float,
                 key_prefix: str = "tb:") -> None:
        super().__init__(client, key_prefix)
        self.capacity = _positive_int("capacity", capacity)
        if capacity > MAX_CAPACITY:  # the script counts in micro-tokens
            raise ValueError(f"capacity must be at most {MAX_CAPACITY}, got {capacity}")
        self.rate_milli = round(refill_per_second * 1000)
        if self.rate_milli < 1:
            raise ValueError(
                f"refill_per_second must be at least 0.001, got {refill_per_second!r}")

    def allow(self, key: Key, cost: int = 1, now_ms: int | None = None) -> Decision:
        return self._run(key, self._args(cost, now_ms))

    async def allow_async(self, key: Key, cost: int = 1, now_ms: int | None = None) -> Decision:
        """The same on an AsyncRedisClient."""
        return await self._run_async(key, self._args(cost, now_ms))

    def _args(self, cost: int, now_ms: int | None) -> list[int]:
        cost = _positive_int("cost", cost)
        now = wall_clock_ms() if now_ms is None else now_ms
        return [self.capacity, self.rate_milli, now, cost]


class SlidingWindowCounter(_ScriptLimiter):
    """At most `limit` requests per `window_ms`, estimated from two fixed windows.

    The count of the previous window is weighted by how much of it still
    overlaps the sliding window that ends now.
    """

    script = SLIDING_WINDOW_LUA

    def __init__(self, client: ScriptClient, limit: int, window_ms: int,
                 key_prefix: str = "sw:") -> None:
        super().__init__(client, key_prefix)
        self.limit = _positive_int("limit", limit)
        self.window_ms = _positive_int("window_ms", window_ms)
        if limit * window_ms > MAX_LIMIT_TIMES_WINDOW:  # the script's largest product
            raise ValueError(f"limit * window_ms must be at most {MAX_LIMIT_TIMES_WINDOW}")

    def allow(self, key: Key, cost: int = 1, now_ms: int | None = None) -> Decision:
        return self._run(key, self._args(cost, now_ms))

    async def allow_async(self, key: Key, cost: int = 1, now_ms: int | None = None) -> Decision:
        """The same on an AsyncRedisClient."""
        return await self._run_async(key, self._args(cost, now_ms))

    def _args(self, cost: int, now_ms: int | None) -> list[int]:
        cost = _positive_int("cost", cost)
        now = wall_clock_ms() if now_ms is None else now_ms
        if now < 0:
            raise ValueError(f"now_ms must not be negative, got {now}")
        return [self.limit, self.window_ms, now, cost]


@dataclass(frozen=True)
class WindowDecision:
    allowed: bool
    count: int | None  # requests in the window with this one; None when denied or unknown
    # Whether this request was recorded: False when denied or when Redis certainly did not run
    # the script, None when a failure leaves it unknown (the script may have run).
    recorded: bool | None
    failure: _velk_core.VelkError | None = None


class MovingWindow:
    """At most `limit` requests in any `window_s` seconds, each request remembered.

    When Redis cannot answer, the request is allowed (`fail_open=True`) or denied by
    policy; the decision says whether it may have been recorded all the same.
    """

    script = MOVING_WINDOW_LUA

    def __init__(self, client: ScriptClient, limit: int, window_s: float, key_prefix: str = "mw:",
                 fail_open: bool = False) -> None:
        self.client = client
        self.key_prefix = key_prefix
        self.sha = hashlib.sha1(self.script.encode("utf-8")).hexdigest()
        self.limit = _positive_int("limit", limit)
        if not window_s > 0:
            raise ValueError(f"window_s must be positive, got {window_s!r}")
        self.window_s = float(window_s)
        self.fail_open = fail_open

    def allow(self, key: Key, now_s: float | None = None) -> WindowDecision:
        try:
            count = self.client.eval_script(*self._call(key, now_s), key_prefix=self.key_prefix, raw=True)
        except _velk_core.VelkError as failure:
            return self._failed(failure)
        return self._decision(count)

    async def allow_async(self, key: Key, now_s: float | None = None) -> WindowDecision:
        """The same on an AsyncRedisClient."""
        try:
            count = await self.client.eval_script(*self._call(key, now_s), key_prefix=self.key_prefix, raw=True)
        except _velk_core.VelkError as failure:
            return self._failed(failure)
        return self._decision(count)

    def _call(self, key: Key, now_s: float | None) -> tuple:
        now = time.time() if now_s is None else now_s
        return self.sha, self.script, [key], [self.limit, self.window_s, now, uuid.uuid4().hex]

    def _failed(self, failure: _velk_core.VelkError) -> WindowDecision:
        # No answer to act on. A failure that says the script certainly did not run
        # recorded nothing; otherwise this request may be in the window already, and
        # sending it again could count it twice.
        return WindowDecision(self.fail_open, None, None if failure.may_have_run else False, failure)

    @staticmethod
    def _decision(count: int | None) -> WindowDecision:
        if count is None:  # Lua false: denied
            return WindowDecision(False, None, False)
        return WindowDecision(True, count, True)
