"""AsyncRedisClient: awaitable calls driven by the running event loop.

Every case runs against a real redis-server (or a listener that never
answers) and drives the client from a real loop: the default asyncio loop,
and uvloop where a test takes the `run` fixture.
"""

import asyncio
import hashlib
import json
import os
import re
import signal
import threading
import time

import pytest

import _velk_core
from conftest import (ASYNC_FORKED, SPIN_ARG, child_output, connection_ids, free_port, our_connections, records,
                      run_child, server_seconds, spin_loops)

try:
    import uvloop
except ImportError:  # the loop cases then run on asyncio's own loop only
    uvloop = None

EVAL_ERROR = "Redis EVALSHA command failed (Network error?)"
PING_ERROR = "Redis command failed (Network error?)"
NOT_RETRIED = "Not retried, the server may have run the script: "
RELOADING = "NOSCRIPT received, re-loading script..."
SHUTTING_DOWN = "Client is shutting down"
OTHER_LOOP = "AsyncRedisClient is bound to the event loop that first used it; this call runs on another loop"
UNKNOWN_SHA = "0" * 40

# Echoes ARGV[1] and counts its runs in KEYS[1].
ECHO_COUNT = "return {tonumber(ARGV[1]), redis.call('INCR', KEYS[1])}"
# Keeps the server busy for ARGV[2] loops, then echoes ARGV[1].
SPIN_ECHO = SPIN_ARG.format(index=2) + "return {tonumber(ARGV[1])}"


def sha1(text: str) -> str:
    return hashlib.sha1(text.encode()).hexdigest()


def stored_key(key: str, prefix: str = "") -> bytes:
    """The key eval_script sends for `key`: the prefix, then the key's SHA-256 in hex."""
    return (prefix + hashlib.sha256(key.encode()).hexdigest()).encode()


def echoes_and_counts(results):
    """ECHO_COUNT results: the echoes in call order, the counts in run order."""
    return [echo for echo, _ in results], sorted(count for _, count in results)


def complaints(log_file):
    return [(level, message) for level, message in records(log_file) if level in ("warning", "error")]


def failure(error):
    """What a caller can tell of a failure: its exact class, text and verdict."""
    return type(error).__name__, str(error), getattr(error, "may_have_run", None)


def threads_now():
    """The process's threads, as the kernel and as Python see them."""
    return sorted(os.listdir("/proc/self/task")), list(threading.enumerate())


@pytest.fixture(params=["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(
    uvloop is None, reason="uvloop does not import"))])
def run(request):
    """Runs a coroutine to its end on a new loop of the kind the test is parametrized with."""
    def run(coroutine):
        factory = uvloop.new_event_loop if request.param == "uvloop" else None
        with asyncio.Runner(loop_factory=factory) as runner:
            if request.param == "uvloop":
                assert isinstance(runner.get_loop(), uvloop.Loop)
            return runner.run(coroutine)
    return run


@pytest.fixture
def make_async(redis_server, log_file):
    """Builds asyncio clients on the shared server that log to this test's file."""
    def make(**kwargs):
        kwargs.setdefault("port", redis_server.port)
        kwargs.setdefault("log_file", str(log_file))
        return _velk_core.AsyncRedisClient(**kwargs)
    return make


# ---- the calls, as the blocking client makes them ------------------------------------

def test_calls_and_async_with_give_what_the_blocking_client_gives(run, make_client, make_async, r):
    blocking = make_client(pool_size=1)
    digest = sha1(ECHO_COUNT)
    expected = [blocking.ping(), blocking.load_script(ECHO_COUNT), blocking.eval_sha(digest, ["k"], [3]),
                blocking.eval_script(digest, ECHO_COUNT, ["k"], [4], "p:")]
    before = connection_ids(r)

    async def main():
        async with make_async(pool_size=2) as client:
            opened = len(our_connections(r, before, expect=2))
            got = [await client.ping(), await client.load_script(ECHO_COUNT),
                   await client.eval_sha(digest, ["k"], [3]),
                   await client.eval_script(digest, ECHO_COUNT, ["k"], [4], "p:")]
        return opened, got

    opened, got = run(main())
    assert opened == 2, "async with did not open the pool"
    assert expected == ["PONG", digest, [3, 1], [4, 1]]
    # The same keys as the blocking client's, the prefixed one hashed alike:
    # each counter is at its second run.
    assert got == ["PONG", digest, [3, 2], [4, 2]]
    assert set(r.keys()) == {b"k", stored_key("k", "p:")}
    assert our_connections(r, before, expect=0) == [], "the pool is still open after async with"


