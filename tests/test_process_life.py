"""The process around the client: interpreter exit with daemon threads inside
calls, fork while other threads call and log, signal handlers that call the
client or interrupt a wait for a free connection, and two threads running one
instance's __init__. Each case runs in a child interpreter, since a fault here
aborts or hangs the whole process."""

import json

import pytest

from conftest import child_output, fork_with_threads, run_child

OWN_CALL_HOLDS = "No connection is free for a call made while this thread's own call holds one"
BEING_INITIALISED = "RedisClient instance is being initialised by another thread"


# ---- interpreter exit while daemon threads are inside calls -------------------------

# Four daemon threads loop on calls without the interpreter lock; the main
# thread returns meanwhile. At exit, CPython ends a thread that tries to take
# the lock back by unwinding its stack. An object whose finaliser sleeps keeps
# the interpreter exiting for a while, so that every thread meets the exit
# wherever it is.
EXITING = """
    import threading, time, _velk_core

    class SlowToFinalise:
        def __del__(self, sleep=time.sleep):
            sleep(0.3)

    keep = SlowToFinalise()
    client = _velk_core.RedisClient(port={port}, pool_size={pool_size}, timeout_ms={timeout_ms},
                                    log_file="v.log", release_gil=True)

    def loop():
        while True:
            try:
                client.{call}
            except RuntimeError:
                pass

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep({linger})
"""


@pytest.mark.parametrize("peer, pool_size, timeout_ms, call", [
    # Calls and their records, one after another.
    pytest.param("server", 4, 200, "ping()", id="calls-and-logging"),
    # Waits on a silent server, timing out into back-off sleeps and retries.
    pytest.param("silent", 4, 30, "ping()", id="network-wait-and-back-off"),
    # Three threads wait for the one connection the fourth holds.
    pytest.param("silent", 1, 30, "eval_sha('f' * 40, [], [])", id="waiting-for-a-connection"),
])
def test_exit_with_daemon_threads_inside_calls(redis_server, fake_redis, tmp_path,
                                               peer, pool_size, timeout_ms, call):
    port = redis_server.port if peer == "server" else fake_redis("silent").port
    failures = []
    for run in range(6):
        code = EXITING.format(port=port, pool_size=pool_size, timeout_ms=timeout_ms, call=call,
                              linger=0.1 + 0.04 * run)
        result = run_child(code, tmp_path, timeout=30)
        if result.returncode != 0:
            failures.append((result.returncode, result.stderr.decode()[-300:]))
    assert not failures, f"{len(failures)} of 6 exits failed, e.g. {failures[0]}"


# ---- fork while other threads call and log ------------------------------------------

# Four threads call without the interpreter lock, writing ordinary records
# and 200 kB error records; the main thread forks again and again. Each child
# must log and call at once: a lock held at the fork by a thread that does not
# exist in the child would hang it (the alarm then kills it).
FORKING = """
    import json, os, threading, time, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=4, log_file="v.log",
                                    release_gil={release_gil})
    digest = client.load_script("return tonumber(ARGV[1])")
    failing = client.load_script("return redis.error_reply(string.rep('x', 200000))")
    stop = False

    def loop(n):
        while not stop:
            try:
                client.eval_sha(failing if n % 2 else digest, [], [n])
            except RuntimeError:
                pass

    threads = [threading.Thread(target=loop, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    outcomes = []
    for n in range({forks}):
        time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            import signal
            signal.alarm(10)
            ok = client.eval_sha(digest, [], [n]) == [n] and client.ping() == "PONG"
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        outcomes.append(status)
    stop = True
    for thread in threads:
        thread.join()
    print(json.dumps(outcomes))
"""


@fork_with_threads
@pytest.mark.timeout(300)
@pytest.mark.parametrize("release_gil", [False, True])
def test_forked_child_can_always_log_and_call(redis_server, tmp_path, release_gil):
    forks = 60
    code = FORKING.format(port=redis_server.port, release_gil=release_gil, forks=forks)
    outcomes = json.loads(child_output(run_child(code, tmp_path, timeout=240)))
    hung = sum(1 for status in outcomes if status != 0)
    assert hung == 0, f"{hung} of {forks} children hung or failed: {sorted(set(outcomes))}"


# ---- a call from a signal handler while this thread's own call holds a connection ----

# The main thread's call waits on a silent server with the pool's only
# connection; 100 ms in, a signal handler calls the client. That call must
# fail at once, and the interrupted call go on to its own end.
REENTERED = """
    import json, signal, time, _velk_core
    client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms=1000, log_file="v.log",
                                    release_gil={release_gil})
    inner = []

    def handler(signum, frame):
        started = time.monotonic()
        try:
            client.{inner}
            inner.append("returned")
        except RuntimeError as exc:
            inner.append(str(exc))
        inner.append(time.monotonic() - started)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    started = time.monotonic()
    try:
        client.eval_sha("f" * 40, [], [])
        outer = "returned"
    except RuntimeError as exc:
        outer = str(exc)
    print(json.dumps({{"inner": inner, "outer": outer, "took": time.monotonic() - started}}))
"""


