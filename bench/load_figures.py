#!/usr/bin/env python3
"""Load figures for one or more plovex-server binaries, printed side by side as a Markdown table.

For each server, on its own fresh data folder and the same 1,000,000-row file:
  - kept-alive round trip: one connection, the first page of 100 rows requested again and again
    (wrk -c1 -t1, its latency percentiles; without wrk, a plain client's median);
  - rows pages/s at 1, 16, 64 and 200 kept-alive clients: wrk for 10 s, each request a page of
    100 rows after a random id (`filter=id~gt~N`), so pages come from all over the table;
  - health p99 and RSS under the full stress load: tests/stress/server_stress.py --long.

Usage: load_figures.py --work DIR LABEL=SERVER [LABEL=SERVER ...]
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "stress"))
import server_stress  # noqa: E402

CLIENTS = (1, 16, 64, 200)
WRK_SECONDS = 10

WRK_SCRIPT = """
local id = os.getenv("PLOVEX_CONN")
local rows = tonumber(os.getenv("PLOVEX_ROWS"))
local n = 0
request = function()
  n = n + 1
  local after = (n * 7919 + math.random(0, 9999)) % (rows - 100)
  return wrk.format("GET", "/api/connections/" .. id ..
                    "/rows?object=items&limit=100&filter=id~gt~" .. after)
