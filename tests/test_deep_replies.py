"""Replies of nested arrays, at any depth: read whole, on the connection they came on.

A script's nested tables come back as nested lists with raw=True however deep
they go, in the blocking and the asyncio client, and the connection goes on
serving the calls behind them. Replies deeper than any script can return, and
replies that arrive a byte at a time, come from a stand-in.
"""

import asyncio
import textwrap

import pytest

import _velk_core
from conftest import child_output, connection_ids, our_connections, records, run_child

# ARGV[1] nested tables around the number 1.
NEST = "local t = {1} for _ = 2, tonumber(ARGV[1]) do t = {t} end return t"
ECHO = "return {ARGV[1]}"
UNKNOWN_SHA = "0" * 40


def unnest(value):
    """(how many lists of one element are nested, what the innermost holds), walked without recursion."""
    depth = 0
    while type(value) is list:
        assert len(value) == 1, f"a list of {len(value)} elements at depth {depth}"
        value = value[0]
        depth += 1
    return depth, value


def complaints(log_file):
    return [(level, message) for level, message in records(log_file) if level in ("warning", "error")]


@pytest.fixture(params=["blocking", "blocking-releases-gil", "asyncio"])
def connect(request, log_file):
    """connect(port, **options): the eval_sha of a client of one connection, of the kind the test is
    parametrized with; an asyncio call is run to its end on the test's own loop."""
    runner = asyncio.Runner()
    made = []

    def connect(port, **options):
        options.update(port=port, pool_size=1, log_file=str(log_file))
        if request.param == "asyncio":
            client = _velk_core.AsyncRedisClient(**options)
            made.append(client)
            return lambda *args, **kwargs: runner.run(client.eval_sha(*args, **kwargs))
        return _velk_core.RedisClient(release_gil=request.param.endswith("gil"), **options).eval_sha

    yield connect
    for client in made:
        runner.run(client.close())
    runner.close()


# hiredis 0.14 stops at 8; Redis 7.0 lets a script return up to 7994.
@pytest.mark.parametrize("depth", [1, 7, 8, 9, 50, 1000, 5000])
def test_nested_tables_come_back_whole_on_the_same_connection(connect, redis_server, r, log_file, depth):
    nest = r.script_load(NEST)
    before = connection_ids(r)
    eval_sha = connect(redis_server.port)
    assert eval_sha(nest, [], [1], raw=True) == [1]  # the connection is open
    opened = [c["id"] for c in our_connections(r, before, expect=1)]
    assert len(opened) == 1
    assert unnest(eval_sha(nest, [], [depth], raw=True)) == (depth, 1)
    # Without raw=True a nested array counts as 0, as at any depth.
    assert eval_sha(nest, [], [depth]) == ([1] if depth == 1 else [0])
    assert [c["id"] for c in our_connections(r, before, expect=1)] == opened
    assert complaints(log_file) == []


@pytest.mark.parametrize("depth", [9, 1000])
def test_asyncio_calls_pipelined_around_a_deep_reply_each_get_their_own(make_async_client, r, log_file, depth):
    nest, echo = r.script_load(NEST), r.script_load(ECHO)
    client = make_async_client(pool_size=1)

    async def main():
        before = connection_ids(r)
        await client.eval_sha(echo, [], [0])  # opens the connection
        opened = [c["id"] for c in our_connections(r, before, expect=1)]
        assert len(opened) == 1
        # Made in one turn of the loop, they leave in one write on the one connection.
        results = await asyncio.gather(*(client.eval_sha(echo, [], [n], raw=True) for n in (1, 2)),
                                       client.eval_sha(nest, [], [depth], raw=True),
                                       *(client.eval_sha(echo, [], [n], raw=True) for n in (3, 4)),
                                       return_exceptions=True)
        after = [c["id"] for c in our_connections(r, before, expect=1)]
        await client.close()
        return results, opened, after

    results, opened, after = asyncio.run(main())
    assert [results[0], results[1], unnest(results[2]), results[3], results[4]] == [
        [b"1"], [b"2"], (depth, 1), [b"3"], [b"4"]]
    assert after == opened
    assert complaints(log_file) == []


@pytest.fixture
def make_async_client(redis_server, log_file):
    def make(**kwargs):
        return _velk_core.AsyncRedisClient(port=redis_server.port, log_file=str(log_file), **kwargs)
    return make


def test_deep_reply_arriving_a_byte_at_a_time(connect, fake_redis, log_file):
    peer = fake_redis("drip:" + (b"*1\r\n" * 12 + b":1\r\n").hex())
    eval_sha = connect(peer.port, timeout_ms=10000)
    # Twice: a reply read in pieces leaves nothing behind for the next one.
    for _ in range(2):
        assert unnest(eval_sha(UNKNOWN_SHA, [], [], raw=True)) == (12, 1)
    assert peer.accepted(1) == 1
    assert complaints(log_file) == []


def test_reply_cut_short_leaves_nothing_behind_for_the_next_connection(connect, fake_redis, log_file):
    # The first connection sends the start of a deep reply and no more: the
    # call times out. The next connection's reply is read alone, from scratch.
    peer = fake_redis("then:" + (b"*1\r\n" * 20).hex() + ":" + (b"*1\r\n" * 12 + b":1\r\n").hex())
    eval_sha = connect(peer.port, timeout_ms=300)
    with pytest.raises(_velk_core.NetworkError):
        eval_sha(UNKNOWN_SHA, [], [], raw=True)
    assert unnest(eval_sha(UNKNOWN_SHA, [], [], raw=True)) == (12, 1)
    assert peer.accepted(2) == 2


# Deeper than any script can return, and than a C stack could take one
# frame per level (reading, converting or freeing it): in a child, so that a
# crash fails this test alone.
def test_reply_deeper_than_any_stack_in_both_clients(fake_redis, tmp_path):
    depth = 1_000_000
    peer = fake_redis(f"nested:{depth}")
    result = run_child(textwrap.dedent(f"""
        import asyncio
        import _velk_core

        def unnest(value):
            depth = 0
            while type(value) is list:
                value, depth = value[0], depth + 1
            return depth, value

        options = dict(port={peer.port}, pool_size=1, timeout_ms=20000, log_file="velk.log")
        print(unnest(_velk_core.RedisClient(**options).eval_sha("{UNKNOWN_SHA}", [], [], raw=True)))

        async def main():
            client = _velk_core.AsyncRedisClient(**options)
            print(unnest(await client.eval_sha("{UNKNOWN_SHA}", [], [], raw=True)))
            await client.close()

        asyncio.run(main())
    """), cwd=tmp_path, timeout=120)
    assert child_output(result).splitlines() == [f"({depth}, 1)"] * 2
