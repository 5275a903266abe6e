#!/usr/bin/env python3
"""Per-call cost in instructions, counted by callgrind, of _velk_core against plain hiredis and redis-py.

Wall-clock CPU time on a small shared machine varies by tens of per cent from run to run;
the instructions a program executes do not. For every contender, a small driver (bench/floor.c
for the floor, bench/call_loop.py for the Python contenders) runs under
`valgrind --tool=callgrind` twice, with N and with 2N measured calls after the same warm-up;
instructions per call are (Ir at 2N - Ir at N) / N, so start-up, imports, warm-up and shutdown
cancel out (for the pipeline of five eval_sha, N pipelines: divided by 5N calls). Only the client process is counted: the throwaway local redis-server runs outside
valgrind.

    python bench/instructions.py                          # every contender, N = 2000
    python bench/instructions.py --only eval_sha --repeat 2  # show that a figure repeats exactly
    python bench/instructions.py --only eval_sha eval_sha_pipeline_5  # a pipeline of 5, per call
    python bench/instructions.py --profile bench/out/profile # also per-function costs per call

The targets are information only: the exit status does not depend on them.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.metadata
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from throwaway_redis import ThrowawayRedis, ThrowawaySentinel  # noqa: E402

import _velk_core  # noqa: E402

SCRIPT = "return {redis.call('INCRBY', KEYS[1], ARGV[1]), tonumber(ARGV[2])}"
KEY = "rl:bench"
ARGS = (1, 42)
KEY_PREFIX = "rl:"
RAW_KEYS = ("alice", "bob", "carol", "dave")
HOST = "127.0.0.1"
# Every run starts the counters here, so that every reply carries numbers of the
# same width (parsing them costs more per digit) whatever ran before.
COUNTER_START = 1_000_000_000


@dataclass(frozen=True)
class Contender:
    id: str
    label: str
    batch: int = 1  # calls per driver iteration: Ir per iteration is divided by it


FLOOR = Contender("floor", "floor (C, hiredis)")
EVAL_SHA = Contender("eval_sha", "eval_sha")
EVAL_SHA_GIL = Contender("eval_sha_release_gil", "eval_sha, release_gil=True")
EVAL_SHA_ASYNC = Contender("eval_sha_async", "await eval_sha (AsyncRedisClient, one task)")
EVAL_SHA_PIPELINE = Contender("eval_sha_pipeline_5", "eval_sha in a pipeline of 5 (per call)", batch=5)
EVAL_SHA_4 = Contender("eval_sha_4", "eval_sha 4 keys (pre-hashed)")
EVAL_SCRIPT_4 = Contender("eval_script_4", "eval_script 4 keys, key_prefix positional")
EVAL_SCRIPT_4_KW = Contender("eval_script_4_keyword", "eval_script 4 keys, key_prefix=keyword")
EVAL_SHA_RAW = Contender("eval_sha_raw", "eval_sha, raw=True")
EVAL_SHA_SENTINEL = Contender("eval_sha_sentinel", "eval_sha, master found by a Sentinel")
EVAL_SCRIPT_4_RAW = Contender("eval_script_4_raw", "eval_script 4 keys, key_prefix=keyword, raw=True")
REDIS_PY = Contender("redis_py", "redis-py evalsha")
REDIS_ASYNCIO = Contender("redis_asyncio", "await redis.asyncio evalsha (one task)")
CONTENDERS = (FLOOR, EVAL_SHA, EVAL_SHA_GIL, EVAL_SHA_ASYNC, EVAL_SHA_PIPELINE, EVAL_SHA_4,
              EVAL_SCRIPT_4, EVAL_SCRIPT_4_KW, EVAL_SHA_RAW, EVAL_SCRIPT_4_RAW, EVAL_SHA_SENTINEL, REDIS_PY,
              REDIS_ASYNCIO)
RAW_CONTENDERS = (EVAL_SHA_RAW, EVAL_SCRIPT_4_RAW)
BY_ID = {c.id: c for c in CONTENDERS}

TOTALS = re.compile(r"^(?:summary|totals):\s+(\d+)", re.MULTILINE)


@dataclass
class Measurement:
    ir_n: int
    ir_2n: int
    calls: int  # driver iterations (N)
    batch: int = 1  # calls per iteration

    @property
    def per_call(self) -> float:
        return (self.ir_2n - self.ir_n) / (self.calls * self.batch)


@dataclass
class Result:
    contender: Contender
    runs: list[Measurement] = field(default_factory=list)
    skipped: str = ""

    @property
    def per_call(self) -> float | None:
        return self.runs[0].per_call if self.runs else None

    @property
    def exact(self) -> bool:
        return len({(m.ir_n, m.ir_2n) for m in self.runs}) <= 1


def callgrind_total(path: Path) -> int:
    """The instruction count (Ir) of a whole callgrind run, from its output file."""
    match = TOTALS.search(path.read_text(errors="replace"))
    if match is None:
        raise RuntimeError(f"no totals in {path}")
    return int(match.group(1))


class Runner:
    """Runs one driver under callgrind and checks what it printed."""

    def __init__(self, options: argparse.Namespace, server: ThrowawayRedis, sha: str,
                 counters: list[str], scratch: Path):
        self.options = options
        self.server = server
        self.port = server.port
        self.counters = counters
        self.sha = sha
        self.scratch = scratch
        self.deadline = time.monotonic() + options.max_seconds
        self.driver_info: dict[str, str] = {}
        self.sentinel_port = 0  # set while a Sentinel runs for eval_sha_sentinel

    def command(self, contender: Contender, calls: int) -> list[str]:
        warmup = str(self.options.warmup)
        if contender is FLOOR:
            return [str(self.options.floor_bin), HOST, str(self.port), self.sha, KEY,
                    str(ARGS[0]), str(ARGS[1]), str(calls), warmup]
        sentinel = ["--sentinel-port", str(self.sentinel_port)] if contender is EVAL_SHA_SENTINEL else []
        return [sys.executable, str(ROOT / "bench" / "call_loop.py"), contender.id,
                "--port", str(self.port), "--sha", self.sha, "--calls", str(calls),
                "--warmup", warmup, "--log-dir", str(self.scratch), *sentinel]

    def run(self, contender: Contender, calls: int, out_file: Path) -> int:
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"stopped: the run took longer than {self.options.max_seconds} s")
        valgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                    "--dump-instr=no", "--compress-strings=no", "--compress-pos=no"]
        # A fixed hash seed, so that both runs of a Python driver build the same dicts.
        env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONMALLOC", None)
        if not self.options.real_clock:
            env["LD_PRELOAD"] = " ".join(filter(None, [str(self.options.fixed_clock),
                                                       env.get("LD_PRELOAD", "")]))
        for key in self.counters:
            reply = self.server.command("SET", key, str(COUNTER_START))
            if not reply.startswith(b"+OK"):
                raise RuntimeError(f"SET {key} failed: {reply!r}")
        done = subprocess.run(valgrind + self.command(contender, calls), capture_output=True,
                              text=True, env=env, timeout=left, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(f"{contender.id} (N={calls}) failed with status "
                               f"{done.returncode}:\n{done.stderr[-3000:]}")
        self.check_output(contender, calls, done.stdout)
        return callgrind_total(out_file)

    def check_output(self, contender: Contender, calls: int, stdout: str) -> None:
        """Every measured call ran: the script's counter moved by one per call."""
        line = stdout.strip().splitlines()[-1] if stdout.strip() else ""
        if contender is FLOOR:
            fields = dict(word.split("=", 1) for word in line.split())
            report = {k: int(v) for k, v in fields.items()}
        else:
            report = json.loads(line)
            if report.get("info"):
                self.driver_info[contender.id] = report["info"]
        # Each call adds ARGS[0] (1) to the counter; an iteration makes `batch` calls.
        first = COUNTER_START + self.options.warmup * contender.batch + ARGS[0]
        if report.get("calls") != calls or report["first"] != first \
                or report["last"] - report["first"] != calls * contender.batch - 1:
            raise RuntimeError(f"{contender.id} (N={calls}) did not make its calls: {line!r}")

    def measure(self, contender: Contender, index: int) -> Measurement:
        calls = self.options.calls
        totals = []
        for n in (calls, 2 * calls):
            out_file = self.scratch / f"{contender.id}.{n}.{index}.callgrind"
            started = time.monotonic()
            totals.append(self.run(contender, n, out_file))
            print(f"  {contender.id:<22} N={n:<6} run {index + 1}: Ir {totals[-1]:>13,} "
                  f"({time.monotonic() - started:.0f} s)", file=sys.stderr)
        return Measurement(totals[0], totals[1], calls, contender.batch)


