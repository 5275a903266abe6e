"""AsyncRedisClient and the process around it: a signal handler that raises
while the client hands replies over, and a client dropped without close()
while calls are in flight (the loop refusing, closed, or torn down at
interpreter exit). Each case runs in a child interpreter, since the faults
here hang or abort the whole process."""

import json

import pytest

from conftest import child_output, records, run_child

try:
    import uvloop
except ImportError:  # the uvloop cases are skipped
    uvloop = None

CALLS = 20_000
NOT_RETRIED_LOST = "Not retried, the server may have run the script: Redis EVALSHA command failed (Network error?)"


# ---- a signal handler raising while replies are handed over ---------------------------

# Waves of calls on the default loop, run in slices of loop.run_forever(), while
# an interval timer's handler raises KeyboardInterrupt as
# signal.default_int_handler does, every 2 ms, wherever the loop happens to be.
# Each interrupt is caught around the loop, which is then run again.
INTERRUPTED = """
    import asyncio, asyncio.base_events, asyncio.events, collections, json, selectors, signal, time
    import _velk_core

    loop = asyncio.new_event_loop()
    client = _velk_core.AsyncRedisClient(port={port}, pool_size=2, timeout_ms=60000, log_file="v.log")
    digest = loop.run_until_complete(client.load_script("return {{tonumber(ARGV[1])}}"))

    # asyncio's own loop is not safe against an interrupt everywhere: raised in
    # these, it drops the handle it is about to run, leaves its timer heap or its
    # selector's map of sockets half changed, or stays marked as running. They
    # are spared, so that what shows is what the client does with an interrupt.
    base = asyncio.base_events.BaseEventLoop
    SPARED_CODE = {{getattr(base, name).__code__ for name in
                   ("run_forever", "_run_forever_setup", "_run_forever_cleanup", "_run_once")
                   if hasattr(base, name)}}
    SPARED_FILES = {{selectors.__file__, asyncio.events.__file__}}
    raised = 0

    def interrupt(signum, frame):
        global raised
        if frame is None or frame.f_code in SPARED_CODE or frame.f_code.co_filename in SPARED_FILES:
            return
        if loop.is_running():  # the test's own bookkeeping between runs is left alone
            raised += 1
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    tasks, caught = [], 0
    for first in range(0, {calls}, 1000):
        wave = [loop.create_task(client.eval_sha(digest, [], [n])) for n in range(first, first + 1000)]
        tasks += wave
        pending, progress = wave, time.monotonic()
        while pending and time.monotonic() - progress < 5:
            try:
                loop.call_later(0.01, loop.stop)
                loop.run_forever()
            except KeyboardInterrupt as error:
                while error is not None:  # one raised while another was held comes as its context
                    caught += isinstance(error, KeyboardInterrupt)
                    error = error.__context__
            still = [task for task in pending if not task.done()]
            if len(still) < len(pending):
                pending, progress = still, time.monotonic()
        if pending:
            break  # a task that never wakes: the waves after it show nothing more
    signal.setitimer(signal.ITIMER_REAL, 0)

    def outcome(n, task):
        if not task.done():
            return "pending"
        if task.exception() is not None:
            return type(task.exception()).__name__  # KeyboardInterrupt: raised in the task itself
        return "own result" if task.result() == [n] else "other result"

    outcomes = collections.Counter(outcome(n, task) for n, task in enumerate(tasks))
    print(json.dumps({{"outcomes": outcomes, "raised": raised, "caught": caught}}))
    for task in tasks:
        task.cancel()
"""


# uvloop's methods run no Python code, so there a signal handler cannot raise
# inside a delivery; the default loop's call_soon, add_reader and call_later can.
@pytest.mark.timeout(300)
def test_interrupts_while_replies_are_handed_over_reach_the_caller_and_every_task_wakes(redis_server, tmp_path):
    code = INTERRUPTED.format(port=redis_server.port, calls=CALLS)
    result = json.loads(child_output(run_child(code, tmp_path, timeout=240)))
    outcomes = result["outcomes"]
    assert outcomes.get("pending", 0) == 0, f"tasks that never woke: {outcomes}"
    assert sum(outcomes.values()) == CALLS
    assert set(outcomes) <= {"own result", "KeyboardInterrupt"}, outcomes
    assert result["raised"] > 0, "no interrupt was raised: the test shows nothing"
    assert result["caught"] == result["raised"], "interrupts were lost on the way to the caller"


# ---- a client dropped with calls in flight ---------------------------------------------

