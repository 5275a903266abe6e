"""The example limiters (examples/ratelimit.py) against a real redis-server.

Time is always handed in as `now_ms`, so every expected number below is
worked out by hand from the parameters of its case.
"""

import hashlib
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _velk_core
from conftest import records

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

from ratelimit import (  # noqa: E402
    EXPIRY_SLACK_MS, Decision, MovingWindow, SlidingWindowCounter, TokenBucket,
)

# A start of a window for every window length used here.
T0 = 1_764_000_000_000


def token_bucket(capacity, rate):
    return lambda client: TokenBucket(client, capacity, rate)


def sliding_window(limit, window_ms):
    return lambda client: SlidingWindowCounter(client, limit, window_ms)


@pytest.fixture
def client(r, make_client):
    # `r` empties the server and its script cache before each test.
    return make_client()


def burst(limiter, key, count, now, cost=1):
    return [limiter.allow(key, cost=cost, now_ms=now) for _ in range(count)]


def allowed_count(limiter, key, count, now):
    return sum(d.allowed for d in burst(limiter, key, count, now))


def stored_key(prefix, key):
    raw = key.encode() if isinstance(key, str) else key
    return (prefix + hashlib.sha256(raw).hexdigest()).encode()


@pytest.mark.parametrize(
    "make, start, cost, remaining, retry_after",
    [
        # 5 tokens at 1/s: the 6th request waits one second.
        (token_bucket(5, 1), T0, 1, [4, 3, 2, 1, 0], 1000),
        # 10 tokens, cost 3: 1 token left after three; 2 more take 666.7 ms at 3/s.
        (token_bucket(10, 3), T0, 3, [7, 4, 1], 667),
        # Half a token per second.
        (token_bucket(3, 0.5), T0, 1, [2, 1, 0], 2000),
        # The largest bucket: 10^9 tokens come back at 1000/s in 10^6 s.
        (token_bucket(10**9, 1000), T0, 10**9, [0], 10**9),
        # Limit 10 per second, half way through the window: the 11th request
        # fits once the 10 count at most 9 (next window, 100 ms in).
        (sliding_window(10, 1000), T0 + 500, 1, list(range(9, -1, -1)), 600),
        # Cost 4: 8 used; 6 of them are left 250 ms into the next window.
        (sliding_window(10, 1000), T0 + 500, 4, [6, 2], 750),
        # 7 per minute from the window's first millisecond: the 7 weigh at
        # most 6 once 60000 / 7 ms (rounded up) of the next window have passed.
        (sliding_window(7, 60_000), T0, 1, [6, 5, 4, 3, 2, 1, 0], 68_572),
    ],
    ids=["tb-1/s", "tb-cost3", "tb-half-per-second", "tb-huge", "sw-1/s", "sw-cost4",
         "sw-per-minute"],
)
def test_burst_stops_at_the_limit_and_retry_after_is_exact(
        client, make, start, cost, remaining, retry_after):
    limiter = make(client)
    decisions = burst(limiter, "alice", len(remaining) + 1, start, cost)

    assert [d.allowed for d in decisions] == [True] * len(remaining) + [False]
    assert [d.remaining for d in decisions[:-1]] == remaining
    assert all(d.retry_after_ms == 0 for d in decisions[:-1])
    assert decisions[-1].remaining == remaining[-1]
    assert decisions[-1].retry_after_ms == retry_after

    assert not limiter.allow("alice", cost=cost, now_ms=start + retry_after - 1).allowed
    assert limiter.allow("alice", cost=cost, now_ms=start + retry_after).allowed


@pytest.mark.parametrize(
    "idle_ms, allowed",
    [(499, 0), (500, 1), (1000, 2), (1999, 3), (2500, 5), (86_400_000, 5)],
)
def test_token_bucket_refills_at_its_rate_up_to_capacity(client, idle_ms, allowed):
    bucket = TokenBucket(client, capacity=5, refill_per_second=2)  # a token per 500 ms
    assert allowed_count(bucket, "alice", 5, T0) == 5

    assert allowed_count(bucket, "alice", 10, T0 + idle_ms) == allowed


def test_token_bucket_keeps_partial_tokens_between_calls(client):
    # Polled every 100 ms, each call refills a fifth of a token, which must
    # add up rather than be dropped.
    bucket = TokenBucket(client, capacity=5, refill_per_second=2)
    burst(bucket, "alice", 5, T0)

    polled = [bucket.allow("alice", now_ms=T0 + step * 100).allowed for step in range(1, 11)]

    assert polled == [False] * 4 + [True] + [False] * 4 + [True]