# ---------------------------------------------------------------------------------------------
# Per-function costs: callgrind_annotate of the N and 2N runs, the difference divided by N.

ANNOTATE_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(?:\*\s+)?(\S.*?)\s*$")


def annotate(path: Path, inclusive: bool) -> dict[str, int]:
    command = ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}",
               "--threshold=100", str(path)]
    text = subprocess.run(command, capture_output=True, text=True, check=True, timeout=300).stdout
    costs: dict[str, int] = {}
    # The function table follows the second header line ("Ir  file:function").
    body = text.split("file:function", 1)[-1]
    for line in body.splitlines():
        match = ANNOTATE_LINE.match(line)
        if match and not match.group(2).startswith("PROGRAM TOTALS"):
            name = match.group(2)
            costs[name] = costs.get(name, 0) + int(match.group(1).replace(",", ""))
    return costs


def short_name(name: str) -> str:
    """'???:func [/path/to/libx.so.1]' -> 'func [libx.so.1]'."""
    match = re.match(r"^(?:.*?:)?(.+?)(?: \[(.+)\])?$", name)
    if not match:
        return name
    function, obj = match.group(1), match.group(2)
    return f"{function} [{Path(obj).name}]" if obj else function


def per_function(scratch: Path, contender: Contender, calls: int, inclusive: bool,
                 ) -> list[tuple[str, float]]:
    small = annotate(scratch / f"{contender.id}.{calls}.0.callgrind", inclusive)
    large = annotate(scratch / f"{contender.id}.{2 * calls}.0.callgrind", inclusive)
    divisor = calls * contender.batch
    rows = [(short_name(name), (large.get(name, 0) - small.get(name, 0)) / divisor)
            for name in set(small) | set(large)]
    return sorted((row for row in rows if abs(row[1]) >= 0.5), key=lambda r: -abs(r[1]))


