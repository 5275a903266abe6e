"""Cluster mode against a real local Redis Cluster: 3 masters, 3 replicas.

The cluster is made once per session. Tests that change it (moving slots,
killing a master) run last and leave it serving every slot.
"""

from __future__ import annotations

import asyncio
import hashlib
import itertools
import json
import re
import socket
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
import redis
from redis.crc import key_slot

import _velk_core
from conftest import REDIS_SERVER, RedisServer, fork_with_threads, free_port, records
from test_tls import TlsServer, certs, needs_tls, tls_in_build  # noqa: F401 (the last three are fixtures)

pytestmark = [pytest.mark.cluster, pytest.mark.timeout(150)]

REDIS_CLI = str(Path(REDIS_SERVER).with_name(Path(REDIS_SERVER).name.replace("server", "cli")))
INCR = "return redis.call('INCR', KEYS[1])"
INCR_SHA = hashlib.sha1(INCR.encode()).hexdigest()


def wait_until(condition, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


@dataclass
class Node:
    id: str
    port: int
    role: str  # "master" or "slave"
    master_id: str | None
    slots: list[tuple[int, int]]
    failed: bool


def cluster_port() -> int:
    """A free port whose cluster bus port (10000 above it) is free as well."""
    for _ in range(100):
        port = free_port()
        if port + 10000 > 65535:
            continue
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port + 10000))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port pair for a cluster node")


def cluster_node(directory: Path, make_server=RedisServer) -> RedisServer:
    """A cluster-enabled server, not started yet, on a port of its own."""
    port = cluster_port()
    node_dir = directory / str(port)
    node_dir.mkdir(parents=True)
    server = make_server(node_dir, "--cluster-enabled", "yes",
                         "--cluster-config-file", str(node_dir / f"nodes-{port}.conf"),
                         "--cluster-node-timeout", "1000", "--repl-diskless-sync-delay", "0")
    server.port = port
    return server


class Cluster:
    """redis-server processes joined into one cluster on loopback ports: three
    masters, each with `replicas` replicas. `make_server(directory, *args)`
    makes a node (a TLS one, say), `cli_args` lets redis-cli and `connect`
    lets redis-py reach such nodes."""

    def __init__(self, directory: Path, replicas: int = 1, make_server=RedisServer, cli_args: tuple = (),
                 connect: dict | None = None) -> None:
        self.servers: dict[int, RedisServer] = {}
        self.connect = connect or {}
        try:
            for _ in range(3 * (1 + replicas)):
                server = cluster_node(directory, make_server)
                self.servers[server.port] = server
                server.start()
            subprocess.run(
                [REDIS_CLI, *cli_args, "--cluster", "create", *(f"127.0.0.1:{p}" for p in self.servers),
                 "--cluster-replicas", str(replicas), "--cluster-yes"],
                check=True, capture_output=True, timeout=60)
            self.wait_healthy()
        except BaseException:
            self.stop()
            raise

    def live_ports(self) -> list[int]:
        return [p for p, s in self.servers.items() if s.process.poll() is None]

    def redis(self, port: int) -> redis.Redis:
        return redis.Redis(host="127.0.0.1", port=port, decode_responses=True, socket_timeout=5, **self.connect)

    def nodes(self, port: int | None = None) -> list[Node]:
        """The cluster as one node (by default any live one) sees it."""
        with self.redis(port or self.live_ports()[0]) as r:
            text = r.execute_command("CLUSTER", "NODES")
        nodes = []
        for line in text.splitlines():
            fields = line.split()
            flags = fields[2].split(",")
            slots = []
            for part in fields[8:]:
                if part.startswith("["):
                    continue  # a slot being migrated or imported
                first, _, last = part.partition("-")
                slots.append((int(first), int(last or first)))
            nodes.append(Node(id=fields[0], port=int(fields[1].split("@")[0].rsplit(":", 1)[1]),
                              role="master" if "master" in flags else "slave",
                              master_id=None if fields[3] == "-" else fields[3], slots=slots,
                              failed="fail" in flags or "fail?" in flags))
        return nodes

    def masters(self) -> list[Node]:
        return sorted((n for n in self.nodes() if n.role == "master" and n.slots and not n.failed),
                      key=lambda n: n.port)

    def owner(self, slot: int) -> Node:
        return next(n for n in self.masters() if any(a <= slot <= b for a, b in n.slots))

    def slot_of(self, key: str) -> int:
        with self.redis(self.live_ports()[0]) as r:
            return r.execute_command("CLUSTER", "KEYSLOT", key)

    def is_healthy(self) -> bool:
        try:
            for port in self.live_ports():
                with self.redis(port) as r:
                    if "cluster_state:ok" not in r.execute_command("CLUSTER", "INFO"):
                        return False
                    info = r.info("replication")
                    if info["role"] == "slave" and info.get("master_link_status") != "up":
                        return False
            views = [self.nodes(port) for port in self.live_ports()]
        except redis.RedisError:
            return False
        # Every live node agrees on the masters and their slots.
        def view(nodes):
            return sorted((n.id, tuple(n.slots)) for n in nodes if n.role == "master" and not n.failed)
        return all(view(v) == view(views[0]) for v in views) and len(self.masters()) == 3

    def wait_healthy(self, timeout: float = 30) -> None:
        wait_until(self.is_healthy, timeout, "cluster_state:ok and every replica linked")

    def flush(self) -> None:
        for node in self.masters():
            with self.redis(node.port) as r:
                r.flushall()
                r.config_resetstat()

    def stop(self) -> None:
        for server in self.servers.values():
            if server.process is not None:
                server.stop()


