#!/usr/bin/env python3
"""Round-trip benchmark of _velk_core against plain hiredis (bench/limit.c) and redis-py.

Runs on loopback against a throwaway local redis-server. Every round runs each case once, in
the same order, so slow drifts of the machine hit all cases alike; the tables give the median
across rounds and the min-max range. Per case: calls per second, CPU time per call of the
measuring process (user + system), and p50 / p99 of the per-call latency.

    python bench/run.py                     # default run (a couple of minutes)
    python bench/run.py --smoke             # tiny counts: checks that everything runs
    python bench/run.py --rounds 7 --calls 30000 --markdown out.md --plot latency.png

The targets at the end are information only: the exit status does not depend on them.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import importlib.metadata
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from throwaway_redis import ThrowawayRedis  # noqa: E402

import _velk_core  # noqa: E402
import redis  # noqa: E402

SCRIPT = "return {redis.call('INCRBY', KEYS[1], ARGV[1]), tonumber(ARGV[2])}"
KEY = "rl:bench"
ARGS = (1, 42)
KEY_PREFIX = "rl:"
RAW_KEYS = ("alice", "bob", "carol", "dave")
HOST = "127.0.0.1"

LIMIT = "limit (C, hiredis)"
EVAL_SHA = "eval_sha"
EVAL_SHA_4 = "eval_sha 4 keys (pre-hashed)"
EVAL_SCRIPT_4 = "eval_script 4 keys"
REDIS_PY_EVALSHA = "redis-py evalsha"
PING = "ping (_velk_core)"
REDIS_PY_PING = "ping (redis-py)"
CASES = (LIMIT, EVAL_SHA, EVAL_SHA_4, EVAL_SCRIPT_4, REDIS_PY_EVALSHA, PING, REDIS_PY_PING)


@dataclass
class Sample:
    calls_per_s: float
    cpu_us: float
    p50_us: float
    p99_us: float


@dataclass
class CaseResults:
    samples: list[Sample] = field(default_factory=list)
    latencies_ns: list[array] = field(default_factory=list)  # one array per round


def percentile_ns(sorted_ns: Any, percent: int) -> int:
    """Nearest rank, in integers: the same definition as bench/limit.c."""
    n = len(sorted_ns)
    rank = max(1, (n * percent + 99) // 100)
    return sorted_ns[rank - 1]


def measure(fn: Callable[..., Any], args: tuple, calls: int, warmup: int,
            check: Callable[[Any], bool]) -> tuple[Sample, array]:
    """Warm-up calls, then `calls` timed calls of fn(*args) in this process."""
    result = None
    for _ in range(warmup):
        result = fn(*args)
    if warmup and not check(result):
        raise RuntimeError(f"unexpected result {result!r} from {fn!r}")

    latencies = [0] * calls
    clock = time.perf_counter_ns
    cpu_clock = time.process_time_ns  # user + system of this process
    # A collection of the older generations in the middle of a case would walk
    # every object of the benchmark itself; collect before, pause during.
    gc.collect()
    gc.disable()
    try:
        cpu_start = cpu_clock()
        wall_start = clock()
        for i in range(calls):
            started = clock()
            fn(*args)
            latencies[i] = clock() - started
        wall_ns = clock() - wall_start
        cpu_ns = cpu_clock() - cpu_start
    finally:
        gc.enable()

    ordered = sorted(latencies)
    sample = Sample(
        calls_per_s=calls / (wall_ns / 1e9),
        cpu_us=cpu_ns / calls / 1e3,
        p50_us=percentile_ns(ordered, 50) / 1e3,
        p99_us=percentile_ns(ordered, 99) / 1e3,
    )
    return sample, array("q", latencies)


def build_limit(binary: Path) -> None:
    """Compiles bench/limit.c when the binary is missing or older than its source."""
    source = ROOT / "bench" / "limit.c"
    if binary.exists() and binary.stat().st_mtime >= source.stat().st_mtime:
        return
    binary.parent.mkdir(parents=True, exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "hiredis"], check=True,
                           capture_output=True, text=True, timeout=30).stdout.split()
    subprocess.run(["cc", "-O2", str(source), *flags, "-o", str(binary)], check=True, timeout=120)


def run_limit(binary: Path, port: int, sha: str, calls: int, warmup: int,
              scratch: Path) -> tuple[Sample, array]:
    latency_file = scratch / "limit-latencies.bin"
    command = [str(binary), HOST, str(port), sha, KEY, str(ARGS[0]), str(ARGS[1]), str(calls),
               str(warmup), str(latency_file)]
    # Bounded: even at a thousand calls per second this is generous.
    done = subprocess.run(command, capture_output=True, text=True, timeout=60 + calls / 1000)
    if done.returncode != 0:
        raise RuntimeError(f"{binary.name} failed ({done.returncode}): {done.stderr.strip()}")
    fields = dict(word.split("=", 1) for word in done.stdout.split())
    latencies = array("q")
    with open(latency_file, "rb") as stream:
        latencies.fromfile(stream, calls)
    sample = Sample(
        calls_per_s=float(fields["calls_per_s"]),
        cpu_us=float(fields["cpu_us_per_call"]),
        p50_us=float(fields["p50_us"]),
        p99_us=float(fields["p99_us"]),
    )
    return sample, latencies


def command_output(*command: str) -> str:
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def package_version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def redis_py_parser(client: redis.Redis) -> str:
    """The reply parser class of the client's one connection, and its protocol."""
    connection = getattr(client, "connection", None)
    parser = getattr(connection, "_parser", None)
    name = type(parser).__name__ if parser is not None else "unknown"
    protocol = getattr(connection, "protocol", None)
    return f"{name}, RESP{protocol}" if protocol else name


