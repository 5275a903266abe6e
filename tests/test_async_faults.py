"""AsyncRedisClient under faults: calls cancelled before they were written,
a redirection to a node that never answers, a refused set-up, and fork with
calls still queued.

Each case runs against real servers (redis-server, or a listener of the
test's own on the loop) and checks with the server what ran.
"""

import asyncio
import hashlib
import json
import signal

import pytest

import _velk_core
from conftest import RedisServer, child_output, free_port, run_child

COUNT = "return {redis.call('INCR', KEYS[1])}"
DIGEST = hashlib.sha1(COUNT.encode()).hexdigest()
PASSWORD = "right-Pa55"


def failure(error):
    return type(error).__name__, str(error), getattr(error, "may_have_run", None)


# ---- a call cancelled before it was written is never written ----------------------------

async def cancel_during_back_off(server, client):
    """The first attempt is refused (nothing listens yet); cancelled during the back-off."""
    call = asyncio.create_task(client.eval_sha(DIGEST, ["c"], []))
    await asyncio.sleep(0.01)  # the refused attempt is well into its 50 ms back-off
    assert not call.done()
    call.cancel()
    # Up while the loop stands still: the back-off ends once the server is there.
    server.start()
    with server.client() as r:
        r.script_load(COUNT)
    return call


async def cancel_behind_auth(server, client):
    """The connection waits for the answer to its AUTH (the server is stopped)."""
    server.process.send_signal(signal.SIGSTOP)
    try:
        call = asyncio.create_task(client.eval_sha(DIGEST, ["c"], []))
        await asyncio.sleep(0.05)
        assert not call.done()
        call.cancel()
        await asyncio.sleep(0)
    finally:
        server.process.send_signal(signal.SIGCONT)
    return call


async def cancel_behind_another_call(server, client):
    """Made in the same turn as a call that went out at once, it waits for the socket."""
    await client.ping()  # the connection is open
    server.process.send_signal(signal.SIGSTOP)
    try:
        first = asyncio.create_task(client.eval_sha(DIGEST, ["first"], []))
        call = asyncio.create_task(client.eval_sha(DIGEST, ["c"], []))
        await asyncio.sleep(0)  # both calls are made; only the first is written
        call.cancel()
        await asyncio.sleep(0.05)
    finally:
        server.process.send_signal(signal.SIGCONT)
    assert await first == [1]
    return call


@pytest.mark.parametrize("server_args, cancel", [
    pytest.param((), cancel_during_back_off, id="during-back-off"),
    pytest.param(("--requirepass", PASSWORD), cancel_behind_auth, id="behind-auth"),
    pytest.param((), cancel_behind_another_call, id="behind-another-call"),
])
def test_call_cancelled_before_it_was_written_never_runs(tmp_path, log_file, server_args, cancel):
    server = RedisServer(tmp_path, *server_args)
    if cancel is cancel_during_back_off:
        server.port = free_port()
    else:
        server.start()
        with server.client(password=PASSWORD if server_args else None) as r:
            r.script_load(COUNT)

    async def main():
        client = _velk_core.AsyncRedisClient(port=server.port, pool_size=1, timeout_ms=10000,
                                             password=PASSWORD if server_args else None,
                                             log_file=str(log_file))
        call = await cancel(server, client)
        with pytest.raises(asyncio.CancelledError):
            await call
        await asyncio.sleep(0.5)  # past every back-off the call could have been waiting out
        # Anything still queued on the one connection goes before this call.
        after = await client.eval_sha(DIGEST, ["after"], [])
        await client.close()
        return after

    try:
        assert asyncio.run(main()) == [1]
        with server.client(password=PASSWORD if server_args else None) as r:
            assert r.get("c") is None, "the cancelled call ran"
    finally:
        server.stop()


# ---- everything on the wire has a deadline ------------------------------------------------

def resp(value) -> bytes:
    if isinstance(value, int):
        return b":%d\r\n" % value
    if isinstance(value, str):
        return b"$%d\r\n%s\r\n" % (len(value), value.encode())
    return b"*%d\r\n" % len(value) + b"".join(resp(part) for part in value)


async def fake_node(answer):
    """A listener on the loop that answers each chunk it reads with answer(chunk), or not at all."""
    async def serve(reader, writer):
        while data := await reader.read(65536):
            reply = answer(data)
            if reply:
                writer.write(reply)
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


def test_ask_to_a_node_that_never_answers_fails_within_the_timeout(log_file):
    async def main():
        silent, silent_port = await fake_node(lambda data: None)
        seed_port = None

        def seed(data):
            if b"CLUSTER" in data:
                return resp([[0, 16383, ["127.0.0.1", seed_port, "seed"]]])
            return b"-ASK 7638 127.0.0.1:%d\r\n" % silent_port

        node, seed_port = await fake_node(seed)
        client = _velk_core.AsyncRedisClient(port=seed_port, pool_size=1, timeout_ms=300, cluster=True,
                                             log_file=str(log_file))
        try:
            # Bounded here so that a hang fails the test instead of stalling it.
            await asyncio.wait_for(client.eval_sha(DIGEST, ["a"], []), 10)
        except _velk_core.VelkError as error:
            return failure(error)
        finally:
            silent.close()
            node.close()

    assert asyncio.run(main()) == ("NetworkError", "Redis EVALSHA command failed (Network error?)", True)