@pytest.fixture(scope="session")
def cluster(tmp_path_factory):
    made = Cluster(tmp_path_factory.mktemp("cluster"))
    yield made
    made.stop()


@pytest.fixture
def fresh(cluster):
    """The shared cluster with no keys, no scripts and zeroed command statistics."""
    cluster.wait_healthy()
    cluster.flush()
    return cluster


class AsyncDriven:
    """An AsyncRedisClient with the blocking client's face: each call runs to
    its end on the client's own event loop."""

    def __init__(self, **kwargs) -> None:
        self.loop = asyncio.new_event_loop()
        self.client = _velk_core.AsyncRedisClient(**kwargs)

    def __getattr__(self, name):
        method = getattr(self.client, name)
        return lambda *args, **kwargs: self.loop.run_until_complete(method(*args, **kwargs))

    def close(self) -> None:
        if not self.loop.is_closed():
            self.loop.run_until_complete(self.client.close())
            self.loop.close()


@pytest.fixture(params=["blocking"])
def make_cluster_client(request, cluster, log_file):
    """Cluster clients; a test parametrized with "async" gets AsyncRedisClient behind the same calls."""
    clients = []
    make_client = AsyncDriven if request.param == "async" else _velk_core.RedisClient

    def make(**kwargs):
        kwargs.setdefault("port", cluster.masters()[0].port)
        kwargs.setdefault("log_file", str(log_file))
        kwargs.setdefault("timeout_ms", 1000)
        client = make_client(cluster=True, **kwargs)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


BOTH_CLIENTS = pytest.mark.parametrize("make_cluster_client", ["blocking", "async"], indirect=True)


def asking(port: int, *command):
    """One command on a node that may be importing its key's slot."""
    with redis.Redis(host="127.0.0.1", port=port, decode_responses=True, single_connection_client=True,
                     socket_timeout=5) as r:
        r.execute_command("ASKING")
        return r.execute_command(*command)


def evalsha_stats(cluster: Cluster) -> dict[int, dict]:
    """INFO commandstats' EVALSHA entry of each master, by port."""
    stats = {}
    for node in cluster.masters():
        with cluster.redis(node.port) as r:
            stats[node.port] = r.info("commandstats").get("cmdstat_evalsha", {"calls": 0, "rejected_calls": 0})
    return stats


# ---- Construction -----------------------------------------------------------

def test_construction_checks_and_seed_failures(cluster, redis_server, log_file):
    with pytest.raises(ValueError, match="db must be 0 with cluster=True"):
        _velk_core.RedisClient(port=cluster.masters()[0].port, db=1, cluster=True, log_file=str(log_file))
    with pytest.raises(ValueError, match="unix_socket cannot be used with cluster=True"):
        _velk_core.RedisClient(unix_socket="/tmp/none.sock", cluster=True, log_file=str(log_file))
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: "):
        _velk_core.RedisClient(port=free_port(), cluster=True, log_file=str(log_file))
    # A server without cluster support says so.
    with pytest.raises(RuntimeError, match="^CLUSTER SLOTS error: ERR This instance has cluster support disabled"):
        _velk_core.RedisClient(port=redis_server.port, cluster=True, log_file=str(log_file))


def test_any_node_is_a_seed_and_every_master_gets_its_pool(fresh, make_cluster_client):
    replica = next(n for n in fresh.nodes() if n.role == "slave")
    before = {}
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            before[node.port] = {c["id"] for c in r.client_list()}
    client = make_cluster_client(port=replica.port, pool_size=2)
    assert client.ping() == "PONG"
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            def ours():
                return [c for c in r.client_list() if c["id"] not in before[node.port]
                        and int(c["id"]) != r.client_id()]
            # The server drops closed connections in its own time.
            wait_until(lambda: len(ours()) == 2, 5, f"two connections on master {node.port}")


# ---- Routing ----------------------------------------------------------------

