"""AsyncPipeline: calls queued on an AsyncRedisClient's pipeline, run together
by `await pipe.execute()`.

Every case runs against real redis-server processes and checks with the
server what ran: how many times each script ran, on which connections, in how
many reads, and how many times a lost script was stored again.
"""

import asyncio
import hashlib
import itertools
import socket
import threading
import time

import pytest
import redis
from redis.crc import key_slot

import _velk_core
from conftest import SPIN_ARG, records, spin_loops
from test_async import complaints, failure, make_async, run, sha1, stored_key, typed  # noqa: F401 (fixtures)
from test_cluster import cluster, fresh  # noqa: F401 (fixtures)

# Echoes ARGV[1] and counts its runs in KEYS[1].
ECHO_COUNT = "return {tonumber(ARGV[1]), redis.call('INCR', KEYS[1])}"
INCRBY = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
# Appends ARGV[1] to the list KEYS[1]: the order the server ran the calls in.
APPEND = "return redis.call('RPUSH', KEYS[1], ARGV[1])"
RAW = "return {tonumber(ARGV[1]), ARGV[2], {ok='OK'}, false, redis.error_reply('ERR inner')}"
FAILS = "redis.call('INCR', KEYS[1]) return redis.error_reply('ERR refused after counting')"
RETURNS_TEXT = "return 'text'"
SPIN = SPIN_ARG.format(index=1) + "return 1"
RELOADING = "NOSCRIPT received, re-loading script..."


def script_loads(r) -> int:
    return r.info("commandstats").get("cmdstat_script|load", {"calls": 0})["calls"]


# ---- results: those of the single calls, in order ------------------------------------------

# (method, arguments, keyword arguments) of each call, as the single call takes them.
MIXED = [
    ("eval_sha", (sha1(ECHO_COUNT), ["k"], [1]), {}),
    ("eval_script", (sha1(ECHO_COUNT), ECHO_COUNT, ["k"], [2], "p:"), {}),
    ("eval_sha", (sha1(FAILS), ["failed"], []), {}),
    ("eval_sha", (sha1(RAW), [], [7, b"b\x00"]), {"raw": True}),
    ("eval_script", (sha1(ECHO_COUNT), ECHO_COUNT, ["k"], [3]), {}),
    ("eval_sha", (sha1(RETURNS_TEXT), [], []), {}),
    ("eval_script", (sha1(RAW), RAW, ["k"], [8, 2.5]), {"raw": True}),
    ("eval_sha", (sha1(ECHO_COUNT), ["k"], [4]), {}),
]


def test_entries_are_the_single_calls_results_in_order(run, make_client, make_async, r, log_file):
    blocking = make_client(pool_size=1)
    for script in (ECHO_COUNT, FAILS, RAW, RETURNS_TEXT):
        blocking.load_script(script)
    expected = []
    for method, args, kwargs in MIXED:
        try:
            expected.append(typed(getattr(blocking, method)(*args, **kwargs)))
        except _velk_core.VelkError as error:
            expected.append(typed(error))
    r.flushall()
    log_file.write_text("")

    async def main():
        client = make_async(pool_size=3)
        pipe = client.pipeline()
        for method, args, kwargs in MIXED:
            assert getattr(pipe, method)(*args, **kwargs) is pipe
        queued = len(pipe)
        first = await pipe.execute()
        emptied = len(pipe)
        again = await pipe.eval_sha(sha1(ECHO_COUNT), ["k"], [5]).execute()  # the same pipeline, used again
        await client.close()
        return queued, first, emptied, again

    queued, first, emptied, again = run(main())
    assert (queued, emptied) == (len(MIXED), 0)
    assert [typed(entry) for entry in first] == expected
    # The entries are what they are meant to be, not only the same as the single calls'.
    assert expected[2] == ("ScriptError", "Lua error: ERR refused after counting", True)
    assert expected[5] == ("UnexpectedReply", "Unexpected reply type", True)
    assert [expected[n] for n in (0, 1, 4, 7)] == [["list", [["int", n], ["int", count]]]
                                                  for n, count in ((1, 1), (2, 1), (3, 1), (4, 2))]
    assert again == [[5, 3]]
    assert r.get("failed") == b"1"  # the failed script ran once, and was not run again
    messages = [message for _, message in records(log_file)]
    assert [m for m in messages if m.startswith(("pipeline:", "eval_sha:"))] == [
        f"pipeline: calls={len(MIXED)}", "pipeline: calls=1"]
    assert complaints(log_file) == [
        ("error", "Not retried, the server may have run the script: Lua error: ERR refused after counting"),
        ("error", "Not retried, the server may have run the script: Unexpected reply type"),
    ]


