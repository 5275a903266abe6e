"""Sentinel mode: the master found by asking Sentinels, and found again after a failover."""

import re
import threading

import pytest

import _velk_core

SENTINELS = [("127.0.0.1", 26379), ("localhost", 26380)]


def clients(log_file):
    return [
        lambda **kw: _velk_core.RedisClient(log_file=str(log_file), **kw),
        lambda **kw: _velk_core.AsyncRedisClient(log_file=str(log_file), **kw),
    ]


# (options, exception, message) refused before anything happens.
REFUSED = [
    pytest.param({"sentinels": SENTINELS}, ValueError, "sentinels needs service_name", id="no-service"),
    pytest.param({"service_name": "m"}, ValueError, "service_name needs sentinels", id="no-sentinels"),
    pytest.param({"sentinels": [], "service_name": "m"}, ValueError, "sentinels must name at least one Sentinel",
                 id="empty"),
    pytest.param({"sentinels": [("h", 70000)], "service_name": "m"}, ValueError,
                 "sentinels: port 70000 is outside 1-65535", id="port-too-large"),
    pytest.param({"sentinels": [("h", 0)], "service_name": "m"}, ValueError, "sentinels: port 0 is outside 1-65535",
                 id="port-zero"),
    pytest.param({"sentinels": "127.0.0.1:26379", "service_name": "m"}, TypeError,
                 "sentinels must be a sequence of (host, port) pairs, not str", id="a-str"),
    pytest.param({"sentinels": 26379, "service_name": "m"}, TypeError,
                 "sentinels must be a sequence of (host, port) pairs, not int", id="an-int"),
    *[pytest.param({"sentinels": [entry], "service_name": "m"}, TypeError,
                   re.compile(r"sentinels: each entry must be a \(host, port\) pair of a str and an int, not \w+"),
                   id=name)
      for name, entry in [("one-item", ("h",)), ("three-items", ("h", 1, 2)), ("text", "h:1"),
                          ("str-port", ("h", "1")), ("float-port", ("h", 1.5)), ("bytes-host", (b"h", 1)),
                          ("none", None)]],
    pytest.param({"sentinels": SENTINELS, "service_name": "m", "unix_socket": "/tmp/x.sock"}, ValueError,
                 "sentinels cannot be used with unix_socket", id="with-unix-socket"),
    pytest.param({"sentinels": SENTINELS, "service_name": "m", "cluster": True}, ValueError,
                 "sentinels cannot be used with cluster=True", id="with-cluster"),
    pytest.param({"sentinel_password": "p"}, ValueError, "sentinel_username and sentinel_password need sentinels",
                 id="credentials-alone"),
    pytest.param({"sentinels": SENTINELS, "service_name": "m", "sentinel_username": "u"}, ValueError,
                 "sentinel_username needs sentinel_password", id="username-alone"),
    pytest.param({"sentinels": SENTINELS, "service_name": "m\0x"}, ValueError,
                 "service_name must not contain a NUL character", id="nul-in-service"),
    pytest.param({"sentinels": [("h\0x", 1)], "service_name": "m"}, ValueError,
                 "sentinels must not contain a NUL character", id="nul-in-host"),
]


@pytest.mark.parametrize("options, exception, message", REFUSED)
@pytest.mark.parametrize("which", ["blocking", "asyncio"])
def test_options_are_checked_before_anything_happens(tmp_path, which, options, exception, message):
    log_file = tmp_path / "velk.log"
    make = clients(log_file)[which == "asyncio"]
    with pytest.raises(exception) as caught:
        make(**options)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(caught.value)), str(caught.value)
    else:
        assert str(caught.value) == message
    assert not log_file.exists(), "the log was set up before the options were checked"


# ---- Against real Sentinels ----------------------------------------------------------

@pytest.fixture
def deployment(sentinel_deployment):
    return sentinel_deployment


INCR = "return redis.call('INCR', KEYS[1])"