@pytest.mark.parametrize(
    "elapsed, allowed",
    [(0, 3), (142, 3), (143, 4), (500, 6), (999, 9), (1000, 10), (3500, 10)],
)
def test_sliding_window_weighs_the_previous_window(client, elapsed, allowed):
    # 7 requests in the first window; `elapsed` ms into the next one, they
    # count 7 * (1000 - elapsed) / 1000 (the one after that, not at all).
    window = SlidingWindowCounter(client, limit=10, window_ms=1000)
    assert allowed_count(window, "alice", 7, T0 + 500) == 7
    now = T0 + 1000 + elapsed

    decisions = burst(window, "alice", 15, now)

    assert sum(d.allowed for d in decisions) == allowed
    # `remaining` counts the requests that still fit, rounded down.
    assert [d.remaining for d in decisions if d.allowed] == list(range(allowed - 1, -1, -1))
    wait = next(d.retry_after_ms for d in decisions if not d.allowed)
    assert not window.allow("alice", now_ms=now + wait - 1).allowed
    assert window.allow("alice", now_ms=now + wait).allowed


@pytest.mark.parametrize("make", [token_bucket(3, 1), sliding_window(3, 1000)],
                         ids=["token-bucket", "sliding-window"])
def test_cost_above_the_limit_is_denied_for_good_and_takes_nothing(client, make):
    limiter = make(client)

    assert limiter.allow("alice", cost=4, now_ms=T0) == Decision(False, 3, -1)
    assert limiter.allow("alice", cost=3, now_ms=T0).allowed


@pytest.mark.parametrize(
    "make, later_allowed",
    [
        # Refill still counts from T0 + 500 (not T0 - 500): one token by T0 + 1500.
        (token_bucket(5, 1), 1),
        # The 5 of window T0 still weigh 2.5 at T0 + 1500.
        (sliding_window(5, 1000), 2),
    ],
    ids=["token-bucket", "sliding-window"],
)
def test_caller_with_a_clock_behind_gets_no_extra_room(client, make, later_allowed):
    limiter = make(client)
    assert allowed_count(limiter, "alice", 5, T0 + 500) == 5

    assert not limiter.allow("alice", now_ms=T0 - 500).allowed
    assert allowed_count(limiter, "alice", 10, T0 + 1500) == later_allowed


@pytest.mark.parametrize("make", [token_bucket(3, 1), sliding_window(3, 1000)],
                         ids=["token-bucket", "sliding-window"])
def test_keys_are_independent(client, make):
    limiter = make(client)
    assert allowed_count(limiter, "alice", 5, T0) == 3

    assert allowed_count(limiter, "bob", 5, T0) == 3
    assert allowed_count(limiter, "alice", 1, T0) == 0


def test_stored_keys_are_prefix_and_sha256_of_the_user_key(client, r):
    limiters = [TokenBucket(client, 3, 1), SlidingWindowCounter(client, 3, 1000)]
    for limiter in limiters:
        for key in ["alice", b"bob", "zo\u00eb"]:
            limiter.allow(key, now_ms=T0)
    # The same user in str and bytes form is the same limiter state.
    assert limiters[0].allow(b"alice", now_ms=T0).remaining == 1

    assert set(r.keys()) == {stored_key(prefix, key) for prefix in ("tb:", "sw:")
                             for key in ["alice", "bob", "zo\u00eb".encode()]}


@pytest.mark.parametrize(
    "make, cost, now, relevant_ms",
    [
        # Drained 5-token bucket at 1/s: full again after 5 s.
        (token_bucket(5, 1), 5, T0, 5000),
        # One token short: full again after 1 s.
        (token_bucket(5, 1), 1, T0, 1000),
        # 20 s into a minute window: counted until the end of the next one.
        (sliding_window(5, 60_000), 1, T0 + 20_000, 100_000),
    ],
    ids=["tb-drained", "tb-one-used", "sw"],
)
def test_key_expires_once_its_state_no_longer_matters(client, r, make, cost, now, relevant_ms):
    make(client).allow("alice", cost=cost, now_ms=now)

    (key,) = r.keys()
    assert relevant_ms <= r.pttl(key) <= relevant_ms + EXPIRY_SLACK_MS


def test_token_bucket_defaults_to_the_wall_clock_in_ms(client, r):
    bucket = TokenBucket(client, 3, 1)
    before = int(time.time() * 1000)
    assert bucket.allow("alice").allowed
    after = int(time.time() * 1000)

    assert before <= int(r.hget(stored_key("tb:", "alice"), "ts")) <= after


@pytest.mark.parametrize("make", [token_bucket(5, 1), sliding_window(5, 1000)],
                         ids=["token-bucket", "sliding-window"])
