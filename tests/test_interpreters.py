"""The module in several interpreters of one process: the main one and the
sub-interpreters that share its lock (the kind embedding servers make).

Each case runs in a child process of its own: interpreters are process-wide
state, and a crash there must fail the case, not the run.
"""

import json
import sys

import pytest

from conftest import child_output, run_child

# Makes, runs and destroys sub-interpreters, on either interpreter's private
# module. KIND: "legacy" (the main interpreter's allocator and lock, no check
# of extension modules), or "shared-lock" (an allocator of its own, checked
# extension modules, the main interpreter's lock; Python 3.13 only).
SUBINTERPRETERS = """
import sys

if sys.version_info >= (3, 13):
    import _interpreters as interpreters

    def create(kind):
        if kind == "legacy":
            return interpreters.create("legacy")
        return interpreters.create(interpreters.new_config("isolated", gil="shared"))

    def run(interpreter, code):
        failure = interpreters.exec(interpreter, code)
        if failure is not None:
            raise RuntimeError("in the sub-interpreter: " + failure.errdisplay)
else:
    import _xxsubinterpreters as interpreters

    def create(kind):
        assert kind == "legacy"
        return interpreters.create(isolated=False)

    def run(interpreter, code):
        interpreters.run_string(interpreter, code)

destroy = interpreters.destroy
"""

# What one interpreter does with both clients, printed as one JSON line:
# calls by position and by keyword, a raised failure and a failure returned
# inside a raw result (both of this interpreter's classes), and an instance
# whose __init__ never ran.
CALLS = """
import asyncio, json, _velk_core

PORT = {port}
ECHO = "return {{tonumber(ARGV[1]) + 1}}"
INNER_ERROR = "return {{redis.error_reply('ERR inner')}}"
TOP_ERROR = "return redis.error_reply('ERR top')"


def failure(error):
    return [type(error).__name__, type(error) is getattr(_velk_core, type(error).__name__, None),
            isinstance(error, _velk_core.VelkError), str(error)]


def blocking(release_gil):
    client = _velk_core.RedisClient(port=PORT, pool_size=1, log_file="v.log", release_gil=release_gil)
    seen = [client.ping(), client.eval_sha(client.load_script(ECHO), ["k"], [1]),
            client.eval_script(client.load_script(ECHO), ECHO, ["k"], [41], key_prefix="p:", raw=True),
            failure(client.eval_sha(client.load_script(INNER_ERROR), [], [], raw=True)[0])]
    try:
        client.eval_sha(client.load_script(TOP_ERROR), [], [])
    except Exception as error:
        seen.append(failure(error))
    try:
        _velk_core.RedisClient.__new__(_velk_core.RedisClient).ping()
    except TypeError as error:
        seen.append(str(error))
    client.close()
    return seen


async def asynchronous():
    async with _velk_core.AsyncRedisClient(port=PORT, pool_size=1, log_file="v.log") as client:
        seen = [await client.ping(), await client.eval_sha(await client.load_script(ECHO), ["k"], [1]),
                await client.eval_script(await client.load_script(ECHO), ECHO, ["k"], [41], key_prefix="p:",
                                         raw=True),
                failure((await client.eval_sha(await client.load_script(INNER_ERROR), [], [], raw=True))[0])]
        try:
            await client.eval_sha(await client.load_script(TOP_ERROR), [], [])
        except Exception as error:
            seen.append(failure(error))
    try:
        await _velk_core.AsyncRedisClient.__new__(_velk_core.AsyncRedisClient).ping()
    except TypeError as error:
        seen.append(str(error))
    return seen


print(json.dumps({{"where": WHERE, "blocking": blocking(False), "released": blocking(True),
                  "asyncio": asyncio.run(asynchronous())}}), flush=True)
"""

# Runs CALLS in the interpreters STEPS name, in order: "main", or "sub" (in
# the sub-interpreter now alive, made at its first use), "destroy" (ends it).
STEPS_CHILD = SUBINTERPRETERS + """
CALLS, KIND, STEPS = {calls!r}, {kind!r}, {steps!r}
alive = None
for step in STEPS:
    if step == "main":
        exec(CALLS.replace("WHERE", repr("main")), {{}})
    elif step == "sub":
        if alive is None:
            alive = create(KIND)
        run(alive, CALLS.replace("WHERE", repr("sub")))
    else:
        destroy(alive)
        alive = None
"""

NOT_INITIALISED = "RedisClient instance is not initialised: its __init__ has not run"
ASYNC_NOT_INITIALISED = "AsyncRedisClient instance is not initialised: its __init__ has not run"
INNER = ["ScriptError", True, True, "ERR inner"]
RAISED = ["ScriptError", True, True, "Lua error: ERR top"]
BLOCKING = ["PONG", [2], [42], INNER, RAISED, NOT_INITIALISED]

KINDS = [
    pytest.param("legacy", id="legacy"),
    pytest.param("shared-lock", id="shared-lock", marks=pytest.mark.skipif(
        sys.version_info < (3, 13), reason="Python 3.12 makes no such sub-interpreter")),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("steps", [
    # A sub-interpreter after the main one; it ends, a new one comes, and the
    # main interpreter calls again.
    pytest.param(["main", "sub", "destroy", "sub", "destroy", "main"], id="main-first"),
    # The main interpreter after a sub-interpreter, and again once it ends.
    pytest.param(["sub", "main", "destroy", "main", "sub", "destroy"], id="sub-first"),
])
def test_each_interpreter_calls_with_its_own_classes(redis_server, tmp_path, kind, steps):
    code = STEPS_CHILD.format(calls=CALLS.format(port=redis_server.port), kind=kind, steps=steps)
    lines = child_output(run_child(code, tmp_path)).splitlines()
    assert [json.loads(line) for line in lines] == [
        {"where": where, "blocking": BLOCKING, "released": BLOCKING,
         "asyncio": ["PONG", [2], [42], INNER, RAISED, ASYNC_NOT_INITIALISED]}
        for where in steps if where != "destroy"]


# A sub-interpreter made by another thread imports the module; the main
# thread's call without the interpreter lock must still run the main
# interpreter's signal handlers (here, one that raises) while it waits.
SIGNAL_AFTER_SUBINTERPRETER = SUBINTERPRETERS + """
import json, signal, threading, _velk_core

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop()

client = _velk_core.RedisClient(port={port}, pool_size=1, timeout_ms=0, log_file="v.log", release_gil=True)

def import_in_a_subinterpreter():
    interpreter = create("legacy")
    run(interpreter, "import _velk_core")
    destroy(interpreter)

thread = threading.Thread(target=import_in_a_subinterpreter)
thread.start()
thread.join()
signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    client.ping()  # the peer never answers and nothing limits the wait: only the handler ends it
    print(json.dumps("returned"))
except Stop:
    print(json.dumps("Stop"))
"""


def test_signal_handlers_still_run_after_another_thread_made_a_subinterpreter(fake_redis, tmp_path):
    peer = fake_redis("silent")
    result = run_child(SIGNAL_AFTER_SUBINTERPRETER.format(port=peer.port), tmp_path, timeout=20)
    assert json.loads(child_output(result)) == "Stop"