def test_the_master_is_found_by_asking_the_sentinels(deployment, log_file):
    from conftest import free_port
    from sentinels import SERVICE

    # The first Sentinel named is not there: the next one is asked.
    sentinels = [("127.0.0.1", free_port()), *deployment.sentinel_addresses()]
    client = _velk_core.RedisClient(log_file=str(log_file), port=free_port(), sentinels=sentinels,
                                    service_name=SERVICE)
    sha = client.load_script(INCR)
    assert client.eval_sha(sha, ["found"], []) == [1]
    with deployment.master.client() as r:
        assert r.get("found") == b"1"
    client.close()


@pytest.mark.parametrize("service, live", [("no-such-service", True), (None, False)])
def test_no_master_named_is_a_connect_error_naming_the_service(deployment, log_file, service, live):
    from conftest import free_port
    from sentinels import SERVICE

    sentinels = deployment.sentinel_addresses() if live else [("127.0.0.1", free_port())]
    name = service or SERVICE
    with pytest.raises(_velk_core.ConnectError) as caught:
        _velk_core.RedisClient(log_file=str(log_file), sentinels=sentinels, service_name=name, timeout_ms=500)
    assert f"no Sentinel named a master for service {name}: " in str(caught.value)


@pytest.mark.parametrize("password", ["right", None, "not-the-s3cret"])
def test_sentinels_that_want_a_password(deployment, log_file, password):
    from sentinels import SENTINEL_SECRET, SERVICE

    options = dict(log_file=str(log_file), sentinels=deployment.sentinel_addresses(), service_name=SERVICE,
                   timeout_ms=2000)
    if password is not None:
        options["sentinel_password"] = SENTINEL_SECRET if password == "right" else password
    with deployment.sentinel_credentials():
        if password == "right":
            client = _velk_core.RedisClient(**options)
            assert client.ping() == "PONG"
            client.close()
            assert f"the master of {SERVICE} is" in log_file.read_text()
        else:
            with pytest.raises(_velk_core.ConnectError) as caught:
                _velk_core.RedisClient(**options)
            assert f"no Sentinel named a master for service {SERVICE}: " in str(caught.value)
            assert "s3cret" not in str(caught.value)
    assert SENTINEL_SECRET not in log_file.read_text() and "not-the-s3cret" not in log_file.read_text()


# (the error a script's reply starts with, whether it has the Sentinels asked again)
NOT_MASTER_REPLIES = [("READONLY", True), ("NOREPLICAS", True), ("ERR", False)]


@pytest.mark.parametrize("code, asks_again", NOT_MASTER_REPLIES)
@pytest.mark.parametrize("how", ["call", "pipeline"])
def test_a_reply_saying_the_server_is_no_longer_master_has_the_sentinels_asked_again(deployment, log_file, code,
                                                                                       asks_again, how):
    from sentinels import SERVICE

    # A script that answers as a demoted master would: every attempt meets it.
    script = f"return redis.error_reply('{code} as a former master')"
    with deployment.master.client() as r:
        sha = r.script_load(script)
        r.config_resetstat()
    client = _velk_core.RedisClient(log_file=str(log_file), sentinels=deployment.sentinel_addresses(),
                                    service_name=SERVICE, pool_size=1)
    if how == "call":
        with pytest.raises(_velk_core.VelkError) as caught:
            client.eval_sha(sha, ["k"], [])
        error = caught.value
    else:
        (error,) = client.pipeline().eval_sha(sha, ["k"], []).execute()
    client.close()
    assert f"{code} as a former master" in str(error)
    with deployment.master.client() as r:
        stats = r.info("commandstats")
    attempts = stats["cmdstat_evalsha"]["calls"]
    assert attempts == (4 if asks_again else 1)  # nothing ran: retried; anything else may have run
    # One ROLE when the client was made, and one before each attempt after a not-master reply.
    assert stats["cmdstat_role"]["calls"] == 1 + (attempts - 1 if asks_again else 0)