RAW = "return {tonumber(ARGV[1]), ARGV[2], {ok='OK'}, false, {3, ARGV[3]}, redis.error_reply('ERR inner')}"


def typed(value):
    """The value with every part's type beside it (1 and True, b'x' and 'x' told apart)."""
    if isinstance(value, BaseException):
        return failure(value)
    if type(value) is list:
        return ["list", [typed(part) for part in value]]
    return [type(value).__name__, value]


def test_raw_results_are_the_blocking_clients(make_client, make_async, r):
    blocking = make_client(pool_size=1)
    digest = sha1(RAW)
    args = [7, 2.5, b"b\x00"]
    expected = [typed(blocking.eval_script(digest, RAW, [], args, raw=True)),
                typed(blocking.eval_sha(digest, [], args, raw=True))]
    r.script_flush()

    async def main():
        client = make_async(pool_size=1)
        return [typed(await client.eval_script(digest, RAW, [], args, raw=True)),
                typed(await client.eval_sha(digest, [], args, raw=True))]

    assert asyncio.run(main()) == expected
    assert expected[0] == ["list", [["int", 7], ["bytes", b"2.5"], ["str", "OK"], ["NoneType", None],
                                    ["list", [["int", 3], ["bytes", b"b\x00"]]],
                                    ("ScriptError", "ERR inner", True)]]


# ---- many calls in flight on a few connections, on the loop's own thread --------------

def test_two_thousand_calls_on_two_connections_each_get_their_own_reply(run, make_async, r):
    before = connection_ids(r)
    threads_before = threads_now()
    digest = sha1(ECHO_COUNT)

    async def main():
        client = make_async(pool_size=2, timeout_ms=10000)
        await client.load_script(ECHO_COUNT)
        during = []

        async def watch_threads():
            while True:
                during.append(threads_now())
                await asyncio.sleep(0)

        watcher = asyncio.create_task(watch_threads())
        results = await asyncio.gather(*(
            client.eval_sha(digest, ["total"], [n]) if n % 2 else
            client.eval_script(digest, ECHO_COUNT, ["total"], [n]) for n in range(2000)))
        watcher.cancel()
        connections = len(our_connections(r, before))
        await client.close()
        return results, during, connections

    results, during, connections = run(main())
    # eval_script counts in the hashed key, eval_sha in "total": each call ran once.
    assert echoes_and_counts(results[1::2]) == (list(range(1, 2000, 2)), list(range(1, 1001)))
    assert echoes_and_counts(results[0::2]) == (list(range(0, 2000, 2)), list(range(1, 1001)))
    assert r.get("total") == r.get(stored_key("total")) == b"1000"
    assert connections == 2
    assert len(during) > 1
    assert all(seen == threads_before for seen in during), "a thread ran while the calls were in flight"
    assert threads_now() == threads_before


def test_loop_keeps_running_while_the_server_runs_a_long_script(run, make_async, r):
    loops = spin_loops(r, 0.3)
    before = server_seconds(r, "evalsha")

    async def main():
        # A loaded machine stretches the script on the clock far past 0.3 s.
        client = make_async(pool_size=1, timeout_ms=60000)
        digest = await client.load_script(SPIN_ECHO)
        ticks = 0
        running = True

        async def tick():
            nonlocal ticks
            while running:
                await asyncio.sleep(0.001)
                ticks += 1

        ticker = asyncio.create_task(tick())
        result = await client.eval_sha(digest, [], [5, loops])
        ticks_during_call = ticks
        running = False
        await ticker
        return result, ticks_during_call

    result, ticks = run(main())
    # The server's own account: the loops can run faster than calibrated.
    busy = server_seconds(r, "evalsha") - before
    assert result == [5]
    assert busy > 0.05, "the script did not keep the server busy: the test shows nothing"
    # A loop blocked in the call would have ticked once at most.
    assert ticks >= 10, f"the loop ticked {ticks} times while the server ran the script {busy:.3f} s"


