"""The shipped stub matches the built module and type checkers use it."""

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import _velk_core

ALLOWLIST = Path(__file__).parent.parent / "stubs" / "stubtest-allowlist.txt"


def mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_stub_matches_module(tmp_path):
    result = mypy("mypy.stubtest", "_velk_core", "--allowlist", str(ALLOWLIST), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_sees_real_signatures(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import _velk_core
        c = _velk_core.RedisClient(port=1, pool_size=2)
        reveal_type(c.eval_script("sha", "script", ["k"], [1], key_prefix="p:"))
        c.load_script(script="x")
        c.ping(1)
        _velk_core.RedisClient("h", 1, 2, 3, "f", False, True)
        reveal_type(c.eval_sha("sha", ["k"], [1.5, "x", b"y"], raw=True))
        c.eval_sha("sha", ["k"], [1.5])
        reveal_type(_velk_core.NoScriptError("NOSCRIPT").may_have_run)
        reveal_type(c.eval_script("sha", "script", ["k"], [1], "p:", raw=False))
        async def use_async() -> None:
            a = _velk_core.AsyncRedisClient(port=1)
            reveal_type(await a.eval_sha("sha", ["k"], [1]))
            reveal_type(await a.eval_script("sha", "script", ["k"], [1.5], raw=True))
            await a.eval_sha("sha", ["k"], [1.5])
            p = a.pipeline().eval_sha("sha", ["k"], [1]).eval_script("sha", "s", ["k"], [2.5], raw=True)
            reveal_type(await p.execute())
            a.pipeline().eval_sha("sha", ["k"], [1.5])
        reveal_type(c.pipeline().eval_sha("sha", ["k"], [1]).eval_script("s", "x", [], [2.5], raw=True).execute())
        c.pipeline().eval_sha("sha", ["k"], [1.5])
    """))
    result = mypy("mypy", "--no-incremental", "use.py", cwd=tmp_path)
    out = result.stdout
    assert re.search(r'use.py:4: note: Revealed type is "(builtins\.)?list\[(builtins\.)?int\]"', out), out
    assert 'use.py:5: error' in out  # positional-only argument given by keyword
    assert 'use.py:6: error' in out  # ping takes no arguments
    assert 'use.py:7: error' in out  # release_gil is keyword-only
    assert re.search(r'use.py:8: note: Revealed type is "Any"', out), out
    assert 'use.py:9: error' in out  # a float argument needs raw=True
    assert re.search(r'use.py:10: note: Revealed type is "(builtins\.)?bool"', out), out
    assert re.search(r'use.py:11: note: Revealed type is "(builtins\.)?list\[(builtins\.)?int\]"', out), out
    assert re.search(r'use.py:14: note: Revealed type is "(builtins\.)?list\[(builtins\.)?int\]"', out), out
    assert re.search(r'use.py:15: note: Revealed type is "Any"', out), out
    assert 'use.py:16: error' in out  # a float argument needs raw=True here too
    assert re.search(r'use.py:18: note: Revealed type is "(builtins\.)?list\[Any\]"', out), out
    assert 'use.py:19: error' in out  # and when it is queued
    assert re.search(r'use.py:20: note: Revealed type is "(builtins\.)?list\[Any\]"', out), out
    assert 'use.py:21: error' in out  # a queued call takes the same arguments
    assert out.count(": error") == 7, out


def split_top_level(text):
    """Splits a parameter list on the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char in "[("
        depth -= char in "])"
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_parameters(function):
    """(name, default) per parameter, read from pybind11's generated signature line."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    result = []
    for part in split_top_level(inside):
        name, _, rest = part.partition(":")
        _, _, default = rest.partition(" = ")
        result.append((name.strip(), ast.literal_eval(default) if default else None))
    return result


def stub_parameters():
    import importlib.util

    stub = Path(importlib.util.find_spec("_velk_core").origin).parent / "_velk_core-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "RedisClient"]
    methods = {}
    for node in cls.body:
        # Of an overloaded method, the first form: the one with every default.
        if isinstance(node, ast.FunctionDef) and node.name not in methods:
            params = node.args.posonlyargs + node.args.args
            defaults = [None] * (len(params) - len(node.args.defaults)) + [
                ast.literal_eval(d) for d in node.args.defaults]
            methods[node.name] = [(p.arg, d) for p, d in zip(params, defaults)]
            if node.args.posonlyargs and len(node.args.posonlyargs) > 1:
                # pybind11 writes the positional-only marker as a parameter
                # (not for self alone, which is positional-only in any stub)
                methods[node.name].insert(len(node.args.posonlyargs), ("/", None))
            if node.args.kwonlyargs:  # pybind11 writes the keyword-only marker as a parameter
                methods[node.name].append(("*", None))
                methods[node.name] += [
                    (p.arg, None if d is None else ast.literal_eval(d))
                    for p, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
    return methods


def test_stub_parameter_names_and_defaults_match_runtime():
    # stubtest cannot read pybind11 signatures; the generated docstrings can.
    stub = stub_parameters()
    runtime = {name: runtime_parameters(getattr(_velk_core.RedisClient, name)) for name in stub}
    assert set(stub) == {"__init__", "ping", "load_script", "eval_sha", "eval_script", "pipeline", "close",
                         "__enter__", "__exit__"}
    assert stub == runtime
