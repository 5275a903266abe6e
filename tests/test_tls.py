"""TLS against real servers that speak only TLS, with certificates made here by
the openssl command line.

These run only in builds whose hiredis has its SSL library. VELK_REQUIRE_TLS=1
turns the skip into a failure, for jobs whose build must have TLS."""

import asyncio
import hashlib
import os
import re
import socket
import ssl
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import redis

import _velk_core
from conftest import REDIS_SERVER, RedisServer, connection_ids, free_port, our_connections, records

UNAVAILABLE = "TLS is not available in this build: hiredis was built without its SSL library"
NOT_ACCEPTED = "Redis Connection Failed: TLS: server certificate not accepted: "
PASSWORD = "tls-Pa55-not-for-logs"
COUNT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
COUNT_SHA = hashlib.sha1(COUNT.encode()).hexdigest()


def warnings(log_file):
    return [message for level, message in records(log_file) if level in ("warning", "error")]


@pytest.fixture(scope="module")
def tls_in_build(tmp_path_factory):
    """Whether this build speaks TLS: only a build without it refuses tls=True outright."""
    log_file = tmp_path_factory.mktemp("probe") / "probe.log"
    try:
        _velk_core.RedisClient(port=free_port(), pool_size=1, log_file=str(log_file), tls=True)
    except RuntimeError as exc:
        return str(exc) != UNAVAILABLE
    return True


@pytest.fixture
def needs_tls(tls_in_build):
    if not tls_in_build:
        if os.environ.get("VELK_REQUIRE_TLS") == "1":
            pytest.fail("VELK_REQUIRE_TLS=1 but this build has no TLS: " + UNAVAILABLE)
        pytest.skip(UNAVAILABLE)


# ---- certificates ------------------------------------------------------------------

OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[other_server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
"""


def openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)


def make_ca(directory, name):
    openssl(directory, "req", "-x509", "-new", "-config", "openssl.cnf", "-extensions", "ca",
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN={name}")


def make_leaf(directory, name, ca, extensions, serial):
    openssl(directory, "req", "-new", "-config", "openssl.cnf",
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
    openssl(directory, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-set_serial", str(serial), "-days", "2", "-extfile", "openssl.cnf", "-extensions", extensions,
            "-out", f"{name}.crt")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA with a server certificate (localhost, 127.0.0.1), one for another
    name only (other.test) and a client one, and a second CA the server knows
    nothing of, with a client certificate."""
    directory = tmp_path_factory.mktemp("certs")
    (directory / "openssl.cnf").write_text(OPENSSL_CONFIG)
    make_ca(directory, "ca")
    make_ca(directory, "other-ca")
    make_leaf(directory, "server", "ca", "server", 1)
    make_leaf(directory, "client", "ca", "client", 2)
    make_leaf(directory, "stranger", "other-ca", "client", 3)
    make_leaf(directory, "other-server", "ca", "other_server", 4)
    files = ["ca.crt", "other-ca.crt", "server.crt", "server.key", "client.crt", "client.key",
             "stranger.crt", "stranger.key", "other-server.crt", "other-server.key"]
    # certs.other_ca_crt is directory / "other-ca.crt", and so on.
    return SimpleNamespace(**{re.sub(r"[-.]", "_", name): str(directory / name) for name in files})


class TlsServer(RedisServer):
    """A server that listens only for TLS (--port 0) on a loopback port."""

    def __init__(self, directory, certs, auth_clients, *extra_args, leaf="server"):
        super().__init__(directory, *extra_args)
        self.certs = certs
        self.auth_clients = auth_clients
        self.leaf = leaf  # the certificate it shows: server, or other-server
        self.name = "localhost" if leaf == "server" else "other.test"  # a name it shows

    def _listen_args(self, port):
        leaf = self.leaf.replace("-", "_")
        return ["--port", "0", "--tls-port", str(port),
                "--tls-cert-file", getattr(self.certs, f"{leaf}_crt"),
                "--tls-key-file", getattr(self.certs, f"{leaf}_key"),
                "--tls-ca-cert-file", self.certs.ca_crt, "--tls-auth-clients", self.auth_clients]

    def _ssl_context(self):
        context = ssl.create_default_context(cafile=self.certs.ca_crt)
        context.load_cert_chain(self.certs.client_crt, self.certs.client_key)
        return context

    def _wait_ready(self, port):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5) as raw, \
                        self._ssl_context().wrap_socket(raw, server_hostname=self.name) as sock:
                    sock.sendall(b"PING\r\n")
                    if sock.recv(64).startswith((b"+PONG", b"-NOAUTH")):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def client(self, **kwargs):
        return redis.Redis(host="127.0.0.1", port=self.port, single_connection_client=True, ssl=True,
                           ssl_ca_certs=self.certs.ca_crt, ssl_certfile=self.certs.client_crt,
                           ssl_keyfile=self.certs.client_key, **kwargs)