# ---- cancelled calls -------------------------------------------------------------------

@pytest.mark.parametrize("hold", ["busy-script", "stopped-server"])
def test_replies_of_cancelled_calls_never_reach_other_calls(server_factory, log_file, hold):
    server = server_factory()
    with server.client() as r:
        spin = spin_loops(r, 0.01) if hold == "busy-script" else 0

    async def main():
        client = _velk_core.AsyncRedisClient(port=server.port, pool_size=2, timeout_ms=10000,
                                             log_file=str(log_file))
        digest = await client.load_script(SPIN_ECHO)
        if hold == "stopped-server":
            server.process.send_signal(signal.SIGSTOP)
        try:
            first = [asyncio.create_task(client.eval_sha(digest, [], [n, spin])) for n in range(40)]
            await asyncio.sleep(0.05)  # written; most replies still to come
            cancelled = [n for n in range(0, 40, 2) if first[n].cancel()]
            # Queued behind the cancelled calls' replies on the same connections.
            behind = [asyncio.create_task(client.eval_sha(digest, [], [1000 + n, 0])) for n in range(100)]
            await asyncio.sleep(0.05)
        finally:
            server.process.send_signal(signal.SIGCONT)
        outcomes = await asyncio.gather(*first, *behind, return_exceptions=True)
        after = await asyncio.gather(*(client.eval_sha(digest, [], [2000 + n, 0]) for n in range(100)))
        await client.close()
        return cancelled, outcomes, after

    cancelled, outcomes, after = asyncio.run(main())
    assert len(cancelled) >= 5, "too few calls were still in flight to show anything"
    for n, outcome in enumerate(outcomes[:40]):
        if n in cancelled:
            assert isinstance(outcome, asyncio.CancelledError)
        else:
            assert outcome == [n]
    assert outcomes[40:] == [[1000 + n] for n in range(100)]
    assert after == [[2000 + n] for n in range(100)]
    assert complaints(log_file) == []


COUNT = "return {redis.call('INCR', KEYS[1])}"


@pytest.mark.parametrize("when", ["before-its-noscript-reply", "while-its-script-is-stored-again"])
def test_cancelled_eval_script_is_not_stored_and_run_after_all(make_async, r, log_file, when):
    loops = spin_loops(r, 0.3)
    digest = sha1(COUNT)

    async def main():
        client = make_async(pool_size=1, timeout_ms=10000)
        spin = await client.load_script(SPIN_ECHO)
        # One connection: the busy script's reply holds back the replies behind it.
        if when == "before-its-noscript-reply":
            busy = asyncio.create_task(client.eval_sha(spin, [], [1, loops]))
            call = asyncio.create_task(client.eval_script(digest, COUNT, ["c"], []))
            await asyncio.sleep(0.05)
        else:
            call = asyncio.create_task(client.eval_script(digest, COUNT, ["c"], []))
            await asyncio.sleep(0)  # its EVALSHA is written
            # The loop stands still while the server answers NOSCRIPT, so the
            # busy script reaches the server after that answer and the SCRIPT
            # LOAD sent on reading it waits behind the busy script. (Written
            # together, the two would be read at once and the NOSCRIPT come
            # only with the busy script's reply, the reload right behind it.)
            time.sleep(0.05)
            busy = asyncio.create_task(client.eval_sha(spin, [], [1, loops]))
            while ("warning", RELOADING) not in complaints(log_file):
                await asyncio.sleep(0.002)
            assert not busy.done(), "the reload did not wait behind the busy script: the test shows nothing"
        assert call.cancel()
        assert await busy == [1]
        for _ in range(3):  # anything the cancelled call would still send goes before the last of these
            await client.ping()
        await client.close()

    asyncio.run(main())
    assert r.get(stored_key("c")) is None


# ---- failures ----------------------------------------------------------------------------