@BOTH_CLIENTS
def test_keys_land_on_their_owners_without_redirection(fresh, make_cluster_client):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    keys = [f"spread:{i}" for i in range(300)]
    assert [client.eval_sha(sha, [key], []) for key in keys] == [[1]] * len(keys)

    held = {}
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            held[node.port] = set(r.keys("spread:*"))
    assert all(held.values()), held  # every master got some
    assert set().union(*held.values()) == set(keys)
    assert sum(len(v) for v in held.values()) == len(keys)
    for port, names in held.items():
        for key in list(names)[:20]:
            assert fresh.owner(fresh.slot_of(key)).port == port
    # Each call went straight to its owner: no MOVED, no second try.
    stats = evalsha_stats(fresh)
    assert sum(s["calls"] for s in stats.values()) == len(keys)
    assert all(s["rejected_calls"] == 0 for s in stats.values()), stats


@BOTH_CLIENTS
def test_every_master_loads_and_pings(fresh, make_cluster_client):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            assert r.script_exists(sha) == [True]
    assert client.ping() == "PONG"
    # Keyless calls run on some master.
    assert client.eval_sha(client.load_script("return 7"), [], []) == [7]
    # A script that does not compile is refused by every master alike.
    with pytest.raises(RuntimeError, match="^SCRIPT LOAD error: "):
        client.load_script("return +")


@BOTH_CLIENTS
def test_tagged_prefix_keeps_a_call_in_one_slot(fresh, make_cluster_client, log_file):
    client = make_cluster_client()
    script = ("redis.call('SET', KEYS[1], ARGV[1]); redis.call('SET', KEYS[2], ARGV[2]); "
              "redis.call('SET', KEYS[3], ARGV[3]); return {#KEYS, ARGV[1] + ARGV[2] + ARGV[3]}")
    sha = client.load_script(script)
    assert client.eval_script(sha, script, ["a", "b", "c"], [1, 2, 3], key_prefix="rl:{user42}:") == [3, 6]
    owner = fresh.owner(fresh.slot_of("{user42}"))
    with fresh.redis(owner.port) as r:
        assert len(r.keys("rl:{user42}:*")) == 3

    # Without a tag the keys fall in different slots: refused at once, never retried.
    for call in (lambda: client.eval_script(sha, script, ["a", "b", "c"], [1, 2, 3], key_prefix="rl:"),
                 lambda: client.eval_sha(sha, ["x:1", "x:2", "x:3"], [1, 2, 3])):
        with pytest.raises(RuntimeError, match=r"^Keys of one call must share a hash slot .*CROSSSLOT"):
            call()
    messages = [m for _, m in records(log_file)]
    assert sum(m.startswith("Not retried, it cannot succeed: ") for m in messages) == 2
    assert not any(m.startswith("Attempt ") for m in messages)
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            assert not r.keys("x:*")


@BOTH_CLIENTS
def test_lost_script_is_reloaded_on_that_node_only(fresh, make_cluster_client, log_file):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    owner = fresh.owner(fresh.slot_of("{lost}"))
    with fresh.redis(owner.port) as r:
        r.script_flush()
    assert client.eval_script(sha, INCR, ["k"], [], key_prefix="{lost}:") == [1]
    messages = [m for _, m in records(log_file)]
    assert f"NOSCRIPT received from 127.0.0.1:{owner.port}, re-loading script there..." in messages
    assert not any(m.startswith("Attempt ") for m in messages)  # stored there at once, no back-off
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            assert r.info("commandstats").get("cmdstat_script|load", {"calls": 0})["calls"] == (
                2 if node.port == owner.port else 1)


@BOTH_CLIENTS
def test_failure_classes_and_raw_results_through_the_cluster(fresh, make_cluster_client, log_file):
    client = make_cluster_client()
    # Keys in different slots: refused before anything ran.
    with pytest.raises(_velk_core.ClusterError) as caught:
        client.eval_sha(client.load_script(INCR), ["x:1", "x:2", "x:3"], [])
    assert re.fullmatch(r"Keys of one call must share a hash slot .*CROSSSLOT.*", str(caught.value))
    assert type(caught.value) is _velk_core.ClusterError and caught.value.may_have_run is False

    script = ("return {redis.call('INCR', KEYS[1]), {ARGV[1], false, {ok='OK'}}, "
              "redis.error_reply('ERR inner')}")
    sha = client.load_script(script)
    count, nested, error = client.eval_sha(sha, ["{raw}:k"], [b"a\x00\xff"], raw=True)
    assert (count, nested) == (1, [b"a\x00\xff", None, "OK"]) and type(nested[2]) is str
    assert type(error) is _velk_core.ScriptError and (str(error), error.may_have_run) == ("ERR inner", True)

    # eval_script's first hashed key lands in the slot of "raw" (the tag):
    # the node that lost the script gets it back and the raw result comes through.
    owner = fresh.owner(fresh.slot_of("{raw}"))
    with fresh.redis(owner.port) as r:
        r.script_flush()
    count, nested, error = client.eval_script(sha, script, ["k"], [2.5], key_prefix="{raw}:", raw=True)
    assert (count, nested) == (1, [b"2.5", None, "OK"]) and type(error) is _velk_core.ScriptError
    assert f"NOSCRIPT received from 127.0.0.1:{owner.port}, re-loading script there..." in [
        m for _, m in records(log_file)]