def test_calls_are_checked_as_they_are_queued(make_async):
    pipe = make_async(pool_size=1).pipeline()
    pipe.eval_sha(sha1(INCRBY), ["k"], [1])
    with pytest.raises(TypeError) as caught:
        pipe.eval_sha(sha1(INCRBY), ["k"], [1.5])
    assert "args must be a sequence of integers" in str(caught.value)
    with pytest.raises(ValueError):
        pipe.eval_script(sha1(INCRBY), INCRBY, ["k"], [float("nan")], raw=True)
    assert len(pipe) == 1  # the refused calls were not queued
    # Only a client makes one.
    with pytest.raises(TypeError):
        _velk_core.AsyncPipeline()
    unmade = _velk_core.AsyncPipeline.__new__(_velk_core.AsyncPipeline)
    for queue in (lambda: unmade.eval_sha("sha", ["k"], [1]), lambda: len(unmade)):
        with pytest.raises(TypeError, match=r"^AsyncPipeline instances are made by client\.pipeline\(\)$"):
            queue()


def test_calls_of_one_execute_leave_in_one_write_on_one_connection(server_factory, log_file):
    server = server_factory()
    r = server.client()
    r.script_load(APPEND)

    async def main():
        async with _velk_core.AsyncRedisClient(port=server.port, pool_size=4, log_file=str(log_file)) as client:
            pipe = client.pipeline()
            for n in range(20):
                pipe.eval_sha(sha1(APPEND), ["order"], [n])
            reads_before = r.info("stats")["total_reads_processed"]
            results = await pipe.execute()
            reads = r.info("stats")["total_reads_processed"] - reads_before - 1  # less the INFO's own read
            ran_commands = sorted(c["cmd"] for c in r.client_list() if c["flags"] == "N" and c["cmd"] != "client|list")
        return results, reads, ran_commands

    results, reads, ran_commands = asyncio.run(main())
    assert results == [[n + 1] for n in range(20)]
    assert r.lrange("order", 0, -1) == [str(n).encode() for n in range(20)]
    assert reads == 1, "the server read the calls in more than one read"
    # Of the four connections, one ran the calls; the others never ran a command.
    assert ran_commands == ["NULL", "NULL", "NULL", "evalsha"]
    r.close()


# ---- a lost script is stored once, for every call that needs it -------------------------------------------

def counter(script, n):
    return f"{'echo' if script == ECHO_COUNT else 'sum'}:{n % 3}"


async def through_one_pipeline(client, calls):
    pipe = client.pipeline()
    for script, n in calls:
        pipe.eval_script(sha1(script), script, [counter(script, n)], [n])
    return await pipe.execute()


async def through_calls_made_together(client, calls):
    return await asyncio.gather(*(client.eval_script(sha1(script), script, [counter(script, n)], [n])
                                  for script, n in calls))


@pytest.mark.parametrize("together", [through_one_pipeline, through_calls_made_together],
                         ids=["one-pipeline", "single-calls-on-one-connection"])
def test_a_flushed_script_is_stored_once_and_every_call_runs_once(make_async, r, log_file, together):
    calls = [(script, n) for n in range(12) for script in (ECHO_COUNT, INCRBY)]

    async def main():
        # One connection: the single calls' NOSCRIPT replies all come before the store's.
        async with make_async(pool_size=1) as client:
            await client.load_script(ECHO_COUNT)
            await client.load_script(INCRBY)
            r.script_flush()
            loads_before = script_loads(r)
            results = await together(client, calls)
            loads = script_loads(r) - loads_before
        return results, loads

    results, loads = asyncio.run(main())
    assert loads == 2, f"{loads} SCRIPT LOADs for two scripts"
    expected, sums = [], {}
    for script, n in calls:
        key = counter(script, n)
        sums[key] = sums.get(key, 0) + (1 if script == ECHO_COUNT else n)
        expected.append([n, sums[key]] if script == ECHO_COUNT else [sums[key]])
    assert results == expected  # in order, each call ran once
    for key, total in sums.items():
        assert r.get(stored_key(key)) == str(total).encode()
    assert complaints(log_file) == [("warning", RELOADING)] * 2