def test_call_cancelled_while_waiting_for_the_slot_map_never_runs(log_file):
    """The only node is slow to give its slot map; it answers every script with {1}."""
    received = []

    async def main():
        async def node(reader, writer):
            while data := await reader.read(65536):
                received.append(data)
                if b"CLUSTER" in data:
                    await asyncio.sleep(0.2)
                    writer.write(resp([[0, 16383, ["127.0.0.1", port, "only"]]]))
                else:
                    writer.write(resp([1]) * data.count(b"EVALSHA"))
            writer.close()

        server = await asyncio.start_server(node, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        client = _velk_core.AsyncRedisClient(port=port, pool_size=1, timeout_ms=10000, cluster=True,
                                             log_file=str(log_file))
        call = asyncio.create_task(client.eval_sha(DIGEST, ["cancelled-call"], []))
        await asyncio.sleep(0.05)
        assert not call.done()
        call.cancel()
        after = await client.eval_sha(DIGEST, ["later-call"], [])  # waits for the same map, then runs
        server.close()
        return after

    assert asyncio.run(main()) == [1]
    sent = b"".join(received)
    assert b"later-call" in sent
    assert b"cancelled-call" not in sent, "the cancelled call was sent"


# ---- a refused set-up is a connection failure with the server's text ------------------------

@pytest.mark.parametrize("kwargs, text", [
    pytest.param({"password": "not-the-Pa55"}, "WRONGPASS", id="wrong-password"),
    pytest.param({"password": PASSWORD, "db": 16}, "ERR DB index is out of range", id="no-such-db"),
])
@pytest.mark.parametrize("first_call", ["ping", "load_script", "eval_sha", "eval_script"])
def test_first_call_on_a_refused_set_up_raises_the_connect_failure(server_factory, log_file, kwargs, text,
                                                                   first_call):
    server = server_factory("--requirepass", PASSWORD)
    calls = {
        "ping": lambda client: client.ping(),
        "load_script": lambda client: client.load_script(COUNT),
        "eval_sha": lambda client: client.eval_sha(DIGEST, ["c"], []),
        "eval_script": lambda client: client.eval_script(DIGEST, COUNT, ["c"], []),
    }

    async def main():
        outcomes = []
        for call in (calls[first_call], lambda client: client.connect()):
            client = _velk_core.AsyncRedisClient(port=server.port, pool_size=1, log_file=str(log_file), **kwargs)
            with pytest.raises(_velk_core.VelkError) as caught:
                await call(client)
            outcomes.append(failure(caught.value))
        return outcomes

    call, connect = asyncio.run(main())
    assert call == connect
    kind, message, may_have_run = call
    assert kind == "ConnectError" and may_have_run is False
    assert message.startswith("Redis Connection Failed: " + text), message
    assert "not-the-Pa55" not in message and PASSWORD not in message


# ---- fork with calls queued --------------------------------------------------------------

FORKED_WITH_QUEUED_CALLS = """
    import asyncio, json, os, signal, _velk_core
    count = "return {{redis.call('INCR', KEYS[1])}}"
    client = _velk_core.AsyncRedisClient(port={port}, pool_size=2, timeout_ms=10000, log_file="v.log")
    loop = asyncio.new_event_loop()
    digest = loop.run_until_complete(client.load_script(count))
    {disconnect}
    # Made, not yet written: the tasks have run as far as their calls.
    queued = [loop.create_task(client.eval_sha(digest, ["n"], [])) for _ in range(20)]
    loop.call_soon(loop.stop)  # one turn of the loop, no more: no readiness handled yet
    loop.run_forever()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        async def own():
            got = await client.eval_script(digest, count, ["child"], [])
            await asyncio.sleep(0.5)  # past every back-off a call sent again would wait out
            return got
        os._exit(0 if asyncio.run(own()) == [1] else 3)
    _, status = os.waitpid(pid, 0)
    done = loop.run_until_complete(asyncio.gather(*queued))
    print(json.dumps({{"child": os.waitstatus_to_exitcode(status), "parent": sorted(c for [c] in done)}}))
"""


@pytest.mark.parametrize("disconnect", [
    pytest.param("", id="on-open-connections"),
    pytest.param("loop.run_until_complete(client.close()); client = _velk_core.AsyncRedisClient("
                 "port={port}, pool_size=2, timeout_ms=10000, log_file='v.log')", id="waiting-for-a-connection"),
])
def test_fork_leaves_the_parents_queued_calls_to_the_parent(redis_server, r, tmp_path, disconnect):
    script = FORKED_WITH_QUEUED_CALLS.format(port=redis_server.port,
                                             disconnect=disconnect.format(port=redis_server.port))
    outcome = json.loads(child_output(run_child(script, tmp_path)))
    assert outcome == {"child": 0, "parent": list(range(1, 21))}
    assert r.get("n") == b"20", "the child sent the parent's calls again"