# Failover while threads count. Writes are paused on the old master and the
# replica has caught up before the master goes, so every call the old master
# ran is on the new one: the counter there is every success plus at most the
# calls that failed unsure whether they ran.


class Counting:
    """Threads calling an INCR script until stopped, tallying outcomes (the
    script is stored again on a new master that lacks it)."""

    def __init__(self, client, sha, threads=4):
        self.client, self.sha = client, sha
        self.successes = 0
        self.may_have_run = 0
        self.other_failures = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                self.client.eval_script(self.sha, INCR, ["counter"], [])
            except _velk_core.VelkError as failure:
                with self.lock:
                    if failure.may_have_run:
                        self.may_have_run += 1
                    else:
                        self.other_failures.append(failure)
                continue
            with self.lock:
                self.successes += 1

    def wait_for_more(self, more=50, timeout=20):
        from sentinels import wait_until

        start = self.successes
        wait_until(lambda: self.successes >= start + more, timeout, f"{more} more successful calls")

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


def paused_and_caught_up(deployment):
    """Pauses writes on the master until unpaused and lets the replica catch up."""
    with deployment.master.client() as r:
        r.execute_command("CLIENT", "PAUSE", 30000, "WRITE")
    deployment.wait_caught_up()


def evalsha_calls(server):
    with server.client() as r:
        return r.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0)


@pytest.mark.parametrize("how", ["forced", "killed"])
def test_failover_under_load_runs_no_call_twice_and_follows_the_new_master(tmp_path, log_file, how):
    from sentinels import SERVICE, Deployment, wait_until

    deployment = Deployment(tmp_path)
    try:
        old = deployment.master
        if how == "forced":
            # Refuses writes once its replica leaves, as the deployments this
            # is about are set up, rather than taking writes no one will keep.
            with old.client() as r:
                r.config_set("min-replicas-to-write", 1)
        client = _velk_core.RedisClient(log_file=str(log_file), sentinels=deployment.sentinel_addresses(),
                                        service_name=SERVICE, pool_size=4, timeout_ms=10000, release_gil=True)
        sha = client.load_script(INCR)
        counting = Counting(client, sha)
        try:
            counting.wait_for_more()
            paused_and_caught_up(deployment)
            if how == "forced":
                deployment.sentinels[0].sentinel("FAILOVER", SERVICE)
                new = deployment.replica
                with new.client() as r:
                    wait_until(lambda: r.info("replication")["role"] == "master", 20, "the replica's promotion")
                with old.client() as r:
                    wait_until(lambda: r.info("replication")["connected_slaves"] == 0, 20,
                               "the old master to lose its replica")
                    r.execute_command("CLIENT", "UNPAUSE")
            else:
                old.process.kill()
                old.process.wait()
            deployment.failed_over()
            counting.wait_for_more()
            # The old master comes back (killed: restarted) and is made a
            # replica of the new one: no call goes there any more.
            if how == "killed":
                old.start()
            deployment.wait_linked(old, timeout=30)
            with old.client() as r:
                r.config_resetstat()
            counting.wait_for_more()
        finally:
            counting.stop()
        assert evalsha_calls(old) == 0
        with deployment.master.client() as r:
            (key,) = r.keys()  # "counter", hashed
            counter = int(r.get(key))
        assert counting.successes <= counter <= counting.successes + counting.may_have_run
        # A pipeline after the failover runs on the new master as well.
        pipe = client.pipeline()
        for _ in range(3):
            pipe.eval_script(sha, INCR, ["counter"], [])
        assert pipe.execute() == [[counter + 1], [counter + 2], [counter + 3]]
        log = log_file.read_text()
        assert f"Sentinel: the master of {SERVICE} moved from 127.0.0.1:{old.port} to 127.0.0.1:" \
               f"{deployment.master.port}" in log
        client.close()
    finally:
        deployment.stop()


