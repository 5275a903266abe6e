"""AsyncRedisClient in Sentinel mode: the master found by asking the Sentinels from the event loop,
and followed when they name another one.

Everything runs against real servers (tests/sentinels.py): a master, its replica and three
Sentinels. Failover cases get a deployment of their own, as they change who is master.
"""

import asyncio
import contextlib
import hashlib
import json
import signal
import time

import pytest

import _velk_core
from conftest import ASYNC_FORKED, child_output, free_port, run_child
from sentinels import SENTINEL_SECRET, SERVICE, USER_SECRET, Deployment, wait_until

INCR = "return redis.call('INCR', KEYS[1])"
INCR_SHA = hashlib.sha1(INCR.encode()).hexdigest()
NO_MASTER = "Redis Connection Failed: no Sentinel named a master for service {}: "


@pytest.fixture
def deployment(sentinel_deployment):
    return sentinel_deployment


@pytest.fixture
def own_deployment(tmp_path):
    made = Deployment(tmp_path)
    yield made
    made.stop()


def make_client(log_file, sentinels, **options):
    # host and port name no server: a call that went there would fail.
    options.setdefault("service_name", SERVICE)
    return _velk_core.AsyncRedisClient(log_file=str(log_file), port=free_port(), sentinels=sentinels, **options)


@contextlib.asynccontextmanager
async def closing(client):
    """Closes the client at the end; unlike `async with client`, opens nothing first."""
    try:
        yield client
    finally:
        await client.close()


def calls(server, command: str) -> int:
    """How many times `server` ran `command` since its statistics were last reset."""
    with server.client() as r:
        return r.info("commandstats").get(f"cmdstat_{command}", {"calls": 0})["calls"]


def reset_stats(*servers) -> None:
    for server in servers:
        with server.client() as r:
            r.config_resetstat()


def run(coroutine):
    return asyncio.run(coroutine)


# ---- Finding the master ----------------------------------------------------------------------

@pytest.mark.parametrize("first_dead", [False, True], ids=["first-sentinel-answers", "first-sentinel-dead"])
@pytest.mark.parametrize("connect_first", [True, False], ids=["connect", "first-call"])
def test_calls_run_on_the_master_the_sentinels_name(deployment, log_file, first_dead, connect_first):
    sentinels = deployment.sentinel_addresses()
    if first_dead:
        sentinels.insert(0, ("127.0.0.1", free_port()))
    reset_stats(deployment.master, deployment.replica)
    with deployment.master.client() as r:
        r.script_flush()
    key = f"found-{first_dead}-{connect_first}"

    async def main():
        async with closing(make_client(log_file, sentinels)) as client:
            if connect_first:
                await client.connect()
            return [await client.eval_script(INCR_SHA, INCR, [key], []) for _ in range(20)]

    assert run(main()) == [[n] for n in range(1, 21)]
    # All on the master, one ROLE for the whole run: no Sentinel round trip per call.
    assert calls(deployment.master, "evalsha") == 21  # the first met NOSCRIPT, and ran once stored
    assert calls(deployment.master, "role") == 1
    assert calls(deployment.replica, "evalsha") == 0


# (what is wrong, the Sentinels asked, the service, what the message says after the service's name)
NOT_FOUND = [
    pytest.param(lambda d: d.sentinel_addresses(), "no-such-service",
                 "the Sentinel at 127.0.0.1:{last} does not know the service", id="unknown-service"),
    pytest.param(lambda d: [("127.0.0.1", free_port()), ("127.0.0.1", free_port())], SERVICE,
                 "Connection refused", id="no-live-sentinel"),
]


@pytest.mark.parametrize("sentinels_of, service, why", NOT_FOUND)
@pytest.mark.parametrize("at", ["connect", "first-call"])
def test_no_master_named_is_a_connect_error_naming_the_service(deployment, log_file, sentinels_of, service, why,
                                                                at):
    sentinels = sentinels_of(deployment)
    expected = NO_MASTER.format(service) + why.format(last=sentinels[-1][1])

    async def main():
        client = make_client(log_file, sentinels, service_name=service, timeout_ms=500)
        try:
            with pytest.raises(_velk_core.ConnectError) as caught:
                if at == "connect":
                    await client.connect()
                else:
                    await client.eval_script(INCR_SHA, INCR, ["never"], [])
            assert str(caught.value) == expected
            assert caught.value.may_have_run is False
        finally:
            await client.close()

    run(main())


