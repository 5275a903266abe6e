"""Cluster mode against single-node mode: instructions per eval_sha call and
calls/s from 8 threads.

    python bench/cluster.py                 # both measures, a few minutes
    python bench/cluster.py --no-callgrind  # throughput only
    python bench/cluster.py --smoke         # one short round: does it run?

Starts its own servers on loopback: one plain redis-server, and a cluster of
three masters (no replicas) made with redis-cli --cluster create.

Instructions: a Python loop of eval_sha calls with one key runs under
`valgrind --tool=callgrind` with N and 2N calls after the same warm-up; the
difference of the two totals divided by N is the cost of one call, start-up
and set-up cancelled. Throughput: 8 threads share one client
(release_gil=True, pool_size=8), each calling eval_sha on its own keys for a
fixed time; the modes alternate within each round and the cluster/single
ratio is the median over rounds. Each run also prints how many cores the
client process and the servers kept busy, which shows what bounds it.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REDIS_SERVER = os.environ.get("VELK_REDIS_SERVER") or shutil.which("redis-server") or "/usr/bin/redis-server"
REDIS_CLI = str(Path(REDIS_SERVER).with_name(Path(REDIS_SERVER).name.replace("server", "cli")))
SCRIPT = "return redis.call('INCRBY', KEYS[1], ARGV[1])"
WARM_UP = 500


def node_port() -> int:
    """A free loopback port with its cluster bus port (10000 above) free too."""
    while True:
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        if port + 10000 > 65535:
            continue
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port + 10000))
            except OSError:
                continue
        return port


def start_server(directory: Path, *extra: str) -> tuple[subprocess.Popen, int]:
    port = node_port()
    node_dir = directory / str(port)
    node_dir.mkdir()
    process = subprocess.Popen(
        [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", str(node_dir), *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as sock:
                sock.sendall(b"PING\r\n")
                if sock.recv(16).startswith(b"+PONG"):
                    return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("redis-server did not start")


def start_cluster(directory: Path) -> tuple[list[subprocess.Popen], int]:
    started = [start_server(directory, "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf")
               for _ in range(3)]
    subprocess.run([REDIS_CLI, "--cluster", "create", *(f"127.0.0.1:{p}" for _, p in started),
                    "--cluster-yes"], check=True, capture_output=True, timeout=60)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        states = [subprocess.run([REDIS_CLI, "-p", str(p), "cluster", "info"], capture_output=True,
                                 text=True).stdout for _, p in started]
        if all("cluster_state:ok" in s for s in states):
            return [proc for proc, _ in started], started[0][1]
        time.sleep(0.1)
    raise RuntimeError("cluster did not become ready")


def loop(port: int, cluster: bool, calls: int, log_file: str) -> None:
    """The measured program: warm-up, then `calls` eval_sha calls with one key."""
    import _velk_core

    client = _velk_core.RedisClient(port=port, pool_size=1, log_file=log_file, cluster=cluster)
    sha = client.load_script(SCRIPT)
    keys = [[f"bench:{i}"] for i in range(64)]
    args = [1]
    for i in range(WARM_UP):
        client.eval_sha(sha, keys[i % 64], args)
    for i in range(calls):
        client.eval_sha(sha, keys[i % 64], args)


def instructions(port: int, cluster: bool, calls: int, work: Path) -> int:
    out = work / f"callgrind.{int(cluster)}.{calls}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
                    "--loop", str(port), str(int(cluster)), str(calls), str(work / "loop.log")],
                   check=True, capture_output=True, timeout=1200)
    match = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.M)
    return int(match.group(1))


def cpu_seconds(pid: int | str) -> float:
    """User plus system CPU time a process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def throughput(port: int, cluster: bool, seconds: float, log_file: str, servers: list[subprocess.Popen],
               threads: int = 8) -> tuple[float, float, float]:
    """Calls/s, and the cores the client process and the servers kept busy meanwhile."""
    import _velk_core

    client = _velk_core.RedisClient(port=port, pool_size=threads, log_file=log_file, cluster=cluster,
                                    release_gil=True, log_level="info")
    sha = client.load_script(SCRIPT)
    counts = [0] * threads
    stop = threading.Event()

    def work(n: int) -> None:
        keys = [[f"tp:{n}:{i}"] for i in range(64)]
        done = 0
        while not stop.is_set():
            client.eval_sha(sha, keys[done % 64], [1])
            done += 1
        counts[n] = done

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    client_cpu, server_cpu = cpu_seconds("self"), sum(cpu_seconds(s.pid) for s in servers)
    started = time.monotonic()
    for w in workers:
        w.start()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - started
    client_cores = (cpu_seconds("self") - client_cpu) / elapsed
    server_cores = (sum(cpu_seconds(s.pid) for s in servers) - server_cpu) / elapsed
    client.close()
    return sum(counts) / elapsed, client_cores, server_cores


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--loop":
        loop(int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="N: the runs make N and 2N calls")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each throughput run")
    parser.add_argument("--rounds", type=int, default=5, help="throughput rounds, each mode once per round")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--smoke", action="store_true", help="one short throughput round, no callgrind: "
                        "checks that the benchmark runs")
    options = parser.parse_args()
    if options.smoke:
        options.no_callgrind, options.seconds, options.rounds = True, 1.0, 1

    with tempfile.TemporaryDirectory(prefix="velk-cluster-bench-") as temp:
        work = Path(temp)
        processes = []
        try:
            single, single_port = start_server(work)
            processes.append(single)
            nodes, seed_port = start_cluster(work)
            processes.extend(nodes)
            modes = {"single node": (single_port, False), "cluster (3 masters)": (seed_port, True)}

            if not options.no_callgrind:
                per_call = {}
                for name, (port, cluster) in modes.items():
                    low = instructions(port, cluster, options.calls, work)
                    high = instructions(port, cluster, 2 * options.calls, work)
                    per_call[name] = (high - low) / options.calls
                    print(f"instructions per eval_sha call, {name}: {per_call[name]:,.0f} "
                          f"(Ir {low:,} at N={options.calls}, {high:,} at N={2 * options.calls})", flush=True)
                ratio = per_call["cluster (3 masters)"] / per_call["single node"]
                print(f"cluster / single node: {ratio:.3f}", flush=True)

            # The modes alternate within each round, so both see the same
            # machine; the ratio is taken per round.
            servers = {"single node": [single], "cluster (3 masters)": nodes}
            rates = {name: [] for name in modes}
            ratios = []
            for _ in range(options.rounds):
                for name, (port, cluster) in modes.items():
                    rate, client_cores, server_cores = throughput(port, cluster, options.seconds,
                                                                  str(work / "tp.log"), servers[name])
                    rates[name].append(rate)
                    print(f"calls/s, 8 threads, {name}: {rate:,.0f} (cores busy: client {client_cores:.2f}, "
                          f"servers {server_cores:.2f})", flush=True)
                ratios.append(rates["cluster (3 masters)"][-1] / rates["single node"][-1])
            for name in modes:
                print(f"calls/s, 8 threads, {name}: median {median(rates[name]):,.0f}", flush=True)
            print(f"cluster / single node calls/s: median of {options.rounds} rounds {median(ratios):.2f} "
                  f"(rounds: {', '.join(f'{r:.2f}' for r in ratios)})", flush=True)
        finally:
            for process in processes:
                process.terminate()
                process.wait()


if __name__ == "__main__":
    main()