# ---- Connection options ---------------------------------------------------------

PASSWORD = "cluster-Pa55-not-for-logs"


@pytest.mark.parametrize("tls", [False, True], ids=["password", "tls-and-password"])
def test_connection_options_apply_to_every_node(request, tmp_path, log_file, tls):
    auth = ("--requirepass", PASSWORD, "--masterauth", PASSWORD)
    cli_args, connect, options = ["-a", PASSWORD, "--no-auth-warning"], {"password": PASSWORD}, {}
    if tls:
        request.getfixturevalue("needs_tls")
        certs = request.getfixturevalue("certs")

        def make_server(directory, *args):
            # Nodes prove themselves to each other on the cluster bus with a
            # client certificate.
            return TlsServer(directory, certs, "no", *args, *auth, "--tls-cluster", "yes",
                             "--tls-replication", "yes", "--tls-client-cert-file", certs.client_crt,
                             "--tls-client-key-file", certs.client_key)

        cli_args += ["--tls", "--cacert", certs.ca_crt]
        connect.update(ssl=True, ssl_ca_certs=certs.ca_crt)
        options = {"tls": True, "tls_ca_file": certs.ca_crt}
    else:
        def make_server(directory, *args):
            return RedisServer(directory, *args, *auth)

    nodes = Cluster(tmp_path / "nodes", replicas=0, make_server=make_server, cli_args=tuple(cli_args),
                    connect=connect)
    try:
        seed = nodes.masters()[0].port
        with pytest.raises(RuntimeError, match="^Redis Connection Failed: .*WRONGPASS"):
            _velk_core.RedisClient(port=seed, cluster=True, password="not-the-Pa55", log_file=str(log_file),
                                   **options)
        with _velk_core.RedisClient(port=seed, cluster=True, password=PASSWORD, pool_size=1,
                                    log_file=str(log_file), **options) as client:
            sha = client.load_script(INCR)
            assert client.ping() == "PONG"
            keys = [f"opt:{i}" for i in range(60)]
            assert [client.eval_sha(sha, [key], []) for key in keys] == [[1]] * len(keys)
            for node in nodes.masters():
                with nodes.redis(node.port) as r:
                    assert r.keys("opt:*")  # every master was reached
                    # Connections the nodes drop are re-opened with the same options.
                    r.client_kill_filter(_type="normal", skipme=True)
            assert [client.eval_sha(sha, [key], []) for key in keys] == [[2]] * len(keys)
            assert client.eval_script(sha, INCR, ["a"], [], key_prefix="{opt}:") == [1]
        assert PASSWORD not in log_file.read_text()
    finally:
        nodes.stop()


# ---- Redirections -----------------------------------------------------------

@BOTH_CLIENTS
def test_ask_then_moved_while_a_slot_is_migrated_by_hand(fresh, make_cluster_client, log_file):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    slot = fresh.slot_of("{mig}")
    source = fresh.owner(slot)
    target = next(n for n in fresh.masters() if n.port != source.port)
    moved_key, staying_key = "{mig}:moved", "{mig}:staying"
    assert client.eval_sha(sha, [moved_key], []) == [1]
    assert client.eval_sha(sha, [staying_key], []) == [1]

    src, dst = fresh.redis(source.port), fresh.redis(target.port)
    try:
        dst.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", source.id)
        src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target.id)
        src.execute_command("MIGRATE", "127.0.0.1", target.port, moved_key, 0, 5000)
        # Migrating: the key that left is answered with ASK, the one that stayed runs where it is.
        assert client.eval_sha(sha, [moved_key], []) == [2]
        assert client.eval_sha(sha, [staying_key], []) == [2]
        assert dst.info("commandstats")["cmdstat_asking"]["calls"] == 1
        assert asking(target.port, "GET", moved_key) == "2" and src.get(staying_key) == "2"

        src.execute_command("MIGRATE", "127.0.0.1", target.port, staying_key, 0, 5000)
        for node in fresh.masters():
            fresh.redis(node.port).execute_command("CLUSTER", "SETSLOT", slot, "NODE", target.id)
        # Done: the old owner answers MOVED, the client reads the map again.
        assert client.eval_sha(sha, [staying_key], []) == [3]
        assert client.eval_sha(sha, [moved_key], []) == [3]
        assert dst.info("commandstats")["cmdstat_evalsha"]["calls"] == 3
        messages = [m for _, m in records(log_file)]
        assert any(m.startswith(f"Redirected by 127.0.0.1:{source.port}: ASK {slot} ") for m in messages)
        assert any(m.startswith(f"Redirected by 127.0.0.1:{source.port}: MOVED {slot} ") for m in messages)
        assert not any(m.startswith("Attempt ") for m in messages)
    finally:
        # Give the slot back to its owner, so later tests find the cluster as it was.
        for key in (moved_key, staying_key):
            asking(target.port, "DEL", key)
        # The way it came: the old owner imports the (empty) slot and takes it
        # first, which raises its configuration epoch above the target's, so
        # every node accepts its claim.
        try:
            src.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", target.id)
        except redis.ResponseError:
            pass  # it never lost the slot (the test failed before moving it)
        src.execute_command("CLUSTER", "SETSLOT", slot, "NODE", source.id)
        for node in fresh.masters():
            fresh.redis(node.port).execute_command("CLUSTER", "SETSLOT", slot, "NODE", source.id)
        src.close()
        dst.close()
        fresh.wait_healthy()