def test_calls_made_while_the_master_is_looked_for_wait_and_cancelled_ones_never_run(deployment, log_file):
    reset_stats(deployment.master)

    async def main():
        async with closing(make_client(log_file, deployment.sentinel_addresses())) as client:
            tasks = [asyncio.create_task(client.eval_script(INCR_SHA, INCR, ["waited"], [])) for _ in range(10)]
            await asyncio.sleep(0)  # every call submitted, the search under way
            for task in tasks[::2]:
                task.cancel()
            done = await asyncio.gather(*tasks, return_exceptions=True)
            return done

    done = run(main())
    assert sum(isinstance(outcome, asyncio.CancelledError) for outcome in done) == 5
    assert sorted(outcome[0] for outcome in done if isinstance(outcome, list)) == [1, 2, 3, 4, 5]
    assert calls(deployment.master, "evalsha") == 5


# (the error a script's reply starts with, whether it sends the client back to the Sentinels)
ERROR_REPLIES = [("READONLY", True), ("NOREPLICAS", True), ("ERR", False)]


@pytest.mark.parametrize("code, asks_again", ERROR_REPLIES)
def test_a_reply_saying_the_server_is_no_longer_master_has_the_sentinels_asked_again(deployment, log_file, code,
                                                                                       asks_again):
    # A script that answers as a demoted master would: every attempt meets it.
    script = f"return redis.error_reply('{code} as a former master')"
    sha = hashlib.sha1(script.encode()).hexdigest()
    with deployment.master.client() as r:
        r.script_load(script)
    reset_stats(deployment.master)

    async def main():
        async with closing(make_client(log_file, deployment.sentinel_addresses())) as client:
            with pytest.raises(_velk_core.VelkError) as caught:
                await client.eval_sha(sha, ["k"], [])
            await asyncio.sleep(0.2)  # the search its last reply started ends
            return caught.value

    error = run(main())
    attempts = calls(deployment.master, "evalsha")
    assert f"{code} as a former master" in str(error)
    # One ROLE for the first search, and one more after each not-master reply.
    assert calls(deployment.master, "role") == 1 + (attempts if asks_again else 0)




# Used before the fork, the client knows the master and has connections to it and to a Sentinel;
# the child leaves them to the parent and opens its own.
@pytest.mark.parametrize("used_before_fork", [False, True], ids=["fresh", "used"])
def test_client_made_before_fork_finds_the_master_in_parent_and_child(deployment, tmp_path, used_before_fork):
    options = f"port=1, sentinels={deployment.sentinel_addresses()}, service_name={SERVICE!r}"
    script = ASYNC_FORKED.format(options=options, used_before_fork=used_before_fork)
    outcome = json.loads(child_output(run_child(script, tmp_path)))
    assert outcome == {"before": 0, "parent": 0, "child": 0}


# ---- Credentials -----------------------------------------------------------------------------

@pytest.fixture
def sentinels_with_passwords(deployment):
    with deployment.sentinel_credentials():
        yield deployment


# (client options, expected failure after the service's name or None when the calls work)
CREDENTIALS = [
    pytest.param({"sentinel_password": SENTINEL_SECRET}, None, id="password"),
    pytest.param({"sentinel_username": "velk", "sentinel_password": USER_SECRET}, None, id="user"),
    pytest.param({}, "NOAUTH Authentication required.", id="none"),
    pytest.param({"sentinel_password": "wr0ng-secret"}, "WRONGPASS", id="wrong"),
    # The data node has no password: its refusal of AUTH names the password it was given.
    pytest.param({"sentinel_password": SENTINEL_SECRET, "password": "d4ta-secret"}, "ERR AUTH", id="data-node"),
]


@pytest.mark.parametrize("options, refused", CREDENTIALS)
def test_sentinel_credentials(sentinels_with_passwords, log_file, options, refused):
    deployment = sentinels_with_passwords

    async def main():
        client = make_client(log_file, deployment.sentinel_addresses(), timeout_ms=500, **options)
        try:
            if refused is None:
                assert await client.eval_script(INCR_SHA, INCR, ["with-credentials"], []) >= [1]
                return client, None
            with pytest.raises(_velk_core.ConnectError) as caught:
                await client.connect()
            return client, str(caught.value)
        finally:
            await client.close()

    client, message = run(main())
    if refused is not None:
        assert message.startswith(NO_MASTER.format(SERVICE)) and refused in message, message
    secrets = {SENTINEL_SECRET, USER_SECRET, "wr0ng-secret", "d4ta-secret"}
    seen = [message or "", repr(client), log_file.read_text()]
    assert not [secret for secret in secrets for text in seen if secret in text]


