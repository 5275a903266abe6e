"""Process-wide logging: each case runs in a fresh interpreter."""

import re
import textwrap

import pytest

from conftest import RECORD, records, run_python

INIT_FILE = "Velk logging initialized. Writing to {}"
INIT_CONSOLE = "Velk logging initialized. Writing to console and {}"
NETWORK_ERROR = "Redis command failed (Network error?)"

PRELUDE = """\
import socket
import _velk_core
PORT = {port}


def shutdown(port):
    # Stop the server and wait until it has closed every connection.
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"SHUTDOWN NOSAVE\\r\\n")
        while sock.recv(64):
            pass
"""


def run(code, cwd, port):
    result = run_python(PRELUDE.format(port=port) + textwrap.dedent(code), cwd=cwd)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode(), result.stderr.decode()


def console_records(text):
    lines = text.splitlines()
    assert all(RECORD.match(line) for line in lines), lines
    return [(RECORD.match(line).group(2), RECORD.match(line).group(3)) for line in lines]


def test_defaults_write_file_in_working_directory_and_nothing_to_console(tmp_path, redis_server):
    out, err = run("c = _velk_core.RedisClient(port=PORT)\nc.ping()\n", tmp_path, redis_server.port)
    assert out == "" and err == ""
    assert records(tmp_path / "velk_debug.log") == [
        ("info", INIT_FILE.format("velk_debug.log")),
        ("debug", "Executing PING command"),
    ]


def test_console_copies_every_record_without_colour_when_redirected(tmp_path, redis_server):
    out, _ = run("c = _velk_core.RedisClient(port=PORT, pool_size=2, log_file='x.log', "
                 "enable_console_logging=True)\nc.ping()\n", tmp_path, redis_server.port)
    assert "\x1b" not in out
    expected = [
        ("info", INIT_CONSOLE.format("x.log")),
        ("debug", "Initializing RedisClient with pool_size=2"),
        ("debug", "Executing PING command"),
    ]
    assert console_records(out) == expected
    assert records(tmp_path / "x.log") == expected


def test_missing_directories_are_created(tmp_path, redis_server):
    run("_velk_core.RedisClient(port=PORT, log_file='a/b/v.log')\n", tmp_path, redis_server.port)
    assert records(tmp_path / "a" / "b" / "v.log") == [("info", INIT_FILE.format("a/b/v.log"))]


def test_existing_content_is_kept_and_appended_to(tmp_path, redis_server):
    old = "[2020-01-01 00:00:00.000] [velk] [info] from an earlier run\n"
    (tmp_path / "v.log").write_text(old)
    run("_velk_core.RedisClient(port=PORT, log_file='v.log')\n", tmp_path, redis_server.port)
    text = (tmp_path / "v.log").read_text()
    assert text.startswith(old)
    assert records(tmp_path / "v.log")[1:] == [("info", INIT_FILE.format("v.log"))]


def test_second_client_with_other_file_takes_every_record(tmp_path, redis_server):
    code = """
        a = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='one.log')
        a.ping()
        b = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='two.log')
        a.ping()
        b.ping()
    """
    run(code, tmp_path, redis_server.port)
    assert records(tmp_path / "one.log") == [
        ("info", INIT_FILE.format("one.log")),
        ("debug", "Executing PING command"),
    ]
    assert records(tmp_path / "two.log") == [
        ("info", INIT_FILE.format("two.log")),
        ("debug", "Executing PING command"),
        ("debug", "Executing PING command"),
    ]


def test_second_client_with_same_file_reopens_it_for_appending(tmp_path, redis_server):
    code = """
        a = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='v.log')
        a.ping()
        b = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='v.log')
        a.ping()
    """
    run(code, tmp_path, redis_server.port)
    assert records(tmp_path / "v.log") == [
        ("info", INIT_FILE.format("v.log")),
        ("debug", "Executing PING command"),
        ("info", INIT_FILE.format("v.log")),
        ("debug", "Executing PING command"),
    ]


def test_last_setup_decides_console_output(tmp_path, redis_server):
    code = """
        a = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='v.log', enable_console_logging=True)
        a.ping()
        b = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='v.log')
        a.ping()
    """
    out, _ = run(code, tmp_path, redis_server.port)
    assert [message for _, message in console_records(out)] == [
        INIT_CONSOLE.format("v.log"),
        "Initializing RedisClient with pool_size=1",
        "Executing PING command",
    ]


UNOPENABLE = [
    pytest.param("adir", id="a-directory"),
    pytest.param("blocker/v.log", id="parent-is-a-file"),
    pytest.param("", id="empty-path"),
]


@pytest.mark.parametrize("log_path", UNOPENABLE)
def test_unopenable_log_reports_on_stderr_and_client_still_works(tmp_path, server_factory, log_path):
    # The first client's log cannot be opened: its warnings and errors reach
    # stdout through the library's initial logger, without the name part.
    (tmp_path / "adir").mkdir()
    (tmp_path / "blocker").write_text("")
    server = server_factory()
    code = f"""
        c = _velk_core.RedisClient(port=PORT, pool_size=1, log_file={log_path!r})
        print(c.ping())
        shutdown(PORT)
        try:
            c.ping()
        except RuntimeError as exc:
            print("raised", exc)
    """
    out, err = run(code, tmp_path, server.port)
    err_lines = err.splitlines()
    assert len(err_lines) == 1
    assert err_lines[0].startswith(f"Log init failed: Failed opening file {log_path} for writing: ")
    lines = out.splitlines()
    assert lines[0] == "PONG"
    assert lines[-1] == f"raised {NETWORK_ERROR}"
    plain = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(warning|error)\] (.*)$")
    logged = [plain.match(line).groups() for line in lines[1:-1]]
    assert logged == [
        *[("warning", f"Attempt {n}/3 failed: {NETWORK_ERROR}. Retrying in {50 * n}ms...")
          for n in range(1, 5)],
        ("error", f"All 3 attempts failed. Final error: {NETWORK_ERROR}"),
    ]
    assert not (tmp_path / "velk_debug.log").exists()


def test_failed_setup_after_a_good_one_drops_records_quietly(tmp_path, server_factory):
    server = server_factory()
    code = """
        a = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='good.log')
        b = _velk_core.RedisClient(port=PORT, pool_size=1, log_file='.')
        print(a.ping(), b.ping())
        shutdown(PORT)
        try:
            a.ping()
        except RuntimeError as exc:
            print("raised", exc)
    """
    out, err = run(code, tmp_path, server.port)
    assert out.splitlines() == ["PONG PONG", f"raised {NETWORK_ERROR}"]
    assert err.startswith("Log init failed: ")
    # The good file was closed by the second set-up and received nothing more.
    assert records(tmp_path / "good.log") == [("info", INIT_FILE.format("good.log"))]


def test_setup_failure_goes_to_native_stderr_not_sys_stderr(tmp_path, redis_server):
    code = """
        import io, sys
        sys.stderr = io.StringIO()
        _velk_core.RedisClient(port=PORT, pool_size=1, log_file='.')
        captured = sys.stderr.getvalue()
        sys.stderr = sys.__stderr__
        print(repr(captured))
    """
    out, err = run(code, tmp_path, redis_server.port)
    assert out == "''\n"
    assert err.startswith("Log init failed: ")