def test_pipeline_spans_every_master_and_follows_a_slot_moved_since_the_map_was_read(
        fresh, make_cluster_client, log_file):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    masters = fresh.masters()
    tags = {}  # a hash tag served by each master
    for n in itertools.count():
        tags.setdefault(fresh.owner(fresh.slot_of(f"{{p{n}}}")).port, f"{{p{n}}}")
        if len(tags) == len(masters):
            break
    moved = "{pmoved}"
    slot = fresh.slot_of(moved)
    source = fresh.owner(slot)
    target = next(n for n in masters if n.port != source.port)
    # The client has read the map; the (empty) slot now moves to another master.
    src, dst = fresh.redis(source.port), fresh.redis(target.port)
    dst.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", source.id)
    src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target.id)
    for node in [target, *(n for n in masters if n.port != target.port)]:
        fresh.redis(node.port).execute_command("CLUSTER", "SETSLOT", slot, "NODE", target.id)
    try:
        def pipeline():
            pipe = client.pipeline()
            for tag in tags.values():
                pipe.eval_sha(sha, [f"{tag}:k"], []).eval_script(INCR_SHA, INCR, ["s"], [], key_prefix=f"{tag}:")
            pipe.eval_sha(sha, [f"{moved}:k"], [])
            return pipe.execute()

        assert pipeline() == [[1]] * (2 * len(tags) + 1)
        messages = [m for _, m in records(log_file)]
        assert [m for m in messages if m.startswith("Redirected by")] == [
            m for m in messages if m.startswith(f"Redirected by 127.0.0.1:{source.port}: MOVED {slot} ")]
        assert len([m for m in messages if m.startswith("Redirected by")]) == 1
        assert not any(m.startswith("Attempt ") for m in messages)
        # The map was read again: the next pipeline goes straight to the new owner.
        assert pipeline() == [[2]] * (2 * len(tags) + 1)
        assert len([m for _, m in records(log_file) if m.startswith("Redirected by")]) == 1
        stats = evalsha_stats(fresh)
        for port, tag in tags.items():
            extra = 2 if port == target.port else 0
            assert stats[port]["calls"] == 4 + extra, (port, stats)
        assert dst.get(f"{moved}:k") == "2"
        assert stats[source.port]["rejected_calls"] == 1
    finally:
        # Back to its owner, the way it came (see the test above).
        dst.delete(f"{moved}:k")
        src.execute_command("CLUSTER", "SETSLOT", slot, "IMPORTING", target.id)
        src.execute_command("CLUSTER", "SETSLOT", slot, "NODE", source.id)
        for node in masters:
            fresh.redis(node.port).execute_command("CLUSTER", "SETSLOT", slot, "NODE", source.id)
        src.close()
        dst.close()
        fresh.wait_healthy()


@BOTH_CLIENTS
def test_redirection_loop_ends_after_five(fresh, make_cluster_client):
    client = make_cluster_client()
    sha = client.load_script(INCR)
    slot = fresh.slot_of("{loop}")
    source = fresh.owner(slot)
    target = next(n for n in fresh.masters() if n.port != source.port)
    # Migrating with no node importing: the source sends a missing key to the
    # target with ASK, the target sends it back with MOVED, for ever.
    with fresh.redis(source.port) as src:
        src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target.id)
        try:
            with pytest.raises(RuntimeError, match=r"^Too many cluster redirections \(5\), the last: ") as caught:
                client.eval_sha(sha, ["{loop}:k"], [])
            # Every redirection came instead of a run.
            assert type(caught.value) is _velk_core.ClusterError and caught.value.may_have_run is False
        finally:
            src.execute_command("CLUSTER", "SETSLOT", slot, "STABLE")
        assert src.exists("{loop}:k") == 0
    for node in fresh.masters():
        with fresh.redis(node.port) as r:
            assert r.info("commandstats").get("cmdstat_evalsha", {"calls": 0})["calls"] == 0