@pytest.fixture
def tls_server(needs_tls, tmp_path, certs):
    """Starts a TLS-only server; auth_clients "yes" asks clients for a
    certificate; leaf names the certificate it shows."""
    servers = []

    def start(auth_clients="no", *extra_args, leaf="server"):
        directory = tmp_path / f"tls{len(servers)}"
        directory.mkdir()
        servers.append(TlsServer(directory, certs, auth_clients, *extra_args, leaf=leaf))
        return servers[-1].start()

    yield start
    for server in servers:
        server.stop()


def velk_connections(r, expect=None):
    """The server's connections besides the observer's (the one running CLIENT
    LIST: redis-py opens a new one when a TLS session ticket is waiting on the
    old one), oldest first; with `expect`, waiting up to 5 s for that many."""
    deadline = time.monotonic() + 5
    while True:
        clients = [c for c in r.client_list() if c["cmd"] != "client|list"]
        if expect is None or len(clients) == expect or time.monotonic() > deadline:
            return sorted(clients, key=lambda c: int(c["id"]))
        time.sleep(0.01)


def tls_client(server, log_file, **kwargs):
    kwargs.setdefault("host", "127.0.0.1")
    kwargs.setdefault("pool_size", 2)
    kwargs.setdefault("tls_ca_file", server.certs.ca_crt)
    return _velk_core.RedisClient(port=server.port, log_file=str(log_file), tls=True, **kwargs)


def run_calls(client):
    """ping, a stored script through eval_sha and eval_script: the results."""
    digest = client.load_script(COUNT)
    return [client.ping(), client.eval_sha(digest, ["k"], [2]), client.eval_script(digest, COUNT, ["k"], [3])]


# ---- server-only TLS ---------------------------------------------------------------

@pytest.mark.parametrize("host, server_name", [
    pytest.param("localhost", None, id="host-name"),
    pytest.param("127.0.0.1", None, id="address"),
    pytest.param("127.0.0.1", "localhost", id="address-checked-as-localhost"),
])
def test_server_only_tls_serves_calls(tls_server, log_file, host, server_name):
    server = tls_server("no")
    r = server.client()
    client = tls_client(server, log_file, host=host, tls_server_name=server_name)
    assert len(velk_connections(r, expect=2)) == 2
    assert run_calls(client) == ["PONG", [2], [3]]
    assert r.get("k") == b"2"  # eval_script hashes the key: a key of its own
    assert warnings(log_file) == []


def test_a_pipeline_larger_than_the_socket_buffers_comes_back_whole(tls_server, log_file):
    # Many TLS records each way: writes that the socket takes in parts, and
    # replies that arrive record by record while the rest is still being sent.
    server = tls_server("no")
    client = tls_client(server, log_file, timeout_ms=10_000)
    echo = client.load_script("return ARGV[1]")
    values = [bytes([n]) * 50_000 for n in range(40)]
    pipe = client.pipeline()
    for value in values:
        pipe.eval_sha(echo, [], [value], raw=True)
    assert pipe.execute() == values
    assert warnings(log_file) == []


# OpenSSL's reason for a chain it cannot trust depends on whether the server
# sends its CA along (it does when the CA is in its own trust store).
UNTRUSTED = "(self-signed certificate in certificate chain|unable to get local issuer certificate)"


@pytest.mark.parametrize("kwargs, problem", [
    pytest.param({"tls_ca_file": "other"}, UNTRUSTED, id="other-ca"),
    pytest.param({"tls_ca_file": None}, UNTRUSTED, id="system-store"),
    pytest.param({"tls_server_name": "wrong.example"}, "hostname mismatch", id="name-mismatch"),
    pytest.param({"host": "localhost", "tls_server_name": "127.0.0.2"}, "IP address mismatch",
                 id="address-mismatch"),
])
def test_server_certificate_not_accepted_fails_construction(tls_server, certs, log_file, kwargs, problem):
    server = tls_server("no")
    r = server.client()
    if kwargs.get("tls_ca_file") == "other":
        kwargs["tls_ca_file"] = certs.other_ca_crt
    with pytest.raises(RuntimeError) as caught:
        tls_client(server, log_file, **kwargs)
    assert re.fullmatch(re.escape(NOT_ACCEPTED) + problem, str(caught.value)), str(caught.value)
    assert velk_connections(r, expect=0) == []