def spread(values: list[float], digits: int) -> str:
    """'median (min–max)' of a list, with a fixed number of decimals."""
    fmt = f"{{:,.{digits}f}}"
    median = fmt.format(statistics.median(values))
    if len(values) == 1:
        return median
    return f"{median} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def environment_lines(server_version: str, parser: str) -> list[str]:
    debian = "unknown"
    try:
        debian = Path("/etc/debian_version").read_text().strip()
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0))
    pinned = "nothing is pinned" if usable == os.cpu_count() else f"this run limited to {usable} of them"
    return [
        f"- Machine: {os.cpu_count()} CPUs ({cpu_model()}), kernel {platform.release()}, "
        f"Debian {debian}; redis-server and the client share the machine; {pinned}",
        f"- Server: {server_version}, loopback ({HOST})",
        f"- hiredis (C) {command_output('pkg-config', '--modversion', 'hiredis')}, "
        f"spdlog {command_output('pkg-config', '--modversion', 'spdlog')}, "
        f"Python {platform.python_version()}",
        f"- redis-py {package_version('redis')} with parser {parser} "
        f"(hiredis-py {package_version('hiredis')})",
        f"- _velk_core: {os.environ.get('VELK_BENCH_ENGINE') or _velk_core.__file__}",
    ]


def report(results: dict[str, CaseResults], rounds: int, calls: int, warmup: int,
           env_lines: list[str]) -> tuple[str, list[str]]:
    lines = [
        "## Round-trip benchmark",
        "",
        *env_lines,
        f"- {rounds} rounds × {calls:,} calls per case (after {warmup:,} warm-up calls); "
        "figures are the median across rounds, (min–max) in parentheses",
        f"- Script: `{SCRIPT}`",
        "",
        "| case | calls/s | CPU µs/call | p50 µs | p99 µs |",
        "| --- | ---: | ---: | ---: | ---: |",
    ]
    for name in CASES:
        samples = results[name].samples
        lines.append(
            f"| {name} | {spread([s.calls_per_s for s in samples], 0)} "
            f"| {spread([s.cpu_us for s in samples], 2)} "
            f"| {spread([s.p50_us for s in samples], 1)} "
            f"| {spread([s.p99_us for s in samples], 1)} |"
        )

    def per_round(case: str, attribute: str) -> list[float]:
        return [getattr(s, attribute) for s in results[case].samples]

    def ratio(case: str, base: str, attribute: str) -> list[float]:
        return [a / b for a, b in zip(per_round(case, attribute), per_round(base, attribute))]

    # Ratios and differences are taken within each round, then summarised.
    comparisons = [
        ("eval_sha / limit, calls/s", ratio(EVAL_SHA, LIMIT, "calls_per_s"), 3),
        ("eval_sha / limit, CPU per call", ratio(EVAL_SHA, LIMIT, "cpu_us"), 3),
        ("eval_sha / redis-py, calls/s", ratio(EVAL_SHA, REDIS_PY_EVALSHA, "calls_per_s"), 3),
        ("eval_sha / redis-py, CPU per call", ratio(EVAL_SHA, REDIS_PY_EVALSHA, "cpu_us"), 3),
        ("eval_script 4 keys − eval_sha 4 keys (pre-hashed), CPU µs per call",
         [a - b for a, b in zip(per_round(EVAL_SCRIPT_4, "cpu_us"), per_round(EVAL_SHA_4, "cpu_us"))],
         2),
    ]
    lines += ["", "Per round, in run order (calls/s · CPU µs per call):", "",
              "| case | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "| --- |" + " ---: |" * rounds]
    for name in CASES:
        cells = [f"{s.calls_per_s:,.0f} · {s.cpu_us:.2f}" for s in results[name].samples]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")

    lines += ["", "| comparison (within each round) | median | min–max |", "| --- | ---: | ---: |"]
    for label, values, digits in comparisons:
        fmt = f"{{:.{digits}f}}"
        lines.append(f"| {label} | {fmt.format(statistics.median(values))} "
                     f"| {fmt.format(min(values))}–{fmt.format(max(values))} |")

    medians = {label: statistics.median(values) for label, values, _ in comparisons}
    targets = [
        ("eval_sha calls/s ≥ 0.95 × limit", medians["eval_sha / limit, calls/s"] >= 0.95,
         f"{medians['eval_sha / limit, calls/s']:.3f}×"),
        ("eval_sha CPU/call ≤ 1.3 × limit", medians["eval_sha / limit, CPU per call"] <= 1.3,
         f"{medians['eval_sha / limit, CPU per call']:.3f}×"),
        ("eval_sha CPU/call ≤ 0.65 × redis-py",
         medians["eval_sha / redis-py, CPU per call"] <= 0.65,
         f"{medians['eval_sha / redis-py, CPU per call']:.3f}×"),
        ("eval_sha calls/s > redis-py", medians["eval_sha / redis-py, calls/s"] > 1.0,
         f"{medians['eval_sha / redis-py, calls/s']:.3f}×"),
        ("eval_script(4) − eval_sha(4 pre-hashed) ≤ 2 µs CPU/call",
         medians[comparisons[4][0]] <= 2.0, f"{medians[comparisons[4][0]]:.2f} µs"),
    ]
    target_lines = [f"- {'PASS' if ok else 'FAIL'}: {label} (median of rounds: {value})"
                    for label, ok, value in targets]
    lines += ["", "Targets (information only; judged on the medians above):", "", *target_lines]
    return "\n".join(lines) + "\n", target_lines


def plot(results: dict[str, CaseResults], path: Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"matplotlib is not importable: no plot written to {path}", file=sys.stderr)
        return

    from matplotlib.ticker import FuncFormatter

    plain = FuncFormatter(lambda value, _: f"{value:g}")
    # Label only the 2s and 5s between the powers of ten.
    plain_minor = FuncFormatter(
        lambda value, _: f"{value:g}" if f"{value:.0e}"[0] in "25" else "")

    names = list(CASES)
    # All rounds pooled per case, in microseconds.
    pooled = {name: sorted(v / 1e3 for lat in results[name].latencies_ns for v in lat)
              for name in names}

    fig, (box_axis, cdf_axis) = plt.subplots(1, 2, figsize=(13, 5.2), dpi=80,
                                             width_ratios=[1.1, 1])
    box_axis.boxplot([pooled[name] for name in names], whis=(1, 99), showfliers=False,
                     medianprops={"color": "black"})
    box_axis.set_yscale("log")
    box_axis.yaxis.set_major_formatter(plain)
    box_axis.yaxis.set_minor_formatter(plain_minor)
    box_axis.set_xticks(range(1, len(names) + 1), [n.replace(" (", "\n(") for n in names],
                        rotation=30, ha="right", fontsize=8)
    box_axis.set_ylabel("latency per call, µs (log)")
    box_axis.set_title("Per-call latency: box = p25–p75, whiskers = p1–p99", fontsize=10)
    box_axis.grid(axis="y", which="both", alpha=0.3)

    for name in names:
        values = pooled[name]
        n = len(values)
        # At most ~1500 points per curve keeps the file small.
        step = max(1, n // 1500)
        xs = values[::step] + [values[-1]]
        ys = [(i * step + 1) / n for i in range(len(xs) - 1)] + [1.0]
        cdf_axis.step(xs, ys, where="post", label=name, linewidth=1.2)
    cdf_axis.set_xscale("log")
    cdf_axis.xaxis.set_major_formatter(plain)
    cdf_axis.xaxis.set_minor_formatter(plain_minor)
    cdf_axis.set_xlabel("latency per call, µs (log)")
    cdf_axis.set_ylabel("fraction of calls at or below")
    cdf_axis.set_title("Cumulative distribution, all rounds pooled", fontsize=10)
    cdf_axis.grid(which="both", alpha=0.3)
    cdf_axis.legend(fontsize=8, loc="lower right")

    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)
    print(f"plot written to {path}", file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="tiny counts (200 calls, 2 rounds): only checks that everything runs")
    parser.add_argument("--rounds", type=int, help="rounds (default 7; 2 with --smoke)")
    parser.add_argument("--calls", type=int, help="measured calls per case per round "
                        "(default 20000; 200 with --smoke)")
    parser.add_argument("--warmup", type=int,
                        help="warm-up calls before each measured case (default calls/10, 20..2000)")
    parser.add_argument("--markdown", type=Path, help="also write the Markdown report here")
    parser.add_argument("--plot", type=Path, help="write a PNG of the latency distributions here")
    parser.add_argument("--limit-bin", type=Path, default=ROOT / "bench" / "out" / "build" / "limit",
                        help="the compiled bench/limit.c (built here when missing or stale)")
    parser.add_argument("--max-seconds", type=float, default=1800,
                        help="give up (with an error) when the run takes longer than this")
    options = parser.parse_args()

    rounds = options.rounds or (2 if options.smoke else 7)
    calls = options.calls or (200 if options.smoke else 20000)
    warmup = options.warmup if options.warmup is not None else min(2000, max(20, calls // 10))
    if rounds < 1 or calls < 1 or warmup < 0:
        parser.error("--rounds and --calls must be at least 1, --warmup at least 0")

    deadline = time.monotonic() + options.max_seconds
    build_limit(options.limit_bin)

    results = {name: CaseResults() for name in CASES}
    with ThrowawayRedis() as server, tempfile.TemporaryDirectory(prefix="velk-bench-") as scratch:
        scratch_dir = Path(scratch)
        port = server.port
        velk = _velk_core.RedisClient(host=HOST, port=port, pool_size=1, timeout_ms=1000,
                                      log_file=str(scratch_dir / "velk_debug.log"))
        redis_py = redis.Redis(host=HOST, port=port, single_connection_client=True,
                               socket_timeout=5, socket_connect_timeout=5)
        redis_py.ping()
        parser_name = redis_py_parser(redis_py)
        print(f"redis-py {package_version('redis')}: parser {parser_name}, "
              f"hiredis available: {redis.utils.HIREDIS_AVAILABLE}", file=sys.stderr)
        if not parser_name.startswith("_HiredisParser"):
            print("warning: redis-py is not using the hiredis parser; its figures are "
                  "those of the pure-Python parser", file=sys.stderr)

        sha = velk.load_script(SCRIPT)
        if sha != hashlib.sha1(SCRIPT.encode()).hexdigest():
            raise RuntimeError(f"SCRIPT LOAD returned {sha}, not the script's SHA1")
        prehashed = [KEY_PREFIX + hashlib.sha256(k.encode()).hexdigest() for k in RAW_KEYS]
        raw_keys = list(RAW_KEYS)
        key_list = [KEY]
        args = list(ARGS)

        # The two 4-key cases must send the same command: eval_script's hashed
        # first key is the counter eval_sha with the pre-hashed keys moves on.
        first = velk.eval_script(sha, SCRIPT, raw_keys, args, key_prefix=KEY_PREFIX)
        second = velk.eval_sha(sha, prehashed, args)
        if second != [first[0] + ARGS[0], ARGS[1]]:
            raise RuntimeError(f"pre-hashed keys differ from eval_script's: {first} then {second}")

        def is_pair(result: Any) -> bool:
            return isinstance(result, list) and len(result) == 2 and int(result[1]) == ARGS[1]

        python_cases: dict[str, tuple[Callable[..., Any], tuple, Callable[[Any], bool]]] = {
            EVAL_SHA: (velk.eval_sha, (sha, key_list, args), is_pair),
            EVAL_SHA_4: (velk.eval_sha, (sha, prehashed, args), is_pair),
            EVAL_SCRIPT_4: (velk.eval_script, (sha, SCRIPT, raw_keys, args, KEY_PREFIX), is_pair),
            REDIS_PY_EVALSHA: (redis_py.evalsha, (sha, 1, KEY, *ARGS), is_pair),
            PING: (velk.ping, (), lambda r: r == "PONG"),
            REDIS_PY_PING: (redis_py.ping, (), lambda r: r is True),
        }

        started = time.monotonic()
        for round_index in range(rounds):
            for name in CASES:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"stopped: the run took longer than {options.max_seconds} s")
                if name == LIMIT:
                    sample, latencies = run_limit(options.limit_bin, port, sha, calls, warmup,
                                                  scratch_dir)
                else:
                    fn, fn_args, check = python_cases[name]
                    sample, latencies = measure(fn, fn_args, calls, warmup, check)
                results[name].samples.append(sample)
                results[name].latencies_ns.append(latencies)
            print(f"round {round_index + 1}/{rounds} done "
                  f"({time.monotonic() - started:.0f} s)", file=sys.stderr)

        server_version = command_output(shutil.which("redis-server") or "redis-server", "--version")
        log_size = (scratch_dir / "velk_debug.log").stat().st_size
        print(f"engine log written during the run: {log_size / 1e6:.1f} MB", file=sys.stderr)
        redis_py.close()
        del velk

    text, _ = report(results, rounds, calls, warmup,
                     environment_lines(server_version.split(" sha=")[0], parser_name))
    sys.stdout.write(text)
    if options.markdown:
        options.markdown.parent.mkdir(parents=True, exist_ok=True)
        options.markdown.write_text(text)
    if options.plot:
        plot(results, options.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