@pytest.mark.parametrize("release_gil", [False, True])
@pytest.mark.parametrize("inner", ["ping()", "eval_sha('f' * 40, [], [])"])
def test_call_from_signal_handler_never_waits_for_its_own_frame(fake_redis, tmp_path,
                                                                  release_gil, inner):
    peer = fake_redis("silent")
    code = REENTERED.format(port=peer.port, release_gil=release_gil, inner=inner)
    outcome = json.loads(child_output(run_child(code, tmp_path, timeout=30)))
    message, took_inner = outcome["inner"]
    assert message == OWN_CALL_HOLDS
    assert took_inner < 0.5, f"the handler's call took {took_inner:.2f} s to fail"
    # The interrupted call went on to its own end: no reply within timeout_ms.
    assert outcome["outer"] == "Redis EVALSHA command failed (Network error?)"
    assert 0.9 < outcome["took"] < 5


# ---- Ctrl-C while waiting for a free connection -------------------------------------

# A daemon thread holds the pool's only connection, waiting on a silent
# server; the main thread's call waits for that connection. A SIGINT must end
# the wait promptly with KeyboardInterrupt.
WAITING_FOR_LEASE = """
    import json, os, signal, threading, time, _velk_core
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where a shell ignores SIGINT
    client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms={timeout_ms},
                                    log_file="v.log", release_gil=True)
    holding = threading.Thread(target=lambda: client.eval_sha("f" * 40, [], []), daemon=True)
    holding.start()
    time.sleep(0.2)
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        client.ping()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except RuntimeError as exc:
        outcome = str(exc)
    print(json.dumps([outcome, time.monotonic() - sent[0]]))
"""


# ---- two threads running __init__ on one instance -----------------------------------

# The first construction is slow (the peer's accept queue is full, so its
# handshake completes only on a resent SYN, about 1 s later); the second
# starts meanwhile on the same instance.
TWO_INITS = """
    import json, threading, time, _velk_core
    client = _velk_core.RedisClient.__new__(_velk_core.RedisClient)
    outcomes = {{}}

    def init(name):
        try:
            client.__init__(port={port}, pool_size=1, timeout_ms=0, log_file="v.log",
                            release_gil=True)
            outcomes[name] = "built"
        except RuntimeError as exc:
            outcomes[name] = str(exc)

    first = threading.Thread(target=init, args=("first",))
    first.start()
    time.sleep(0.3)
    init("second")
    first.join()
    outcomes["ping"] = client.ping()
    del client  # deallocation must find one engine, registered once
    print(json.dumps(outcomes))
"""


def test_second_init_on_one_instance_is_refused(fake_redis, tmp_path):
    peer = fake_redis("backlog-full")
    outcome = json.loads(child_output(run_child(TWO_INITS.format(port=peer.port), tmp_path)))
    assert outcome == {"first": "built", "second": BEING_INITIALISED, "ping": "PONG"}
    # The peer's own queue filler, and the first __init__'s one connection.
    assert peer.accepted(2) == 2, "the refused __init__ opened a connection"


# ---- Ctrl-C ends each kind of wait promptly -------------------------------------------

# The main thread waits for a reply that never comes (no time limit); the
# SIGINT is delivered to another thread, so the main thread's wait is not cut
# short by it. The wait must still notice and end with KeyboardInterrupt.
SIGNAL_ELSEWHERE = """
    import json, signal, threading, time, _velk_core
    signal.signal(signal.SIGINT, signal.default_int_handler)
    client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms=0, log_file="v.log",
                                    release_gil={release_gil})
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        client.eval_sha("f" * 40, [], [])
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    print(json.dumps([outcome, time.monotonic() - sent[0]]))
"""


@pytest.mark.parametrize("script, settings", [
    pytest.param(WAITING_FOR_LEASE, {"timeout_ms": 0}, id="connection-wait-no-limit"),
    pytest.param(WAITING_FOR_LEASE, {"timeout_ms": 2000}, id="connection-wait-2000ms"),
    pytest.param(SIGNAL_ELSEWHERE, {"release_gil": True}, id="reply-wait-signal-on-another-thread"),
])
def test_sigint_ends_a_wait_promptly(fake_redis, tmp_path, script, settings):
    peer = fake_redis("silent")
    code = script.format(port=peer.port, **settings)
    outcome, after_signal = json.loads(child_output(run_child(code, tmp_path, timeout=30)))
    assert outcome == "KeyboardInterrupt"
    assert after_signal < 0.5, f"the call ended {after_signal:.2f} s after the signal"