@pytest.mark.parametrize("server_name, error, message", [
    pytest.param("other.test", None, None, id="its-name"),
    # An empty name, or one cut at a NUL, would leave less (or nothing) to check.
    pytest.param("", ValueError, "tls_server_name must not be empty", id="empty"),
    pytest.param("other.test\0.attacker.test", ValueError, "tls_server_name must not contain a NUL character",
                 id="nul"),
    pytest.param("localhost", RuntimeError, NOT_ACCEPTED + "hostname mismatch", id="another-name"),
    pytest.param(None, RuntimeError, NOT_ACCEPTED + "IP address mismatch", id="the-address"),
    # Longer than a TLS server name may be: OpenSSL refuses to send it.
    pytest.param("a" * 300 + ".test", RuntimeError,
                 "Redis Connection Failed: TLS: cannot set the name the server's certificate must show",
                 id="too-long-to-send"),
])
def test_certificate_name_is_checked_whatever_name_is_given(tls_server, log_file, server_name, error, message):
    server = tls_server("no", leaf="other-server")
    r = server.client(ssl_check_hostname=False)
    if error is None:
        client = tls_client(server, log_file, tls_server_name=server_name)
        assert run_calls(client) == ["PONG", [2], [3]]
        return
    with pytest.raises(error) as caught:
        tls_client(server, log_file, tls_server_name=server_name)
    assert str(caught.value) == message
    assert velk_connections(r, expect=0) == []


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param({"tls_ca_file": "/nonexistent/ca.crt"}, RuntimeError,
                 "TLS: cannot load the trusted certificates", id="missing-ca-file"),
    pytest.param({"tls_cert_file": "client.crt"}, ValueError,
                 "tls_cert_file and tls_key_file go together", id="cert-without-key"),
    pytest.param({"tls_key_file": "client.key"}, ValueError,
                 "tls_cert_file and tls_key_file go together", id="key-without-cert"),
    pytest.param({"tls_cert_file": "client.crt", "tls_key_file": "server.key"}, RuntimeError,
                 "TLS: cannot use the client certificate and key", id="key-of-another-cert"),
])
def test_unusable_tls_files_fail_before_anything_happens(tls_server, certs, log_file, kwargs, error, message):
    server = tls_server("no")
    r = server.client()
    files = {"client.crt": certs.client_crt, "client.key": certs.client_key, "server.key": certs.server_key}
    kwargs = {name: files.get(value, value) for name, value in kwargs.items()}
    with pytest.raises(error) as caught:
        tls_client(server, log_file, **kwargs)
    assert str(caught.value).startswith(message)
    assert not log_file.exists()
    assert velk_connections(r) == []


# ---- handshake ---------------------------------------------------------------------

def test_handshake_ends_within_timeout_ms_however_the_peer_trickles(needs_tls, fake_redis, log_file):
    # The start of a 16 KiB handshake record, one byte every 100 ms: every
    # read gets something, so only a limit on the whole handshake ends it.
    peer = fake_redis("trickle:" + ("1603034000" + "00" * 60))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        _velk_core.RedisClient(port=peer.port, pool_size=1, timeout_ms=300, log_file=str(log_file), tls=True)
    assert time.monotonic() - started < 1.5
    assert str(caught.value) == "Redis Connection Failed: Timed out waiting for the server"


@pytest.mark.parametrize("mode, message", [
    pytest.param("close", "the peer closed the connection during the TLS handshake", id="closed"),
    pytest.param("reset", "TLS handshake failed: Connection reset by peer", id="reset"),
    pytest.param("garbage", "TLS handshake failed: wrong version number", id="not-tls"),
])
def test_failed_handshake_says_why(needs_tls, fake_redis, log_file, mode, message):
    peer = fake_redis(mode)
    with pytest.raises(RuntimeError) as caught:
        _velk_core.RedisClient(port=peer.port, pool_size=1, log_file=str(log_file), tls=True)
    assert str(caught.value) == "Redis Connection Failed: " + message