def test_a_pipeline_follows_the_master_by_itself(tmp_path, log_file):
    from sentinels import SERVICE, Deployment

    deployment = Deployment(tmp_path)
    try:
        client = _velk_core.RedisClient(log_file=str(log_file), sentinels=deployment.sentinel_addresses(),
                                        service_name=SERVICE, pool_size=1, timeout_ms=2000)
        sha = client.load_script(INCR)
        deployment.wait_caught_up()
        deployment.master.process.kill()
        deployment.master.process.wait()
        deployment.failed_over()
        # The pipeline's first attempt meets the dead master; the next asks the
        # Sentinels, and the new master (without the script) runs every call once.
        pipe = client.pipeline()
        for _ in range(3):
            pipe.eval_script(sha, INCR, ["counter"], [])
        assert pipe.execute() == [[1], [2], [3]]
        assert f"moved from 127.0.0.1:{deployment.replica.port} to 127.0.0.1:{deployment.master.port}" \
               in log_file.read_text()
        client.close()
    finally:
        deployment.stop()


FORKED = """
    import json, os, signal, _velk_core
    client = _velk_core.RedisClient(port=1, sentinels={sentinels}, service_name={service!r}, log_file="v.log")
    digest = client.load_script("return {{tonumber(ARGV[1]), tonumber(ARGV[2])}}")

    def wrong(me):
        return sum(client.eval_sha(digest, [], [me, n]) != [me, n] for n in range(100))

    before = wrong(0)
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        os._exit(min(wrong(2), 100))
    parent = wrong(1)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({{"before": before, "parent": parent, "child": os.waitstatus_to_exitcode(status)}}))
"""


def test_a_client_used_before_fork_calls_the_master_in_parent_and_child(deployment, tmp_path):
    import json

    from conftest import child_output, run_child
    from sentinels import SERVICE

    script = FORKED.format(sentinels=deployment.sentinel_addresses(), service=SERVICE)
    assert json.loads(child_output(run_child(script, tmp_path))) == {"before": 0, "parent": 0, "child": 0}


# A master that died and that the Sentinels still name (they have not called it down yet): calls are
# not sent to its address again until a Sentinel names a master that says it is one, so a server that
# came back there empty would never take them. (Only when no Sentinel answers at all is the last
# master kept.)
@pytest.mark.parametrize("which", ["RedisClient", "AsyncRedisClient"])
def test_a_dead_master_the_sentinels_still_name_is_not_called_again(tmp_path, log_file, which):
    import asyncio

    from sentinels import SERVICE, Deployment

    deployment = Deployment(tmp_path)
    try:
        for sentinel in deployment.sentinels:
            sentinel.sentinel("SET", SERVICE, "down-after-milliseconds", 60000)  # no failover here
        options = dict(log_file=str(log_file), sentinels=deployment.sentinel_addresses(), service_name=SERVICE,
                       timeout_ms=1000)
        master = deployment.master

        def kill_master():
            master.process.kill()
            master.process.wait()

        if which == "RedisClient":
            client = _velk_core.RedisClient(**options)
            sha = client.load_script(INCR)
            kill_master()
            with pytest.raises(_velk_core.VelkError) as caught:
                client.eval_sha(sha, ["k"], [])
            client.close()
        else:
            async def main():
                async with _velk_core.AsyncRedisClient(**options) as client:
                    sha = await client.load_script(INCR)
                    kill_master()
                    with pytest.raises(_velk_core.VelkError) as caught:
                        await client.eval_sha(sha, ["k"], [])
                    return caught
            caught = asyncio.run(main())
        # The first attempt met the dead master; each later one asked the Sentinels, who named it
        # again, and went nowhere.
        assert type(caught.value) is _velk_core.ConnectError
        assert str(caught.value) == \
            f"Redis Connection Failed: no Sentinel named a master for service {SERVICE}: Connection refused"
        assert caught.value.may_have_run is False
        assert "keeping" not in log_file.read_text()
    finally:
        deployment.stop()