# Four threads make calls that are redirected round a loop (each reads the
# slot map again, holding the client's one-at-a-time map read across the
# network) while the main thread forks again and again. Each child must
# call at once, its own redirections and map reads included; a lock held at
# the fork by a thread that does not exist in the child would hang it.
FORKING_CLUSTER = """
    import json, os, threading, time, _velk_core
    client = _velk_core.RedisClient(port={port}, cluster=True, pool_size=2, timeout_ms=1000,
                                    log_file="v.log", release_gil=True)
    sha = client.load_script("return redis.call('INCR', KEYS[1])")
    stop = False

    def loop(n):
        while not stop:
            try:
                client.eval_sha(sha, ["{{loop}}:k" if n % 2 else "{{calm}}:k"], [])
            except RuntimeError:
                pass

    threads = [threading.Thread(target=loop, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    statuses = []
    for n in range({forks}):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            import signal
            signal.alarm(3)  # a hung child is killed by the alarm
            try:
                client.eval_sha(sha, ["{{loop}}:k"], [])
            except RuntimeError as exc:
                assert str(exc).startswith("Too many cluster redirections"), exc
            client.eval_sha(sha, ["{{calm}}:child"], [])
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        statuses.append(status)
    stop = True
    for thread in threads:
        thread.join()
    print(json.dumps(statuses))
"""


@fork_with_threads
def test_forked_child_calls_while_threads_read_the_slot_map(fresh, tmp_path):
    slot = fresh.slot_of("{loop}")
    source = fresh.owner(slot)
    target = next(n for n in fresh.masters() if n.port != source.port)
    forks = 30
    # Migrating with no node importing: ASK to the target, MOVED back, for ever.
    with fresh.redis(source.port) as src:
        src.execute_command("CLUSTER", "SETSLOT", slot, "MIGRATING", target.id)
        try:
            code = FORKING_CLUSTER.format(port=source.port, forks=forks)
            result = subprocess.run([sys.executable, "-u", "-c", textwrap.dedent(code)], cwd=tmp_path,
                                    capture_output=True, timeout=120)
        finally:
            src.execute_command("CLUSTER", "SETSLOT", slot, "STABLE")
    assert result.returncode == 0, result.stderr.decode()[-2000:]
    statuses = json.loads(result.stdout)
    failed = [status for status in statuses if status != 0]
    assert failed == [], f"{len(failed)} of {forks} children hung or failed: {sorted(set(failed))}"
    assert fresh.redis(fresh.owner(fresh.slot_of("{calm}")).port).get("{calm}:child") == str(forks)


# ---- Moving slots and losing a master (these change the cluster) -------------