# ---- mutual TLS --------------------------------------------------------------------

def test_mutual_tls_serves_calls_with_a_client_certificate(tls_server, certs, log_file):
    server = tls_server("yes")
    client = tls_client(server, log_file, tls_cert_file=certs.client_crt, tls_key_file=certs.client_key)
    assert run_calls(client) == ["PONG", [2], [3]]
    assert warnings(log_file) == []


@pytest.mark.parametrize("which", ["none", "other-ca"])
def test_mutual_tls_refuses_construction_without_an_accepted_certificate(tls_server, certs, log_file, which):
    server = tls_server("yes")
    r = server.client()
    kwargs = {} if which == "none" else {"tls_cert_file": certs.stranger_crt, "tls_key_file": certs.stranger_key}
    with pytest.raises(RuntimeError, match="^Redis Connection Failed: "):
        tls_client(server, log_file, **kwargs)
    assert velk_connections(r, expect=0) == []


# ---- healing -----------------------------------------------------------------------

@pytest.mark.parametrize("server_args, kwargs, db", [
    pytest.param((), {}, "0", id="plain"),
    pytest.param(("--requirepass", PASSWORD), {"password": PASSWORD, "db": 3}, "3", id="password-db3"),
])
def test_killed_tls_connections_heal_without_warnings(tls_server, log_file, server_args, kwargs, db):
    server = tls_server("no", *server_args)
    r = server.client(password=kwargs.get("password"))
    client = tls_client(server, log_file, pool_size=3, **kwargs)
    first = velk_connections(r, expect=3)
    assert r.execute_command("CLIENT", "KILL", "TYPE", "normal") == 3
    assert [client.ping() for _ in range(6)] == ["PONG"] * 6
    assert run_calls(client) == ["PONG", [2], [3]]
    healed = velk_connections(r, expect=3)
    assert [c["db"] for c in healed] == [db] * 3
    assert not {c["id"] for c in healed} & {c["id"] for c in first}
    assert warnings(log_file) == []
    assert PASSWORD not in log_file.read_text()


# ---- the asyncio client ------------------------------------------------------------

def async_tls_client(server, log_file, **kwargs):
    kwargs.setdefault("host", "127.0.0.1")
    kwargs.setdefault("pool_size", 2)
    kwargs.setdefault("tls_ca_file", server.certs.ca_crt)
    return _velk_core.AsyncRedisClient(port=server.port, log_file=str(log_file), tls=True, **kwargs)


async def async_run_calls(client):
    digest = await client.load_script(COUNT)
    return [await client.ping(), await client.eval_sha(digest, ["k"], [2]),
            await client.eval_script(digest, COUNT, ["k"], [3])]


@pytest.mark.parametrize("auth_clients, server_args, kwargs", [
    pytest.param("no", (), {}, id="server-only"),
    pytest.param("yes", (), {"tls_cert_file": "client", "tls_key_file": "client"}, id="mutual"),
    pytest.param("no", ("--requirepass", PASSWORD), {"password": PASSWORD, "db": 3}, id="password-db3"),
])
def test_async_client_speaks_tls_and_heals(tls_server, certs, log_file, auth_clients, server_args, kwargs):
    server = tls_server(auth_clients, *server_args)
    r = server.client(password=kwargs.get("password"))
    if kwargs.get("tls_cert_file"):
        kwargs = dict(kwargs, tls_cert_file=certs.client_crt, tls_key_file=certs.client_key)

    async def main():
        async with async_tls_client(server, log_file, **kwargs) as client:
            assert len(velk_connections(r, expect=2)) == 2
            first = await async_run_calls(client)
            r.execute_command("CLIENT", "KILL", "TYPE", "normal")
            await asyncio.sleep(0.05)  # the kills reach the client
            pings = await asyncio.gather(*(client.ping() for _ in range(6)))
            return first, pings, await async_run_calls(client)

    assert asyncio.run(main()) == (["PONG", [2], [3]], ["PONG"] * 6, ["PONG", [4], [6]])
    assert warnings(log_file) == []
    assert PASSWORD not in log_file.read_text()