def test_a_call_that_meets_noscript_again_after_the_store_fails_at_once(make_async, r, log_file):
    # A digest that is not the script's: storing the script does not bring it.
    wrong = "f" * 40

    loads_before = script_loads(r)

    async def main():
        async with make_async(pool_size=1) as client:
            pipe = client.pipeline()
            pipe.eval_script(sha1(ECHO_COUNT), ECHO_COUNT, ["k"], [1])
            pipe.eval_script(wrong, ECHO_COUNT, ["k"], [2])
            pipe.eval_script(sha1(ECHO_COUNT), ECHO_COUNT, ["k"], [3])
            return await pipe.execute()

    first, lost, last = asyncio.run(main())
    assert (first, last) == ([1, 1], [3, 2])
    assert failure(lost) == ("NoScriptError", "NOSCRIPT", False)
    assert script_loads(r) - loads_before == 1  # one store for the script, whatever digest each call named
    # No back-off: waiting would not bring the script either.
    assert complaints(log_file) == [("warning", RELOADING), ("error", "Not retried, it cannot succeed: NOSCRIPT")]


# ---- many pipelines at once ------------------------------------------------------------------------

def test_a_hundred_tasks_each_with_its_own_pipeline(run, make_async, r):
    async def one_task(client, t):
        pipe = client.pipeline()
        for n in range(1, 6):
            pipe.eval_sha(sha1(INCRBY), ["total"], [n])
            pipe.eval_script(sha1(INCRBY), INCRBY, [f"task:{t}"], [n])
        return await pipe.execute()

    async def main():
        client = make_async(pool_size=2, timeout_ms=10000)
        await client.load_script(INCRBY)
        results = await asyncio.gather(*(one_task(client, t) for t in range(100)))
        await client.close()
        return results

    results = run(main())
    totals = []
    for t, entries in enumerate(results):
        assert entries[1::2] == [[1], [3], [6], [10], [15]], f"task {t}"
        mine = [entry[0] for entry in entries[0::2]]
        assert mine == sorted(mine), f"task {t}'s calls did not run in the order queued"
        totals += mine
    # Every INCRBY of the shared counter ran once: 500 distinct running totals.
    assert len(set(totals)) == 500 and max(totals) == 1500
    assert r.get("total") == b"1500"
    assert all(r.get(stored_key(f"task:{t}")) == b"15" for t in range(100))


# ---- cancelled ---------------------------------------------------------------------------------------

def hold(server, r, seconds):
    """Keeps the server busy with a script sent on a connection of its own, for
    `seconds` of the server's CPU time; returns the thread waiting for it once
    the server answers nobody else."""
    loops = spin_loops(r, seconds)
    busy = server.client()
    thread = threading.Thread(target=lambda: (busy.eval(SPIN, 0, loops), busy.close()))
    thread.start()
    while True:
        with socket.create_connection(("127.0.0.1", server.port), timeout=0.5) as probe:
            probe.sendall(b"PING\r\n")
            try:
                probe.recv(64)
            except TimeoutError:
                return thread
        time.sleep(0.01)


def test_cancelled_execute_never_writes_its_calls_not_yet_written(server_factory, log_file):
    server = server_factory()
    r = server.client()
    r.script_load(ECHO_COUNT)
    spin_loops(r, 2.0)  # measured before the server is held
    digest = sha1(ECHO_COUNT)

    async def main():
        client = _velk_core.AsyncRedisClient(port=server.port, pool_size=1, timeout_ms=60000,
                                             log_file=str(log_file))
        await client.connect()
        holding = hold(server, r, 2.0)
        pipe = client.pipeline()
        pipe.eval_sha(digest, ["written"], [1])
        # More than the socket holds while the server reads nothing: the calls
        # behind it are still in the client when the task is cancelled.
        pipe.eval_sha(digest, ["partly-written"], [2, b"x" * (64 << 20)], raw=True)
        for n in range(10):
            pipe.eval_sha(digest, ["unwritten"], [n])
        task = asyncio.create_task(pipe.execute())
        await asyncio.sleep(0.05)
        held = holding.is_alive()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Behind the cancelled calls on the same connection.
        later = client.pipeline()
        for n in range(5):
            later.eval_sha(digest, ["later"], [100 + n])
        later_results = await later.execute()
        single = await client.eval_sha(digest, ["later"], [200])
        holding.join()
        await client.close()
        return held, later_results, single

    held, later_results, single = asyncio.run(main())
    assert held, "the busy script ended before the cancel: the test shows nothing"
    assert later_results == [[100 + n, n + 1] for n in range(5)]
    assert single == [200, 6]
    # What had reached the socket ran once; what had not never ran.
    assert (r.get("written"), r.get("partly-written"), r.get("unwritten")) == (b"1", b"1", None)
    assert complaints(log_file) == []
    r.close()