def test_reply_that_never_comes_fails_each_call_in_flight_once(run, fake_redis, log_file):
    peer = fake_redis("silent")

    async def main():
        client = _velk_core.AsyncRedisClient(port=peer.port, pool_size=1, timeout_ms=200, log_file=str(log_file))
        await client.connect()
        started = time.monotonic()
        outcomes = await asyncio.gather(*(client.eval_sha(UNKNOWN_SHA, ["k"], [n]) for n in range(3)),
                                        return_exceptions=True)
        return outcomes, time.monotonic() - started

    outcomes, took = run(main())
    assert [failure(outcome) for outcome in outcomes] == [("NetworkError", EVAL_ERROR, True)] * 3
    assert took >= 0.19, "failed before the time limit ran out"
    # One attempt each: no connection opened again, no command sent twice.
    assert peer.accepted(expect=1) == 1
    assert b"".join(peer.requests()).count(b"EVALSHA") == 3
    assert complaints(log_file) == [("error", NOT_RETRIED + EVAL_ERROR)] * 3


def test_timeout_tells_a_command_written_whole_from_one_that_was_not(fake_redis, log_file):
    # A peer that never reads: the small command fits in the socket buffers,
    # the large one behind it cannot be written whole.
    peer = fake_redis("deaf")

    async def main():
        client = _velk_core.AsyncRedisClient(port=peer.port, pool_size=1, timeout_ms=200, log_file=str(log_file))
        await client.connect()
        return await asyncio.gather(client.eval_sha(UNKNOWN_SHA, ["k"], [1]),
                                    client.eval_sha(UNKNOWN_SHA, ["k"], [b"x" * (64 << 20)], raw=True),
                                    return_exceptions=True)

    written, unsent = asyncio.run(main())
    assert failure(written) == ("NetworkError", EVAL_ERROR, True)
    assert failure(unsent) == ("NetworkError", EVAL_ERROR, False)
    assert complaints(log_file) == [
        ("error", NOT_RETRIED + EVAL_ERROR),
        *[("warning", f"Attempt {n}/3 failed: {EVAL_ERROR}. Retrying in {50 * n}ms...") for n in range(1, 5)],
        ("error", f"All 3 attempts failed. Final error: {EVAL_ERROR}"),
    ]
    assert peer.accepted(expect=4) == 4  # the first connection, then one for each retry


def test_ping_that_is_never_answered_is_tried_four_times(fake_redis, log_file):
    peer = fake_redis("silent")

    async def main():
        client = _velk_core.AsyncRedisClient(port=peer.port, pool_size=1, timeout_ms=100, log_file=str(log_file))
        with pytest.raises(_velk_core.VelkError) as caught:
            await client.ping()
        return caught.value

    assert failure(asyncio.run(main())) == ("NetworkError", PING_ERROR, False)
    assert peer.accepted(expect=4) == 4  # each timed-out attempt closed its connection
    assert complaints(log_file) == [
        *[("warning", f"Attempt {n}/3 failed: {PING_ERROR}. Retrying in {50 * n}ms...") for n in range(1, 5)],
        ("error", f"All 3 attempts failed. Final error: {PING_ERROR}"),
    ]


@pytest.mark.parametrize("tail, message", [
    ("error('boom')", re.compile(r"Lua error: .*boom.*")),
    ("return redis.error_reply('ERR boom')", re.compile("Lua error: ERR boom")),
])
@pytest.mark.parametrize("entry", ["eval_sha", "eval_script"])
def test_script_that_wrote_then_failed_is_not_run_again(make_async, r, log_file, tail, message, entry):
    script = "redis.call('INCR', KEYS[1]) " + tail
    digest = sha1(script)

    async def main():
        client = make_async(pool_size=1)
        if entry == "eval_sha":
            await client.load_script(script)
            call = client.eval_sha(digest, ["written"], [])
        else:
            call = client.eval_script(digest, script, ["written"], [])
        with pytest.raises(_velk_core.VelkError) as caught:
            await call
        return caught.value

    error = asyncio.run(main())
    assert type(error) is _velk_core.ScriptError
    assert message.fullmatch(str(error)), str(error)
    assert error.may_have_run is True
    assert r.get("written" if entry == "eval_sha" else stored_key("written")) == b"1"
    assert not [m for _, m in complaints(log_file) if m.startswith("Attempt ")]