@pytest.mark.parametrize("peer, kwargs, message", [
    pytest.param("other-ca", {}, NOT_ACCEPTED + UNTRUSTED, id="other-ca"),
    pytest.param("wrong-name", {"tls_server_name": "wrong.example"}, NOT_ACCEPTED + "hostname mismatch",
                 id="name-mismatch"),
    pytest.param("mutual-without-certificate", {}, "Redis Connection Failed: .+", id="no-client-certificate"),
    pytest.param("trickle", {"timeout_ms": 300}, re.escape("Redis Connection Failed: Timed out waiting for the server"),
                 id="trickling-handshake"),
    pytest.param("garbage", {}, re.escape("Redis Connection Failed: TLS handshake failed: wrong version number"),
                 id="not-tls"),
])
def test_async_client_refuses_what_the_blocking_one_refuses(tls_server, certs, fake_redis, log_file, peer, kwargs,
                                                            message):
    if peer in ("trickle", "garbage"):
        port = fake_redis("trickle:" + "1603034000" + "00" * 60 if peer == "trickle" else peer).port
        client = _velk_core.AsyncRedisClient(port=port, pool_size=1, log_file=str(log_file), tls=True, **kwargs)
    else:
        server = tls_server("yes" if peer == "mutual-without-certificate" else "no")
        if peer == "other-ca":
            kwargs = dict(kwargs, tls_ca_file=certs.other_ca_crt)
        client = async_tls_client(server, log_file, **kwargs)

    async def main():
        started = time.monotonic()
        with pytest.raises(_velk_core.ConnectError) as caught:
            await client.connect()
        return str(caught.value), time.monotonic() - started

    text, took = asyncio.run(main())
    assert re.fullmatch(message, text), text
    assert took < 1.5


# ---- builds without TLS ------------------------------------------------------------

class TlsSentinel(TlsServer):
    """A Sentinel that listens only for TLS and reaches the servers it watches over TLS."""

    def __init__(self, directory, certs, master_port):
        super().__init__(directory, certs, "no")
        self.master_port = master_port

    def start(self):
        port = free_port()
        config = Path(self.directory) / "sentinel.conf"
        config.write_text("\n".join([
            "port 0", f"tls-port {port}", "bind 127.0.0.1", f"dir {self.directory}",
            f"tls-cert-file {self.certs.server_crt}", f"tls-key-file {self.certs.server_key}",
            f"tls-ca-cert-file {self.certs.ca_crt}", "tls-auth-clients no", "tls-replication yes",
            f"sentinel monitor velk-tls 127.0.0.1 {self.master_port} 1",
        ]) + "\n")
        self.process = subprocess.Popen([REDIS_SERVER, str(config), "--sentinel"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not self._wait_ready(port):
            self.stop()
            raise RuntimeError("the TLS Sentinel did not start")
        self.port = port
        return self


# The Sentinel speaks only TLS: a client that asked it in plain text would find no master.
@pytest.mark.parametrize("which", ["RedisClient", "AsyncRedisClient"])
def test_sentinels_are_asked_over_tls_too(tls_server, certs, tmp_path, log_file, which):
    master = tls_server()
    (tmp_path / "sentinel").mkdir()
    sentinel = TlsSentinel(tmp_path / "sentinel", certs, master.port).start()
    try:
        options = dict(sentinels=[("127.0.0.1", sentinel.port)], service_name="velk-tls", tls=True,
                       tls_ca_file=certs.ca_crt, log_file=str(log_file))
        if which == "RedisClient":
            client = _velk_core.RedisClient(**options)
            assert client.eval_script(COUNT_SHA, COUNT, ["over-tls"], [5]) == [5]
            client.close()
        else:
            async def main():
                async with _velk_core.AsyncRedisClient(**options) as client:
                    return await client.eval_script(COUNT_SHA, COUNT, ["over-tls"], [5])
            assert asyncio.run(main()) == [5]
        assert f"the master of velk-tls is 127.0.0.1:{master.port}" in log_file.read_text()
    finally:
        sentinel.stop()


def test_build_without_tls_refuses_tls_before_anything_happens(tls_in_build, redis_server, r, log_file):
    if tls_in_build:
        pytest.skip("this build has TLS")
    before = connection_ids(r)
    with pytest.raises(RuntimeError) as caught:
        _velk_core.RedisClient(port=redis_server.port, pool_size=1, log_file=str(log_file), tls=True,
                               tls_ca_file="ca.crt", tls_server_name="localhost")
    assert str(caught.value) == UNAVAILABLE
    assert not log_file.exists()
    assert our_connections(r, before) == []