def test_script_cache_flush_is_survived_with_state_kept(client, r, log_file, make):
    limiter = make(client)

    def reloads():
        return sum("NOSCRIPT received" in message for _, message in records(log_file))

    assert [d.remaining for d in burst(limiter, "alice", 2, T0)] == [4, 3]
    assert reloads() == 1  # the first call loads the script, the second finds it
    assert r.script_exists(limiter.sha) == [True]

    r.script_flush()

    assert [d.remaining for d in burst(limiter, "alice", 2, T0)] == [2, 1]
    assert reloads() == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: TokenBucket(c, 0, 1), "capacity must be a positive integer"),
        (lambda c: TokenBucket(c, 2.5, 1), "capacity must be a positive integer"),
        (lambda c: TokenBucket(c, 10**9 + 1, 1), "capacity must be at most"),
        (lambda c: TokenBucket(c, 5, 0.0004), "refill_per_second must be at least"),
        (lambda c: TokenBucket(c, 5, 1).allow("a", cost=0), "cost must be a positive integer"),
        (lambda c: SlidingWindowCounter(c, 5, 0), "window_ms must be a positive integer"),
        (lambda c: SlidingWindowCounter(c, -1, 1000), "limit must be a positive integer"),
        (lambda c: SlidingWindowCounter(c, 2**30, 2**21), "limit * window_ms must be at most"),
        (lambda c: SlidingWindowCounter(c, 5, 1000).allow("a", now_ms=-1),
         "now_ms must not be negative"),
    ],
)
def test_invalid_arguments_are_refused_before_reaching_redis(client, r, call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(client)
    assert r.keys() == []


def test_asyncio_example_limits_each_user_from_worker_threads(redis_server, r):
    example = Path(__file__).resolve().parents[1] / "examples" / "asyncio_ratelimit.py"
    done = subprocess.run([sys.executable, str(example), "--port", str(redis_server.port)],
                          capture_output=True, text=True, timeout=60)

    assert done.returncode == 0, done.stderr
    # 12, 3 and 8 requests at once against 5 tokens each, refilled at one per 50 s.
    assert done.stdout.splitlines()[1:] == [
        "alice: 5 of 12 allowed, the others told to retry in 50 s",
        "bob: 3 of 3 allowed",
        "carol: 5 of 8 allowed, the others told to retry in 50 s",
    ]
    # Whole tokens left in each bucket (the level is kept in micro-tokens).
    assert {user: int(r.hget(stored_key("tb:", user), "tokens")) // 10**6
            for user in ("alice", "bob", "carol")} == {"alice": 0, "bob": 2, "carol": 0}
    assert len(r.keys()) == 3


def test_moving_window_keeps_float_time_and_denies_without_failing(client, r, log_file):
    limiter = MovingWindow(client, limit=3, window_s=2.0)
    t = 1_764_000_000.25
    decisions = [limiter.allow("alice", now_s=t + i * 0.5) for i in range(3)]
    logged = len(records(log_file))  # the first call's script load is logged
    decisions.append(limiter.allow("alice", now_s=t + 1.5))

    assert [(d.allowed, d.count, d.recorded) for d in decisions] == [
        (True, 1, True), (True, 2, True), (True, 3, True), (False, None, False)]
    # A denial is an answer, not a failure: it writes no warning or error.
    assert [level for level, _ in records(log_file)[logged:]] in ([], ["debug"])
    # The window is 2 seconds: the key lives 2000 ms, not 2000 s.
    assert 0 < r.pttl(stored_key("mw:", "alice")) <= 2000
    # The first request leaves the window exactly 2 s after it came.
    assert not limiter.allow("alice", now_s=t + 1.99).allowed
    assert limiter.allow("alice", now_s=t + 2.0).count == 3


@pytest.mark.parametrize("fail_open", [False, True])
@pytest.mark.parametrize(
    "make_failing_client, failure_class, recorded",
    [
        # Closed before the call: certainly not recorded.
        (lambda make, fake: _closed(make()), _velk_core.ClientClosed, False),
        # The request went out and no answer came: it may have been recorded.
        (lambda make, fake: make(port=fake("silent").port, timeout_ms=100), _velk_core.NetworkError, None),
    ],
)
def test_moving_window_fails_open_or_closed_and_says_whether_it_counted(
        make_client, fake_redis, fail_open, make_failing_client, failure_class, recorded):
    limiter = MovingWindow(make_failing_client(make_client, fake_redis), limit=3, window_s=2.0,
                           fail_open=fail_open)
    decision = limiter.allow("alice", now_s=1_764_000_000.0)

    assert type(decision.failure) is failure_class
    assert (decision.allowed, decision.count, decision.recorded) == (fail_open, None, recorded)


def _closed(client):
    client.close()
    return client