# ---- connections lost and opened again ------------------------------------------------------

@pytest.mark.parametrize("loss", ["server-restarted", "client-kill", "client-kill-seen-by-the-loop"])
def test_calls_succeed_after_the_connections_are_lost(server_factory, log_file, loss):
    server = server_factory()
    r = server.client()
    digest = sha1(ECHO_COUNT)

    async def main():
        client = _velk_core.AsyncRedisClient(port=server.port, pool_size=2, timeout_ms=1000,
                                             log_file=str(log_file))
        await client.connect()
        before = await asyncio.gather(*(client.eval_script(digest, ECHO_COUNT, ["k"], [n]) for n in range(4)))
        if loss == "server-restarted":
            server.restart()
        else:
            assert r.execute_command("CLIENT", "KILL", "TYPE", "normal") == 2
        if loss == "client-kill-seen-by-the-loop":
            await asyncio.sleep(0.05)
        # A lone call first (the loop may not have noticed the loss), then many.
        lone = await client.eval_script(digest, ECHO_COUNT, ["k"], [10])
        many = await asyncio.gather(*(client.eval_script(digest, ECHO_COUNT, ["k"], [11 + n]) for n in range(6)))
        await client.close()
        return before, lone, many

    before, lone, many = asyncio.run(main())
    counted = 0 if loss == "server-restarted" else 4  # a restarted server lost its data and scripts
    assert echoes_and_counts(before) == (list(range(4)), [1, 2, 3, 4])
    assert lone == [10, counted + 1]
    assert echoes_and_counts(many) == (list(range(11, 17)), list(range(counted + 2, counted + 8)))
    unexpected = [c for c in complaints(log_file) if c != ("warning", RELOADING)]
    assert unexpected == []
    r.close()


def test_eval_script_stores_a_flushed_script_again_and_runs_it_once(make_async, r, log_file):
    digest = sha1(ECHO_COUNT)

    async def main():
        reloads = []
        async with make_async(pool_size=2) as client:
            await client.load_script(ECHO_COUNT)
            first = await client.eval_script(digest, ECHO_COUNT, ["n"], [1])
            reloads.append(complaints(log_file))
            r.script_flush()
            second = await client.eval_script(digest, ECHO_COUNT, ["n"], [2])
            reloads.append(complaints(log_file))
            r.script_flush()
            together = await asyncio.gather(*(client.eval_script(digest, ECHO_COUNT, ["n"], [3 + i])
                                              for i in range(5)))
        return first, second, together, reloads

    first, second, together, reloads = asyncio.run(main())
    assert (first, second) == ([1, 1], [2, 2])
    assert echoes_and_counts(together) == ([3, 4, 5, 6, 7], [3, 4, 5, 6, 7])  # each ran exactly once
    assert r.get(stored_key("n")) == b"7"
    assert reloads == [[], [("warning", RELOADING)]]
    later = complaints(log_file)[1:]
    assert later and set(later) == {("warning", RELOADING)}


# ---- refused connects and arguments ----------------------------------------------------------

def test_refused_connect(log_file):
    client = _velk_core.AsyncRedisClient(port=free_port(), pool_size=2, timeout_ms=200, log_file=str(log_file))

    async def main():
        outcomes = []
        for call in (client.connect, lambda: client.eval_sha(UNKNOWN_SHA, ["k"], [1]), client.connect):
            with pytest.raises(_velk_core.VelkError) as caught:
                await call()
            outcomes.append(caught.value)
        return outcomes

    connect, call, again = asyncio.run(main())
    for error in (connect, again):
        assert type(error) is _velk_core.ConnectError
        assert re.fullmatch(r"Redis Connection Failed: .+", str(error)), str(error)
        assert error.may_have_run is False
    # A call on a pool that cannot be opened fails as the blocking client's
    # call to a server that went away: nothing ran, tried four times.
    assert failure(call) == ("NetworkError", EVAL_ERROR, False)
    attempts = [m for _, m in complaints(log_file) if m.startswith("Attempt ")]
    assert len(attempts) == 4