# Two connections to a server that never answers, four calls written on them,
# then the client goes while they wait: dropped on a running loop whose
# remove_reader raises (an error of the loop's, or an interrupt met inside
# it), dropped after its loop was closed, or left to interpreter exit without
# close(). There, the client lives in the application's module, which the
# loop keeps to the end: teardown wipes modules in the reverse order of their
# import, so asyncio's (and selectors') are wiped first, and the loop's own
# remove_reader then fails.
DROPPED = """
    import sys, types
    app = types.ModuleType("app")  # imported before asyncio
    sys.modules["app"] = app

    import asyncio, json, os
    import _velk_core

    if {kind!r} == "uvloop":
        import uvloop
        base = uvloop.Loop
    else:
        base = asyncio.SelectorEventLoop

    class Loop(base):
        refusal = None

        def remove_reader(self, fd):
            if self.refusal is not None:
                raise self.refusal("remove_reader refused")
            return super().remove_reader(fd)

    def sockets():
        links = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                links.add(os.readlink(f"/proc/self/fd/{{fd}}"))
            except OSError:
                pass  # the listing's own descriptor, closed meanwhile
        return {{link for link in links if link.startswith("socket:")}}

    loop = Loop()
    before = sockets()
    app.client = _velk_core.AsyncRedisClient(port={port}, pool_size=2, timeout_ms=60000, log_file="v.log")

    async def start():
        await app.client.connect()
        # The futures the methods await, held without the client: a task
        # awaiting a call would keep the client alive.
        app.calls = [app.client._eval_sha("0" * 40, [], [n], False) for n in range(4)]
        await asyncio.sleep(0.05)

    loop.run_until_complete(start())
    ours = sockets() - before
    interrupted = False
    if {case!r} in ("remove_reader raises", "remove_reader interrupted"):
        loop.refusal = RuntimeError if {case!r} == "remove_reader raises" else KeyboardInterrupt

        async def drop():
            del app.client

        try:
            loop.run_until_complete(drop())
        except KeyboardInterrupt:
            interrupted = True
        waited = asyncio.wait_for(asyncio.gather(*app.calls, return_exceptions=True), 10)
        outcomes = [type(outcome).__name__ for outcome in loop.run_until_complete(waited)]
    elif {case!r} == "loop closed":
        loop.close()
        del app.client
        outcomes = [type(call.exception()).__name__ for call in app.calls]
    else:
        loop.app = app
        outcomes = None
    print(json.dumps({{"ours": len(ours), "open": len(ours & sockets()), "outcomes": outcomes,
                      "interrupted": interrupted}}))
"""

WITH_UVLOOP = pytest.mark.skipif(uvloop is None, reason="uvloop does not import")


@pytest.mark.parametrize("case, kind", [
    pytest.param("remove_reader raises", "asyncio", id="remove_reader-raises-asyncio"),
    pytest.param("remove_reader raises", "uvloop", id="remove_reader-raises-uvloop", marks=WITH_UVLOOP),
    # uvloop stays marked as running once an interrupt is raised from its
    # callbacks, and cannot be run again.
    pytest.param("remove_reader interrupted", "asyncio", id="remove_reader-interrupted-asyncio"),
    pytest.param("loop closed", "asyncio", id="loop-closed-asyncio"),
    pytest.param("loop closed", "uvloop", id="loop-closed-uvloop", marks=WITH_UVLOOP),
    # uvloop's compiled methods still work while the interpreter tears down.
    pytest.param("interpreter exit", "asyncio", id="interpreter-exit-asyncio"),
])
def test_client_dropped_with_calls_in_flight_goes_quietly(fake_redis, tmp_path, case, kind):
    peer = fake_redis("silent")
    result = run_child(DROPPED.format(port=peer.port, kind=kind, case=case), tmp_path)
    outcome = json.loads(child_output(result))
    stderr = result.stderr.decode()
    assert "terminate" not in stderr
    assert outcome["ours"] == 2
    if case == "interpreter exit":
        # The calls failed as the client was collected during teardown.
        assert [record for record in records(tmp_path / "v.log") if record[0] == "error"] == \
            [("error", NOT_RETRIED_LOST)] * 4
        return
    assert outcome["open"] == 0, "the client's sockets are still open"
    # Written whole, the calls may have run: each fails so, and wakes its awaiter.
    assert outcome["outcomes"] == ["NetworkError"] * 4
    # The loop's own error is dropped with the client; an interrupt is raised
    # once Python runs code again.
    assert outcome["interrupted"] == (case == "remove_reader interrupted")
    assert stderr == ""