def write_profile(directory: Path, scratch: Path, results: dict[str, Result], calls: int,
                  top: int) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    for contender in CONTENDERS:
        result = results.get(contender.id)
        if result is None or not result.runs:
            continue
        for n in (calls, 2 * calls):
            source = scratch / f"{contender.id}.{n}.0.callgrind"
            shutil.copy(source, directory / f"{contender.id}.N{n}.callgrind")
        lines = [f"# {contender.label}: instructions per call by function "
                 f"(callgrind_annotate, (Ir at N={2 * calls} - Ir at N={calls}) / {calls})",
                 f"# whole program: {result.per_call:,.1f} per call", ""]
        for title, inclusive in (("inclusive (the function and all it calls)", True),
                                 ("self (the function's own instructions)", False)):
            rows = per_function(scratch, contender, calls, inclusive)
            lines += [f"## {title}", ""]
            lines += [f"{cost:>12,.1f}  {name}" for name, cost in rows[:top]]
            if not inclusive:
                lines += ["", f"{sum(c for _, c in rows):>12,.1f}  (sum of all self costs listed "
                          f"above the 0.5 cut, of {len(rows)} functions)"]
            lines.append("")
        target = directory / f"{contender.id}.per-call.txt"
        target.write_text("\n".join(lines))
        print(f"profile of {contender.id} written to {target}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Report


def command_output(*command: str) -> str:
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    text = (done.stdout or done.stderr).strip()
    return text.splitlines()[0] if done.returncode == 0 and text else "unknown"


def package_version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def number(value: float | None, digits: int = 0) -> str:
    return "–" if value is None else f"{value:,.{digits}f}"


def report(results: dict[str, Result], options: argparse.Namespace, env_lines: list[str]) -> str:
    def per_call(contender: Contender) -> float | None:
        result = results.get(contender.id)
        return result.per_call if result else None

    floor = per_call(FLOOR)
    lines = [
        "## Instructions per call (callgrind)",
        "",
        *env_lines,
        f"- Per contender: (Ir at N={2 * options.calls:,} − Ir at N={options.calls:,}) / "
        f"{options.calls:,}, each N a separate callgrind run after {options.warmup:,} warm-up "
        "calls; whole-program counts of the client process (redis-server is not counted); "
        "the pipeline's N and warm-up count pipelines of five eval_sha (the same command as "
        "eval_sha's), and its figure is per call: per pipeline / 5",
        "- The drivers' wall clock is " + (
            "the real one: figures vary by a few instructions per call with the seconds a run "
            "spans" if options.real_clock else
            "fixed (bench/fixed_clock.c, preloaded), so spdlog re-formats no timestamp during "
            "the measured calls"),
        f"- Script: `{SCRIPT}`",
        "",
        "| contender | instructions/call | × floor |",
        "| --- | ---: | ---: |",
    ]
    for contender in CONTENDERS:
        result = results.get(contender.id)
        if result is None:
            continue
        if result.skipped:
            lines.append(f"| {contender.label} | skipped: {result.skipped} | |")
            continue
        value = result.per_call
        ratio = f"{value / floor:.3f}" if floor else "–"
        lines.append(f"| {contender.label} | {number(value, 1)} | {ratio} |")

    repeated = [r for r in results.values() if len(r.runs) > 1]
    if repeated:
        lines += ["", "Repeated measurements (Ir at N, Ir at 2N, per call):", ""]
        for result in repeated:
            runs = "; ".join(f"{m.ir_n:,} / {m.ir_2n:,} → {m.per_call:,.1f}" for m in result.runs)
            verdict = "identical" if result.exact else "NOT identical"
            lines.append(f"- {result.contender.label}: {runs} ({verdict})")

    def ratio(a: Contender, b: Contender) -> float | None:
        x, y = per_call(a), per_call(b)
        return x / y if x is not None and y else None

    def diff(a: Contender, b: Contender, divide: int = 1) -> float | None:
        x, y = per_call(a), per_call(b)
        return (x - y) / divide if x is not None and y is not None else None

    def times(value: float) -> str:
        return f"{value:.3f}×"

    def count(value: float) -> str:
        return f"{value:,.1f}"

    # (figure, value, format, limit or None, how the target reads)
    derived = [
        ("eval_sha / floor", ratio(EVAL_SHA, FLOOR), times, 1.35, "≤ 1.35×"),
        ("eval_sha with release_gil=True / floor", ratio(EVAL_SHA_GIL, FLOOR), times, 1.35,
         "≤ 1.35×"),
        ("hashing per key: (eval_script 4 keys positional − eval_sha 4 keys) / 4",
         diff(EVAL_SCRIPT_4, EVAL_SHA_4, 4), count, 2500, "≤ 2,500"),
        ("key_prefix keyword − positional", diff(EVAL_SCRIPT_4_KW, EVAL_SCRIPT_4), count, 1000,
         "≤ 1,000"),
        ("release_gil=True − default", diff(EVAL_SHA_GIL, EVAL_SHA), count, 1500, "≤ 1,500"),
        ("eval_sha raw=True / default", ratio(EVAL_SHA_RAW, EVAL_SHA), times, 1.15, "≤ 1.15×"),
        ("eval_sha, master found by a Sentinel / given its address", ratio(EVAL_SHA_SENTINEL, EVAL_SHA), times,
         1.02, "≤ 1.02×"),
        ("eval_script raw=True / default (4 keys, key_prefix=keyword)",
         ratio(EVAL_SCRIPT_4_RAW, EVAL_SCRIPT_4_KW), times, 1.15, "≤ 1.15×"),
        ("eval_sha / redis-py evalsha", ratio(EVAL_SHA, REDIS_PY), times, None, "–"),
        ("eval_sha in a pipeline of 5, per call / eval_sha", ratio(EVAL_SHA_PIPELINE, EVAL_SHA), times,
         0.6, "≤ 0.6×"),
        ("await eval_sha (async) / eval_sha", ratio(EVAL_SHA_ASYNC, EVAL_SHA), times, None, "–"),
        ("await eval_sha (async) − eval_sha", diff(EVAL_SHA_ASYNC, EVAL_SHA), count, None, "–"),
        ("await eval_sha (async) / await redis.asyncio evalsha", ratio(EVAL_SHA_ASYNC, REDIS_ASYNCIO),
         times, None, "–"),
    ]
    lines += ["", "| derived figure | value | target | verdict |", "| --- | ---: | ---: | --- |"]
    for label, value, fmt, limit, target in derived:
        if value is None:
            shown, verdict = "–", "not measured"
        else:
            shown = fmt(value)
            verdict = "information" if limit is None else ("met" if value <= limit else "not met")
        lines.append(f"| {label} | {shown} | {target} | {verdict} |")
    return "\n".join(lines) + "\n"


def environment_lines(server_version: str, runner: Runner) -> list[str]:
    parser = runner.driver_info.get(REDIS_PY.id, "not run")
    return [
        f"- Machine: {os.cpu_count()} CPUs, kernel {platform.release()}; "
        f"{command_output('valgrind', '--version')}",
        f"- Server: {server_version}, loopback ({HOST})",
        f"- hiredis (C) {command_output('pkg-config', '--modversion', 'hiredis')}, "
        f"spdlog {command_output('pkg-config', '--modversion', 'spdlog')}, "
        f"Python {platform.python_version()}, "
        f"redis-py {package_version('redis')} with parser {parser} "
        f"(hiredis-py {package_version('hiredis')}); redis.asyncio with parser "
        f"{runner.driver_info.get(REDIS_ASYNCIO.id, 'not run')}",
        f"- _velk_core: {os.environ.get('VELK_BENCH_ENGINE') or _velk_core.__file__}; "
        "clients with pool_size=1 and a log file (one flushed record per call)",
    ]


def supports_release_gil(port: int, log_file: str) -> bool:
    try:
        client = _velk_core.RedisClient(host=HOST, port=port, pool_size=1, timeout_ms=5000,
                                        log_file=log_file, release_gil=True)
    except TypeError:
        return False
    return client.ping() == "PONG"


def supports_raw(port: int, sha: str, log_file: str) -> bool:
    client = _velk_core.RedisClient(host=HOST, port=port, pool_size=1, timeout_ms=5000,
                                    log_file=log_file)
    try:
        client.eval_sha(sha, [KEY], list(ARGS), raw=True)
    except TypeError:
        return False
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2000,
                        help="N: each contender is run with N and with 2N calls (default 2000)")
    parser.add_argument("--warmup", type=int, default=1000,
                        help="warm-up calls before the measured ones (default 1000)")
    parser.add_argument("--only", nargs="+", choices=list(BY_ID), metavar="CONTENDER",
                        help=f"measure only these contenders ({', '.join(BY_ID)}); "
                        "the floor is always measured")
    parser.add_argument("--repeat", type=int, default=1,
                        help="measure each contender this many times and show whether the "
                        "figures are identical (default 1)")
    parser.add_argument("--markdown", type=Path, help="also write the Markdown report here")
    parser.add_argument("--profile", type=Path, metavar="DIR",
                        help="keep the callgrind files here and write, per contender, the "
                        "instructions per call of its top functions")
    parser.add_argument("--top", type=int, default=40,
                        help="functions listed per profile (default 40)")
    parser.add_argument("--floor-bin", type=Path,
                        default=ROOT / "bench" / "out" / "build" / "floor",
                        help="the compiled bench/floor.c")
    parser.add_argument("--fixed-clock", type=Path,
                        default=ROOT / "bench" / "out" / "build" / "fixed_clock.so",
                        help="the compiled bench/fixed_clock.c, preloaded into every driver")
    parser.add_argument("--real-clock", action="store_true",
                        help="leave the drivers' wall clock alone: figures then vary by a few "
                        "instructions per call with how many seconds a run spans")
    parser.add_argument("--max-seconds", type=float, default=3600,
                        help="give up (with an error) when the run takes longer than this")
    options = parser.parse_args()
    if options.calls < 1 or options.warmup < 0 or options.repeat < 1:
        parser.error("--calls and --repeat must be at least 1, --warmup at least 0")
    if not options.floor_bin.exists():
        parser.error(f"{options.floor_bin} does not exist: scripts/bench-instructions.sh builds it")
    if not options.real_clock and not options.fixed_clock.exists():
        parser.error(f"{options.fixed_clock} does not exist: scripts/bench-instructions.sh builds it")
    if shutil.which("valgrind") is None:
        parser.error("valgrind is not installed: scripts/bench-instructions.sh installs it")

    wanted = [FLOOR] + [c for c in CONTENDERS[1:] if options.only is None or c.id in options.only]
    results: dict[str, Result] = {}
    started = time.monotonic()
    with ThrowawayRedis() as server, tempfile.TemporaryDirectory(prefix="velk-instr-") as scratch:
        scratch_dir = Path(scratch)
        port = server.port
        velk = _velk_core.RedisClient(host=HOST, port=port, pool_size=1, timeout_ms=5000,
                                      log_file=str(scratch_dir / "setup.log"))
        sha = velk.load_script(SCRIPT)
        if sha != hashlib.sha1(SCRIPT.encode()).hexdigest():
            raise RuntimeError(f"SCRIPT LOAD returned {sha}, not the script's SHA1")
        # The 4-key contenders must send the same command: eval_script's hashed
        # first key is the counter eval_sha with the pre-hashed keys moves on.
        prehashed = [KEY_PREFIX + hashlib.sha256(k.encode()).hexdigest() for k in RAW_KEYS]
        first = velk.eval_script(sha, SCRIPT, list(RAW_KEYS), list(ARGS), key_prefix=KEY_PREFIX)
        second = velk.eval_sha(sha, prehashed, list(ARGS))
        if second != [first[0] + ARGS[0], ARGS[1]]:
            raise RuntimeError(f"pre-hashed keys differ from eval_script's: {first} then {second}")
        has_release_gil = supports_release_gil(port, str(scratch_dir / "setup.log"))
        has_raw = supports_raw(port, sha, str(scratch_dir / "setup.log"))
        del velk

        runner = Runner(options, server, sha, [KEY, prehashed[0]], scratch_dir)
        for contender in wanted:
            result = results[contender.id] = Result(contender)
            if contender is EVAL_SHA_GIL and not has_release_gil:
                result.skipped = "this build has no release_gil"
                print(f"  {contender.id}: skipped, the constructor refuses release_gil",
                      file=sys.stderr)
                continue
            if contender is EVAL_SHA_ASYNC and not hasattr(_velk_core, "AsyncRedisClient"):
                result.skipped = "this build has no AsyncRedisClient"
                print(f"  {contender.id}: skipped, no AsyncRedisClient in this build", file=sys.stderr)
                continue
            if contender is EVAL_SHA_PIPELINE and not hasattr(_velk_core.RedisClient, "pipeline"):
                result.skipped = "this build has no pipeline()"
                print(f"  {contender.id}: skipped, the client has no pipeline()", file=sys.stderr)
                continue
            if contender in RAW_CONTENDERS and not has_raw:
                result.skipped = "this build has no raw=True"
                print(f"  {contender.id}: skipped, the calls refuse raw=True", file=sys.stderr)
                continue
            if contender is EVAL_SHA_SENTINEL:
                if "sentinels" not in (_velk_core.RedisClient.__init__.__doc__ or ""):
                    result.skipped = "this build has no sentinels"
                    print(f"  {contender.id}: skipped, the client takes no sentinels", file=sys.stderr)
                    continue
                with ThrowawaySentinel(port) as sentinel:
                    runner.sentinel_port = sentinel.port
                    for index in range(options.repeat):
                        result.runs.append(runner.measure(contender, index))
                continue
            for index in range(options.repeat):
                result.runs.append(runner.measure(contender, index))

        server_version = command_output(shutil.which("redis-server") or "redis-server",
                                        "--version").split(" sha=")[0]
        text = report(results, options, environment_lines(server_version, runner))
        if options.profile:
            write_profile(options.profile, scratch_dir, results, options.calls, options.top)

    sys.stdout.write(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)
    print(f"done in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