@pytest.mark.parametrize("kwargs, error, word", [
    pytest.param({"port": 70000}, ValueError, "port", id="port-out-of-range"),
    pytest.param({"pool_size": 0}, ValueError, "pool_size", id="pool-size-zero"),
    pytest.param({"log_level": "loud"}, ValueError, "log_level", id="unknown-log-level"),
])
def test_construction_refuses_what_the_blocking_client_refuses(redis_server, log_file, kwargs, error, word):
    arguments = dict({"port": redis_server.port, "log_file": str(log_file)}, **kwargs)
    with pytest.raises(error) as caught:
        _velk_core.AsyncRedisClient(**arguments)
    assert word in str(caught.value)
    assert not isinstance(caught.value, _velk_core.VelkError)
    assert not log_file.exists()


# ---- loops, close and fork -------------------------------------------------------------------

def test_call_from_a_second_loop_is_a_plain_runtime_error(make_async):
    client = make_async(pool_size=1)
    with asyncio.Runner() as first:
        assert first.run(client.ping()) == "PONG"
        with pytest.raises(RuntimeError) as caught:
            asyncio.run(client.ping())
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == OTHER_LOOP
        assert first.run(client.ping()) == "PONG"  # the first loop's client goes on
        first.run(client.close())


def test_close_lets_calls_made_finish_and_refuses_later_ones(run, make_async, r):
    before = connection_ids(r)
    loops = spin_loops(r, 0.01)
    digest = sha1(SPIN_ECHO)

    async def main():
        client = make_async(pool_size=2, timeout_ms=10000)
        await client.load_script(SPIN_ECHO)
        calls = [asyncio.create_task(client.eval_sha(digest, [], [n, loops])) for n in range(10)]
        await asyncio.sleep(0)  # the tasks start: their calls are made
        await client.close()
        await asyncio.sleep(0)  # one turn of the loop: the tasks hear their outcomes
        finished = [task.done() for task in calls]
        results = await asyncio.gather(*calls, return_exceptions=True)
        refused = []
        for call in (client.ping, lambda: client.load_script(SPIN_ECHO),
                     lambda: client.eval_sha(digest, [], [1, 0]),
                     lambda: client.eval_script(digest, SPIN_ECHO, [], [1, 0]), client.connect):
            try:
                await call()
            except Exception as error:
                refused.append(failure(error))
        await client.close()  # again: nothing left to close
        return finished, results, refused

    finished, results, refused = run(main())
    assert all(finished)
    assert results == [[n] for n in range(10)]
    assert refused == [("ClientClosed", SHUTTING_DOWN, False)] * 5
    assert our_connections(r, before, expect=0) == []


def test_close_ends_a_call_waiting_out_its_back_off(log_file):
    client = _velk_core.AsyncRedisClient(port=free_port(), pool_size=1, log_file=str(log_file))

    def attempts():
        return [m for _, m in complaints(log_file) if m.startswith("Attempt ")]

    async def main():
        call = asyncio.create_task(client.ping())
        while not attempts():  # the first attempt was refused: 50 ms of back-off
            await asyncio.sleep(0.002)
        # Still waiting out a back-off: the first one, or a later one if this
        # loop was kept from running for 50 ms.
        failed = len(attempts())
        await client.close()
        await asyncio.sleep(0)  # one turn of the loop: the task hears its outcome
        ended = call.done()
        with pytest.raises(_velk_core.VelkError) as caught:
            await call
        await asyncio.sleep(0.2)  # when the next attempt would have run
        return ended, caught.value, failed

    ended, error, failed = asyncio.run(main())
    assert ended
    assert failure(error) == ("ClientClosed", SHUTTING_DOWN, False)
    assert len(attempts()) == failed  # none after the close




# Used before the fork, the client is bound to the parent's loop and has
# connections open; the child leaves both to the parent and opens its own.
@pytest.mark.parametrize("used_before_fork", [False, True], ids=["fresh", "used"])
def test_client_made_before_fork_works_in_parent_and_child(redis_server, tmp_path, used_before_fork):
    script = ASYNC_FORKED.format(options=f"port={redis_server.port}, pool_size=2",
                                 used_before_fork=used_before_fork)
    outcome = json.loads(child_output(run_child(script, tmp_path)))
    assert outcome == {"before": 0, "parent": 0, "child": 0}