# ---- Failover ----------------------------------------------------------------------------------

class Counted:
    """Tasks calling the counting script in a loop, singly or in pipelines of three, and what they saw."""

    def __init__(self, client, key):
        self.client = client
        self.key = key
        self.succeeded = 0
        self.may_have_run = 0
        self.failed = 0
        self.succeeded_after = 0  # calls that succeeded once `moved` was set
        self.moved = False
        self.running = True

    def count(self, outcome):
        if isinstance(outcome, _velk_core.VelkError):
            if outcome.may_have_run:
                self.may_have_run += 1
            else:
                self.failed += 1
        else:
            assert isinstance(outcome, list) and len(outcome) == 1, outcome
            self.succeeded += 1
            self.succeeded_after += self.moved

    async def single(self):
        while self.running:
            try:
                outcome = await self.client.eval_script(INCR_SHA, INCR, [self.key], [])
            except _velk_core.VelkError as error:
                outcome = error
            self.count(outcome)
            await asyncio.sleep(0.005)

    async def pipelined(self):
        while self.running:
            pipe = self.client.pipeline()
            for _ in range(3):
                pipe.eval_script(INCR_SHA, INCR, [self.key], [])
            for outcome in await pipe.execute():
                self.count(outcome)
            await asyncio.sleep(0.005)


def pause_writes_and_catch_up(deployment):
    """The master takes no more writes, and its replica holds every one it took."""
    with deployment.master.client() as r:
        r.execute_command("CLIENT", "PAUSE", 20000, "WRITE")
    deployment.wait_caught_up()


def role(server) -> str:
    with server.client() as r:
        return r.execute_command("ROLE")[0].decode()


def force_failover(deployment, client_moved):
    pause_writes_and_catch_up(deployment)
    deployment.sentinels[0].sentinel("FAILOVER", SERVICE)
    deployment.failed_over()
    # The Sentinels cannot demote the old master while it holds writes, and
    # once it takes them again, until they do, a call there would be lost:
    # the client moves first, and its calls still held there time out.
    wait_until(client_moved, 10, "the client to move")
    time.sleep(0.5)
    with deployment.replica.client() as r:
        r.execute_command("CLIENT", "UNPAUSE")
    wait_until(lambda: role(deployment.replica) == "slave", 30, "the old master to be demoted")


def kill_master(deployment, client_moved):
    pause_writes_and_catch_up(deployment)
    old = deployment.master
    old.process.send_signal(signal.SIGKILL)
    old.process.wait()
    deployment.failed_over()
    old.start()  # on its port again, with no data; the Sentinels make it a replica
    wait_until(lambda: role(old) == "slave", 30, "the old master to come back as a replica")


@pytest.mark.parametrize("fail_over", [force_failover, kill_master], ids=["forced", "master-killed"])
def test_calls_follow_the_master_through_a_failover(own_deployment, log_file, fail_over):
    deployment = own_deployment
    old_master, new_master = deployment.master, deployment.replica
    moved = (f"[warning] Sentinel: the master of {SERVICE} moved from 127.0.0.1:{old_master.port} "
             f"to 127.0.0.1:{new_master.port}")

    async def main():
        async with make_client(log_file, deployment.sentinel_addresses(), pool_size=3) as client:
            counted = Counted(client, "counter")
            tasks = [asyncio.create_task(counted.single()) for _ in range(12)]
            tasks += [asyncio.create_task(counted.pipelined()) for _ in range(2)]
            await asyncio.sleep(0.3)
            assert counted.succeeded > 0 and counted.failed == counted.may_have_run == 0
            await asyncio.to_thread(fail_over, deployment, lambda: moved in log_file.read_text())
            # From now on the old master is a replica: nothing may run there.
            reset_stats(old_master)
            counted.moved = True
            await wait_for(lambda: counted.succeeded_after >= 200, 10)
            counted.running = False
            await asyncio.gather(*tasks)
            return counted

    counted = run(main())
    with new_master.client() as r:
        counter = int(r.get(hashlib.sha256(b"counter").hexdigest()))
    assert counted.succeeded <= counter <= counted.succeeded + counted.may_have_run, vars(counted)
    assert calls(old_master, "evalsha") == 0


async def wait_for(condition, timeout):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        assert loop.time() < deadline, "timed out"
        await asyncio.sleep(0.05)