# ---- closed, empty ---------------------------------------------------------------------------------------

def test_empty_pipeline_and_closed_client(fake_redis, log_file):
    peer = fake_redis("silent")
    client = _velk_core.AsyncRedisClient(port=peer.port, pool_size=1, log_file=str(log_file))

    async def main():
        empty = await client.pipeline().execute()
        queued = client.pipeline().eval_sha(sha1(INCRBY), ["k"], [1])
        await client.close()
        refused = []
        for pipe in (queued, client.pipeline()):
            with pytest.raises(_velk_core.VelkError) as caught:
                await pipe.execute()
            refused.append(failure(caught.value))
        return empty, refused

    empty, refused = asyncio.run(main())
    assert empty == []
    assert refused == [("ClientClosed", "Client is shutting down", False)] * 2
    assert (peer.accepted(expect=0), peer.requests()) == (0, []), "the client connected or sent something"


# ---- cluster -------------------------------------------------------------------------------------------

@pytest.mark.cluster
@pytest.mark.timeout(150)
def test_cluster_calls_go_to_their_masters_one_connection_each(fresh, log_file):
    masters = fresh.masters()
    tags = {}  # a hash tag served by each master, by port
    for n in itertools.count():
        tags.setdefault(fresh.owner(key_slot(f"t{n}".encode())).port, f"t{n}")
        if len(tags) == len(masters):
            break
    # The seed is a replica: only the pipelines' calls reach the masters' connections.
    seed = next(node for node in fresh.nodes() if node.role == "slave" and not node.failed)
    for node in masters:
        with fresh.redis(node.port) as r:
            r.script_flush()

    def client():
        return _velk_core.AsyncRedisClient(port=seed.port, cluster=True, pool_size=2, timeout_ms=1000,
                                           log_file=str(log_file))

    def queue(pipe, first):
        for n in range(first, first + 30):
            pipe.eval_script(sha1(APPEND), APPEND, ["order"], [n], key_prefix="{%s}:" % list(tags.values())[n % 3])
        return pipe

    def ran_commands(port):
        with fresh.redis(port) as r:
            return sorted(c["cmd"] for c in r.client_list() if c["flags"] == "N" and c["cmd"] != "client|list")

    async def main():
        async with client() as lost_scripts:
            stored = await queue(lost_scripts.pipeline(), 0).execute()
        async with client() as fresh_connections:
            again = await queue(fresh_connections.pipeline(), 30).execute()
            commands = {port: ran_commands(port) for port in tags}
        return stored, again, commands

    stored, again, commands = asyncio.run(main())
    assert stored == [[n // 3 + 1] for n in range(30)]
    assert again == [[n // 3 + 11] for n in range(30)]
    for port, tag in tags.items():
        with fresh.redis(port) as r:
            listed = r.lrange(f"{{{tag}}}:{hashlib.sha256(b'order').hexdigest()}", 0, -1)
            assert listed == [str(n) for n in range(60) if list(tags.values())[n % 3] == tag], port
            assert r.info("commandstats")["cmdstat_script|load"]["calls"] == 1, port  # stored once there
        # The second pipeline's calls for this master went out on one of its two connections.
        assert commands[port] == ["NULL", "evalsha"], port
    assert sorted(m for _, m in complaints(log_file)) == sorted(
        f"NOSCRIPT received from 127.0.0.1:{port}, re-loading script there..." for port in tags)