end
"""


def wrk(port, conn_id, rows, clients, seconds, script):
    env = dict(os.environ, PLOVEX_CONN=conn_id, PLOVEX_ROWS=str(rows))
    threads = min(clients, 8)
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{clients}", f"-d{seconds}s", "--latency", "--timeout", "30s",
         "-s", script, f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True, env=env, timeout=seconds + 60,
    ).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {m.group(1): m.group(2) for m in re.finditer(r"^\s+(50|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return dict(rps=rps, p50=lat.get("50"), p99=lat.get("99"),
                non2xx=int(errors.group(1)) if errors else 0,
                socket_errors=socket_errors.group(1) if socket_errors else None)


def plain_round_trip(port, conn_id, count=2000):
    """Median round trip (ms) of one kept-alive connection, for machines without wrk."""
    path = f"/api/connections/{conn_id}/rows?object=items&limit=100"
    req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        f = s.makefile("rb")
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(req)
            length = 0
            while True:
                line = f.readline()
                if line in (b"\r\n", b""):
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            f.read(length)
            times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2] * 1000


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(label, binary, db, rows, work, stress_seconds):
    data = tempfile.mkdtemp(prefix="plovex-bench-")
    server = server_stress.Server(binary, os.path.join(data, "data"))
    fig = {"label": label}
    loads = [load_average()]
    try:
        conn_id = server_stress.open_database(server.port, db)
        if shutil.which("wrk"):
            script = os.path.join(data, "pages.lua")
            with open(script, "w") as f:
                f.write(WRK_SCRIPT)
            wrk(server.port, conn_id, rows, 4, 2, script)  # warm the page cache
            one = wrk(server.port, conn_id, rows, 1, 5, script)
            fig["round_trip"] = f"p50 {one['p50']}, p99 {one['p99']}"
            for c in CLIENTS:
                r = wrk(server.port, conn_id, rows, c, WRK_SECONDS, script)
                note = f" ({r['non2xx']} non-2xx)" if r["non2xx"] else ""
                if r["socket_errors"]:
                    note += f" (socket errors: {r['socket_errors']})"
                fig[f"pages_{c}"] = f"{r['rps']:,.0f}/s, p99 {r['p99']}{note}"
                print(f"bench: {label}: {c} clients: {fig[f'pages_{c}']}", file=sys.stderr)
        else:
            print("bench: wrk is not installed (apt-get install wrk): pages/s skipped", file=sys.stderr)
            fig["round_trip"] = f"median {plain_round_trip(server.port, conn_id):.2f}ms (plain client)"
    finally:
        server.stop()
        shutil.rmtree(data, ignore_errors=True)

    report = os.path.join(work, f"stress-{label}.json")
    cmd = [sys.executable, os.path.join(HERE, "..", "tests", "stress", "server_stress.py"),
           "--server", binary, "--long", "--work", work, "--rows", str(rows), "--report", report]
    if stress_seconds:
        cmd += ["--seconds", str(stress_seconds)]
    loads.append(load_average())
    ok = subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode == 0
    loads.append(load_average())
    fig["load"] = " / ".join(f"{x:.1f}" for x in loads)
    with open(report) as f:
        s = json.load(f)
    probes = s["health_probes"]
    failed = s.get("health_failed", 0)
    fig["health"] = (f"p50 {s['health_ms_p50']} ms, p99 {s['health_ms_p99']} ms, max {s['health_ms_max']} ms; "
                     f"{failed} of {probes} failed")
    if s.get("probe_own_wait_ms_p99") is not None:
        io = s.get("plovex-io_threads")
        fig["waits"] = f"probe {s['probe_own_wait_ms_p99']} ms (p99)" + (
            f", I/O threads {io['wait_ms_per_run']} ms (mean per run)" if io else "")
    fig["rss"] = f"max {s['rss_kib_max'] / 1024:.0f} MiB (median {s['rss_kib_median'] / 1024:.0f} MiB)"
    fig["sigterm"] = ("still running after 10 s" if s["sigterm_exit_s"] is None
                      else f"{s['sigterm_exit_s'] * 1000:.0f} ms")
    fig["idle_after"] = ("still busy after 5 s" if s["cpu_idle_after_leaving_s"] is None
                         else f"{s['cpu_idle_after_leaving_s']:.1f} s")
    fig["stress_passed"] = "yes" if ok else "no"
    return fig


def machine():
    """One line for the figures' method: date, cores, kernel, SQLite."""
    sqlite = subprocess.run(["sqlite3", "--version"], capture_output=True, text=True).stdout.split()
    return (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: {os.cpu_count()} cores, "
            f"Linux {os.uname().release}"
            + (f", SQLite {sqlite[0]}" if sqlite else "")
            + "; the load generators (Python, wrk) on the same machine.")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", required=True, help="folder for the database (kept between runs)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--stress-seconds", type=float, help="seconds of full stress load (default 60)")
    ap.add_argument("servers", nargs="+", help="LABEL=PATH of a plovex-server")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # Absolute: the server opens only absolute paths.
    db = os.path.abspath(os.path.join(args.work, f"stress-{args.rows}.db"))
    if not os.path.exists(db):
        server_stress.make_database(db + ".part", args.rows)
        os.rename(db + ".part", db)
    figures = []
    for item in args.servers:
        label, _, binary = item.partition("=")
        figures.append(measure(label, binary, db, args.rows, args.work, args.stress_seconds))

    rows = [
        ("kept-alive round trip (1 connection, page of 100)", "round_trip", "< 2 ms"),
        *[(f"rows pages/s, {c} kept-alive client{'s' if c > 1 else ''}", f"pages_{c}",
           "≥ 8,000/s (4x the old ~2,000/s)" if c == 64 else "") for c in CLIENTS],
        ("health under the stress load", "health", "p99 < 20 ms, none failed"),
        ("of which waiting for a CPU under the stress load", "waits", ""),
        ("RSS under the stress load", "rss", ""),
        ("end after SIGTERM under load", "sigterm", "< 1 s"),
        ("CPU idle after abandoned work", "idle_after", ""),
        ("stress checks passed", "stress_passed", ""),
        ("load average (1 min): before pages, before stress, after", "load", ""),
    ]
    print(f"\n{machine()}\n")
    print("| figure | goal | " + " | ".join(f["label"] for f in figures) + " |")
    print("|---|---|" + "---|" * len(figures))
    for title, key, goal in rows:
        print(f"| {title} | {goal} | " + " | ".join(str(f.get(key, "n/a")) for f in figures) + " |")


if __name__ == "__main__":
    main()
