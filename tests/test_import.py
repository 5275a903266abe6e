"""The module entry: version check, what the module holds, import side effects."""

import os
import sys
from pathlib import Path

import pytest

import _velk_core
from conftest import run_python

MISMATCH = ("Python version mismatch: module was compiled for Python {}, "
            "but the interpreter version is incompatible: {}.")


def other_builds():
    own = Path(_velk_core.__file__).name
    paths = [Path(p) for p in os.environ.get("VELK_CORE_BUILDS", "").split(":") if p]
    return [p for p in paths if p.name != own]


def build_version(path: Path) -> str:
    tag = path.name.split(".")[1]  # cpython-312-x86_64-linux-gnu
    digits = tag.split("-")[1]
    return f"{digits[0]}.{digits[1:]}"


def test_other_interpreters_build_is_refused_with_exact_text():
    builds = other_builds()
    if not builds:
        pytest.skip("VELK_CORE_BUILDS names no other build (scripts/test.sh sets it)")
    import importlib.machinery
    import importlib.util

    for path in builds:
        loader = importlib.machinery.ExtensionFileLoader("_velk_core", str(path))
        spec = importlib.util.spec_from_loader("_velk_core", loader)
        with pytest.raises(ImportError) as caught:
            importlib.util.module_from_spec(spec)
        assert str(caught.value) == MISMATCH.format(build_version(path), sys.version)


def test_module_holds_docstring_the_client_and_its_failures():
    assert _velk_core.__doc__ == "Velk Core: High-performance C++ Rate Limiter Engine"
    public = [name for name in dir(_velk_core) if not name.startswith("__")]
    assert public == ["AsyncPipeline", "AsyncRedisClient", "ClientClosed", "ClusterError", "ConnectError",
                      "NetworkError", "NoScriptError", "Pipeline", "RedisClient", "ScriptError", "UnexpectedReply",
                      "VelkError"]
    assert _velk_core.RedisClient.__module__ == "_velk_core"
    assert _velk_core.VelkError.__module__ == "_velk_core"


def test_import_opens_nothing_and_writes_no_log(tmp_path):
    result = run_python("import _velk_core; print('ok')", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"ok\n"
    assert list(tmp_path.iterdir()) == []


def test_subinterpreter_import_is_refused(tmp_path):
    # The module declares that it needs the main interpreter's lock: an
    # interpreter with a lock of its own (the default kind here) refuses it.
    code = """
        import sys
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            iid = interpreters.create()
            failure = interpreters.run_string(iid, "import _velk_core")
            print("refused" if failure is not None and "subinterpreters" in str(failure.msg) else f"loaded {failure!r}")
        else:
            import _xxsubinterpreters as interpreters
            iid = interpreters.create()
            try:
                interpreters.run_string(iid, "import _velk_core")
                print("loaded")
            except Exception as exc:
                print("refused" if "subinterpreters" in str(exc) else f"other {exc!r}")
    """
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().strip() == "refused"