def cluster_cli(*args) -> None:
    done = subprocess.run([REDIS_CLI, "--cluster", *args], capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, f"redis-cli --cluster {' '.join(args)}:\n{done.stdout}{done.stderr}"


def wait_agreed(port: int) -> None:
    """Until every node agrees on the slot map and no slot is half moved."""
    wait_until(lambda: subprocess.run([REDIS_CLI, "--cluster", "check", f"127.0.0.1:{port}"],
                                      capture_output=True, timeout=30).returncode == 0,
               30, "the nodes to agree on the slot map")


def test_node_that_leaves_the_slot_map_keeps_no_connection(fresh, make_cluster_client, tmp_path):
    client = make_cluster_client(pool_size=2)
    source = fresh.masters()[0]
    seed = f"127.0.0.1:{source.port}"
    slot = source.slots[0][0]  # redis-cli moves a node's lowest slots first
    prefix = next(f"{{n{i}}}:" for i in itertools.count() if key_slot(f"n{i}".encode()) == slot)
    keys = [str(i) for i in range(10)]

    def calls() -> list[list[int]]:
        # eval_script: the newcomer lacks the script and gets it at once.
        return [client.eval_script(INCR_SHA, INCR, [key], [], key_prefix=prefix) for key in keys]

    def move(from_id: str, to_id: str) -> None:
        wait_agreed(source.port)
        cluster_cli("reshard", seed, "--cluster-from", from_id, "--cluster-to", to_id, "--cluster-slots", "1",
                    "--cluster-yes")

    newcomer = cluster_node(tmp_path).start()
    observer = newcomer.client(decode_responses=True)
    newcomer_id = observer.execute_command("CLUSTER", "MYID")

    def connection_ids() -> set[str]:
        return {c["id"] for c in observer.client_list()}

    try:
        cluster_cli("add-node", f"127.0.0.1:{newcomer.port}", seed)
        # The newcomer says it is ok last, once it knows every slot's master.
        wait_until(lambda: all(any(n.id == newcomer_id for n in fresh.nodes(port)) for port in fresh.live_ports())
                   and "cluster_state:ok" in observer.execute_command("CLUSTER", "INFO"),
                   30, "the newcomer to join")
        assert calls() == [[1]] * len(keys)
        move(source.id, newcomer_id)
        others = connection_ids()  # the observer's, the source's for MIGRATE
        # MOVED to the newcomer: the client follows it there and keeps using it.
        assert calls() == [[2]] * len(keys)
        ours = connection_ids() - others
        assert ours
        move(newcomer_id, source.id)
        # MOVED back: the map read again names the newcomer no more.
        assert calls() == [[3]] * len(keys)
        wait_until(lambda: not ours & connection_ids(), 5, "the client to close its connections to the newcomer")
        with fresh.redis(source.port) as r:
            assert [r.get(prefix + hashlib.sha256(key.encode()).hexdigest()) for key in keys] == ["3"] * len(keys)
    finally:
        known = [n for n in fresh.nodes(source.port) if n.id == newcomer_id]
        if known and known[0].slots:
            move(newcomer_id, source.id)
        if known:
            wait_agreed(source.port)
            cluster_cli("del-node", seed, newcomer_id)  # shuts the newcomer down as well
        observer.close()
        newcomer.stop()
        fresh.wait_healthy()


STREAMER = textwrap.dedent("""
    import asyncio, hashlib, json, os, sys, threading, time
    import _velk_core

    port, log_file, stop_file, prefix, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    script = "return redis.call('INCR', KEYS[1])"
    sha = hashlib.sha1(script.encode()).hexdigest()
    client = _velk_core.RedisClient(port=port, cluster=True, pool_size=2, timeout_ms=1000,
                                    log_file=log_file, release_gil=True)
    keys = [str(i) for i in range(200)]
    stored = {key: f"{prefix}:" + hashlib.sha256(key.encode()).hexdigest() for key in keys}
    done = {key: 0 for key in keys}
    succeeded_at = []  # start of each call that succeeded
    failures = []
    lock = threading.Lock()

    def keys_until_stopped(offset):
        i = offset
        deadline = time.monotonic() + 100
        while not os.path.exists(stop_file) and time.monotonic() < deadline:
            yield keys[i % len(keys)]
            i += 7

    def note(key, started, error=None):
        with lock:
            if error is None:
                done[key] += 1
                succeeded_at.append(started)
            else:
                failures.append([started, time.monotonic(), stored[key], str(error)])

    def stream(offset):
        for key in keys_until_stopped(offset):
            started = time.monotonic()
            try:
                client.eval_script(sha, script, [key], [], key_prefix=f"{prefix}:")
            except RuntimeError as error:
                note(key, started, error)
            else:
                note(key, started)

    async def stream_async(offset):
        for key in keys_until_stopped(offset):
            started = time.monotonic()
            try:
                await aclient.eval_script(sha, script, [key], [], key_prefix=f"{prefix}:")
            except RuntimeError as error:
                note(key, started, error)
            else:
                note(key, started)

    async def stream_tasks():
        await asyncio.gather(*(stream_async(n) for n in range(20)))

    print("ready", flush=True)
    if mode == "async":
        aclient = _velk_core.AsyncRedisClient(port=port, cluster=True, pool_size=2, timeout_ms=1000,
                                              log_file=log_file)
        asyncio.run(stream_tasks())
    else:
        threads = [threading.Thread(target=stream, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print(json.dumps({"done": {stored[k]: n for k, n in done.items()}, "succeeded_at": succeeded_at,
                      "failures": failures}), flush=True)
""")


class Streamer:
    """A second process calling INCR scripts on 200 keys until told to stop:
    from 2 threads on RedisClient, or from 20 tasks on AsyncRedisClient."""

    def __init__(self, cluster: Cluster, directory: Path, prefix: str, mode: str = "blocking") -> None:
        self.stop_file = directory / f"stop-{prefix}"
        self.process = subprocess.Popen(
            [sys.executable, "-c", STREAMER, str(cluster.masters()[0].port), str(directory / f"{prefix}.log"),
             str(self.stop_file), prefix, mode],
            stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def finish(self) -> dict:
        self.stop_file.touch()
        out, _ = self.process.communicate(timeout=30)
        return json.loads(out.strip().splitlines()[-1])


def stored_counts(cluster: Cluster, prefix: str) -> dict[str, int]:
    """Every counter under the prefix, read from the master holding it."""
    found = {}
    for node in cluster.masters():
        with cluster.redis(node.port) as r:
            for key in r.keys(f"{prefix}:*"):
                assert key not in found
                found[key] = int(r.get(key))
    return found


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_resharding_under_load_loses_and_repeats_nothing(fresh, tmp_path, mode):
    # From the master with the most slots to the one with the fewest: a run
    # before this one has moved slots already.
    by_slots = sorted(fresh.masters(), key=lambda n: sum(b - a + 1 for a, b in n.slots))
    source, target = by_slots[-1], by_slots[0]
    streamer = Streamer(fresh, tmp_path, "reshard", mode)
    try:
        time.sleep(0.3)
        subprocess.run(
            [REDIS_CLI, "--cluster", "reshard", f"127.0.0.1:{source.port}", "--cluster-from", source.id,
             "--cluster-to", target.id, "--cluster-slots", "3000", "--cluster-yes"],
            check=True, capture_output=True, timeout=100)
        time.sleep(0.3)
    finally:
        result = streamer.finish()
    fresh.wait_healthy()

    assert result["failures"] == []
    done = result["done"]
    assert sum(done.values()) > 200  # calls kept coming while slots moved
    assert stored_counts(fresh, "reshard") == {key: n for key, n in done.items() if n}
    moved = [key for key in done if fresh.owner(fresh.slot_of(key)).port == target.port
             and any(a <= fresh.slot_of(key) <= b for a, b in source.slots)]
    assert moved, "no streamed key changed owner"
    stats = evalsha_stats(fresh)
    assert sum(s["rejected_calls"] for s in stats.values()) > 0  # redirections did happen


@pytest.mark.parametrize("make_cluster_client", ["blocking", "async"], indirect=True)
def test_master_lost_replica_takes_over(fresh, tmp_path, make_cluster_client, log_file, request):
    # A master with a live replica (a run before this one may have left one without).
    live = {n.port for n in fresh.nodes() if not n.failed}
    victim = next(m for m in reversed(fresh.masters())
                  if any(n.master_id == m.id and n.port in live for n in fresh.nodes()))
    replica = next(n for n in fresh.nodes() if n.master_id == victim.id and n.port in live)
    streamer = Streamer(fresh, tmp_path, "failover", request.node.callspec.params["make_cluster_client"])
    try:
        time.sleep(0.5)
        # Replication is asynchronous: a write the master acknowledged just
        # before it died may never reach its replica. With scripts held back
        # (they stay in flight until the kill) and the replica caught up, no
        # acknowledged call is lost with the master.
        with fresh.redis(victim.port) as r:
            r.execute_command("CLIENT", "PAUSE", 10000, "WRITE")
            offset = r.info("replication")["master_repl_offset"]

        def caught_up():
            with fresh.redis(replica.port) as r:
                return r.info("replication")["slave_repl_offset"] >= offset

        wait_until(caught_up, 5, "the replica catching up")
        fresh.servers[victim.port].process.kill()
        fresh.servers[victim.port].process.wait()

        def promoted():
            try:
                return any(n.port == replica.port for n in fresh.masters()) and all(
                    "cluster_state:ok" in fresh.redis(p).execute_command("CLUSTER", "INFO")
                    for p in fresh.live_ports())
            except redis.RedisError:
                return False

        wait_until(promoted, 30, "the replica's promotion")
        promoted_at = time.monotonic()

        def runs() -> int:
            return sum(s["calls"] - s.get("failed_calls", 0) for s in evalsha_stats(fresh).values())

        # Calls keep coming after the promotion: for 1.5 s, and until the
        # masters have run 150 more (a loaded machine makes fewer a second).
        after_promotion = runs()
        time.sleep(1.5)
        wait_until(lambda: runs() >= after_promotion + 150, 30, "calls after the promotion")
    finally:
        result = streamer.finish()

    failures = result["failures"]
    late = [f for f in failures if f[0] > promoted_at]
    assert late == [], late
    # Calls went on after it: of the 150 the masters ran, at most the 20 in
    # flight at the promotion had started before it.
    assert sum(t > promoted_at for t in result["succeeded_at"]) > 100
    with fresh.redis(replica.port) as r:  # and reached the new master
        assert r.info("commandstats")["cmdstat_evalsha"]["calls"] > 0
    allowed = ("Lua error: CLUSTERDOWN ", "Redis EVALSHA command failed (Network error?)")
    assert all(f[3].startswith(allowed) for f in failures), failures
    # Exactly once per successful call; a call that failed after its command
    # went out may or may not have run, never twice.
    done = result["done"]
    ambiguous = {}
    for f in failures:
        if f[3] == "Redis EVALSHA command failed (Network error?)":
            ambiguous[f[2]] = ambiguous.get(f[2], 0) + 1
    counted = stored_counts(fresh, "failover")
    for key, n in done.items():
        assert n <= counted.get(key, 0) <= n + ambiguous.get(key, 0), (key, n, counted.get(key))

    # The new master lacks the script: eval_script stores it there and runs once.
    client = make_cluster_client()
    with fresh.redis(replica.port) as r:
        r.script_flush()
    key_prefix = next(f"{{t{i}}}:" for i in range(1000)
                      if fresh.owner(fresh.slot_of(f"{{t{i}}}")).port == replica.port)
    assert client.eval_script(INCR_SHA, INCR, ["after"], [], key_prefix=key_prefix) == [1]
    assert f"NOSCRIPT received from 127.0.0.1:{replica.port}, re-loading script there..." in [
        m for _, m in records(log_file)]
    assert client.ping() == "PONG"
