#!/usr/bin/env python3
"""Load and fault harness for plovex-server.

Starts a real `plovex-server serve --data TMP` with a 1,000,000-row database and an endless view,
then at once drives slow clients that trickle their request head a byte at a time, idle kept-alive
connections, clients paging rows, endless console queries and rows of the endless view abandoned
mid-way, exports read slowly and abandoned, and (as root, with setpriv) another user trying the
API. Meanwhile a separate process probes /api/health on fresh connections, as the app does, and
records each answer's latency. Then:

  1. the paging, endless and export clients leave at once, mid-request; the server's CPU use must
     fall idle (abandoned work is interrupted), within a bound;
  2. they come back, the health probes end, and with all the load running the server gets
     SIGTERM: it must end within 1 s, with status 0, and server.ason removed.

What is asserted is what the app depends on: every health probe answered 200 within the 1.0 s the
app allows, the other user never got an answer, abandoned work stopped, and the prompt clean exit.
Latency percentiles, pages/s and memory are printed (and written as JSON with --report) as
figures, never asserted.

Usage: server_stress.py --server PATH [--long] [--seconds N] [--report FILE]
The short form (default) takes about 25 s; --long runs the full-size load for a minute.
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from waiting import rss_kib, signal_death  # noqa: E402

# A server built with a sanitizer runs several times slower; its tree's suite sets this factor,
# which stretches the time bounds below (what they check stays).
TIME_SCALE = float(os.environ.get("PLOVEX_TEST_TIME_SCALE") or 1)
APP_HEALTH_TIMEOUT = 1.0 * TIME_SCALE  # the app takes a server for dead when health does not answer in this
SIGTERM_BOUND = 1.0 * TIME_SCALE
IDLE_CPU_BOUND = 5.0 * TIME_SCALE  # seconds for abandoned work to stop
IDLE_CPU_SHARE = 0.25  # of one core, over a one-second window

PROFILES = {
    # name: seconds of full load, slow, idle, pagers, endless, exports
    "short": dict(seconds=10, slow=200, idle=100, pagers=32, endless=16, exports=16),
    "long": dict(seconds=60, slow=500, idle=200, pagers=200, endless=64, exports=32),
}

ENDLESS_SQL = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r"


def log(*args):
    print("stress:", *args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The database and the server


def make_database(path, rows):
    con = sqlite3.connect(path)
    con.executescript(
        f"""
        PRAGMA journal_mode = WAL;
        CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER, note TEXT);
        INSERT INTO items
          WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
          SELECT i, 'item ' || i, (i * 7919 % 100000) / 100.0, i % 1000,
                 CASE WHEN i % 10 = 0 THEN NULL ELSE 'note for ' || i END FROM n;
        CREATE INDEX items_qty ON items (qty);
        CREATE VIEW endless AS
          WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r;
        """
    )
    con.commit()
    con.close()


class Server:
    """A plovex-server serving a temporary data folder; its address read from its first line."""

    def __init__(self, binary, data_dir):
        self.data_dir = data_dir
        self.ason = os.path.join(data_dir, "server.ason")
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [binary, "serve", "--data", data_dir],
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
        )
        line = self.proc.stdout.readline().strip()  # bounded: the server exits or announces
        if not line.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise SystemExit(f"stress: the server did not announce an address (got {line!r})")
        self.address = line
        self.port = int(line.rsplit(":", 1)[1])
        self.host = f"127.0.0.1:{self.port}"

    def output(self, lines=20):
        self.log.seek(0)
        return self.log.read().splitlines()[-lines:]

    def crash(self):
        """What the server died of, when it ended by a signal this harness did not send: its
        SIGTERM is handled, and its SIGKILL comes only after this is asked."""
        death = signal_death(self.proc.poll())
        return f"the server died of {death}" if death else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def request(port, method, path, body=b"", headers=None, timeout=10.0):
    """One request on its own connection: (status, body bytes)."""
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    if method == "POST":
        head.append(f"Content-Length: {len(body)}")
    for k, v in (headers or {}).items():
        head.append(f"{k}: {v}")
    data = ("\r\n".join(head) + "\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    raw = b"".join(chunks)
    head_end = raw.find(b"\r\n\r\n")
    status = int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.") else 0
    return status, raw[head_end + 4:] if head_end >= 0 else b""


def open_database(port, path):
    body = ("{ path: '" + path.replace("\\", "\\\\").replace("'", "\\'") + "' }").encode()
    status, reply = request(
        port, "POST", "/api/connections/open-file", body, {"Content-Type": "text/plain; charset=utf-8"}
    )
    if status != 200:
        raise SystemExit(f"stress: open-file answered {status}: {reply!r}")
    text = reply.decode()
    start = text.index("'") + 1
    return text[start:text.index("'", start)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_schedstat(pid, name):
    """Summed /proc schedstat of the server's threads called `name`: [ns on a CPU, ns waiting on a
    run queue, times run]; None when it has no such threads."""
    total = None
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total = [a + int(b) for a, b in zip(total or [0, 0, 0], f.read().split())]
        except OSError:
            pass  # the thread ended
    return total


def run_queue_wait(before, after):
    """Mean ms a thread waited on a run queue before each run, and its CPU ms, between two
    thread_schedstat samples; None without such threads."""
    if before is None or after is None:
        return None
    ran, waited, slices = (b - a for a, b in zip(before, after))
    return dict(cpu_ms=round(ran / 1e6), wait_ms_per_run=round(waited / 1e6 / max(1, slices), 3))


# ---------------------------------------------------------------------------------------------
# Health probes: a process of their own, so the load's work does not delay the measurement.


def own_run_queue_wait():
    """Seconds this thread has waited on a run queue, ready to run (0 where not reported)."""
    try:
        with open("/proc/thread-self/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except OSError:
        return 0.0


def probe_health(port, interval, stop_file):
    """Probes until stop_file exists; prints one JSON line: [start, latency s] and [start, failure]
    pairs (start on the monotonic clock, which the processes share)."""
    latencies, failures, own_waits = [], [], []
    req = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    while not os.path.exists(stop_file):
        waited = own_run_queue_wait()
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=APP_HEALTH_TIMEOUT) as s:
                s.settimeout(max(0.001, APP_HEALTH_TIMEOUT - (time.monotonic() - start)))
                s.sendall(req)
                raw = b""
                while b"\r\n\r\n" not in raw:
                    b = s.recv(4096)
                    if not b:
                        break
                    raw += b
            elapsed = time.monotonic() - start
            if raw.startswith(b"HTTP/1.1 200"):
                latencies.append([start, elapsed])
                own_waits.append(own_run_queue_wait() - waited)
            else:
                failures.append([start, f"answer {raw[:40]!r} after {elapsed:.3f}s"])
        except OSError as e:
            failures.append([start, f"{type(e).__name__} after {time.monotonic() - start:.3f}s"])
        rest = interval - (time.monotonic() - start)
        if rest > 0:
            time.sleep(rest)
    print(json.dumps({"latencies": latencies, "failures": failures, "own_waits": own_waits}), flush=True)


# ---------------------------------------------------------------------------------------------
# The load: asyncio clients in a process of their own, controlled by lines on stdin.


async def read_response(reader):
    """Reads one HTTP/1.1 response: (status, headers dict, body bytes)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        parts = []
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            parts.append(await reader.readexactly(size + 2))
            if size == 0:
                break
        body = b"".join(p[:-2] for p in parts)
    else:
        body = await reader.read()
    return status, headers, body


class Load:
    def __init__(self, port, conn_id, counts):
        self.port = port
        self.host = f"127.0.0.1:{port}"
        self.conn_id = conn_id
        self.counts = counts
        self.stats = dict(
            slow_closed=0, idle_closed=0, pages=0, page_errors=0, endless_started=0,
            exports_started=0, export_bytes=0, connect_errors=0, statuses={},
        )
        self.work_tasks = []
        self.steady_tasks = []

    def note_status(self, status):
        key = str(status)
        self.stats["statuses"][key] = self.stats["statuses"].get(key, 0) + 1

    async def connect(self, rcvbuf=None):
        while True:
            try:
                if rcvbuf:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                    sock.setblocking(False)
                    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", self.port))
                    return await asyncio.open_connection(sock=sock, limit=1 << 22)
                return await asyncio.open_connection("127.0.0.1", self.port, limit=1 << 22)
            except OSError as e:
                self.stats["connect_errors"] += 1
                self.stats["last_connect_error"] = repr(e)
                await asyncio.sleep(0.2)

    @staticmethod
    def close(writer):
        # An abortive close: the client vanishes mid-request, as a closed tab does.
        try:
            sock = writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            writer.transport.abort()
        except OSError:
            pass

    async def slow_client(self, gap):
        """Sends a request head one byte per `gap` seconds; reconnects when the server hangs up."""
        req = f"GET /api/health HTTP/1.1\r\nHost: {self.host}\r\nUser-Agent: slow\r\n\r\n".encode()
        while True:
            reader, writer = await self.connect()
            try:
                i = 0
                while True:
                    writer.write(req[i % len(req):i % len(req) + 1])
                    await writer.drain()
                    i += 1
                    try:
                        if await asyncio.wait_for(reader.read(4096), gap) == b"":
                            break
                    except asyncio.TimeoutError:
                        pass
            except OSError:
                pass
            self.stats["slow_closed"] += 1
            self.close(writer)

    async def idle_client(self):
        """One kept-alive request, then silence; reconnects when the server closes it."""
        req = f"GET /api/health HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode()
        while True:
            reader, writer = await self.connect()
            try:
                writer.write(req)
                status, _, _ = await read_response(reader)
                self.note_status(status)
                await reader.read()  # until the server closes it
            except (OSError, asyncio.IncompleteReadError, ValueError):
                pass
            self.stats["idle_closed"] += 1
            self.close(writer)
            await asyncio.sleep(0.5)

    async def pager(self, index):
        """Pages through items on one kept-alive connection, following `next`."""
        sorts = ["", "&sort=qty", "&sort=name&dir=desc"]
        sort = sorts[index % len(sorts)]
        while True:
            reader, writer = await self.connect()
            cursor = None
            try:
                while True:
                    path = f"/api/connections/{self.conn_id}/rows?object=items&limit=100{sort}"
                    if cursor:
                        path += "&after=" + cursor
                    writer.write(f"GET {path} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
                    status, headers, body = await read_response(reader)
                    self.note_status(status)
                    if status != 200:
                        self.stats["page_errors"] += 1
                        cursor = None
                        if headers.get("connection", "").lower() == "close":
                            break
                        continue
                    self.stats["pages"] += 1
                    cursor = json.loads(body).get("next")
            except (OSError, asyncio.IncompleteReadError, ValueError):
                self.stats["page_errors"] += 1
            self.close(writer)

    async def endless(self, index):
        """Starts work that never ends on its own, and leaves it after a while."""
        while True:
            reader, writer = await self.connect()
            kind = index % 3
            if kind == 0:
                body = json.dumps({"sql": ENDLESS_SQL, "timeoutMs": 3600000}).encode()
                writer.write(
                    (f"POST /api/connections/{self.conn_id}/query HTTP/1.1\r\nHost: {self.host}\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
                    + body
                )
            else:
                query = "filter=i~lt~0" if kind == 1 else "count=1"
                writer.write(
                    (f"GET /api/connections/{self.conn_id}/rows?object=endless&{query} HTTP/1.1\r\n"
                     f"Host: {self.host}\r\n\r\n").encode()
                )
            self.stats["endless_started"] += 1
            try:
                await asyncio.wait_for(reader.read(1), 1.0 + (index % 5) * 0.2)
            except (asyncio.TimeoutError, OSError):
                pass
            self.close(writer)

    async def exporter(self, index):
        """Reads an export 16 KiB at a time, slowly, and leaves it part-way."""
        fmt = "csv" if index % 2 == 0 else "json"
        while True:
            reader, writer = await self.connect(rcvbuf=16384)
            writer.write(
                (f"GET /api/connections/{self.conn_id}/export?object=items&format={fmt} HTTP/1.1\r\n"
                 f"Host: {self.host}\r\n\r\n").encode()
            )
            self.stats["exports_started"] += 1
            try:
                for _ in range(40 + index % 20):
                    chunk = await reader.read(16384)
                    if not chunk:
                        break
                    self.stats["export_bytes"] += len(chunk)
                    await asyncio.sleep(0.05)
            except OSError:
                pass
            self.close(writer)

    def start_work(self):
        c = self.counts
        self.work_tasks = (
            [asyncio.create_task(self.pager(i)) for i in range(c["pagers"])]
            + [asyncio.create_task(self.endless(i)) for i in range(c["endless"])]
            + [asyncio.create_task(self.exporter(i)) for i in range(c["exports"])]
        )

    async def stop_work(self):
        for t in self.work_tasks:
            t.cancel()
        await asyncio.gather(*self.work_tasks, return_exceptions=True)
        # Cancelled tasks leave their streams open; abort every socket still open toward us.
        self.work_tasks = []

    def start_steady(self, slow_gap):
        c = self.counts
        self.steady_tasks = [asyncio.create_task(self.slow_client(slow_gap)) for _ in range(c["slow"])] + [
            asyncio.create_task(self.idle_client()) for _ in range(c["idle"])
        ]


async def run_load(port, conn_id, counts, slow_gap):
    load = Load(port, conn_id, counts)
    load.start_steady(slow_gap)
    load.start_work()
    loop = asyncio.get_running_loop()
    print("ready", flush=True)
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if line == "leave":
            await load.stop_work()
        elif line == "return":
            load.start_work()
        elif line in ("stop", ""):
            break
        print("ok", flush=True)
    print(json.dumps(load.stats), flush=True)
    os._exit(0)  # the open sockets and tasks go with the process


# ---------------------------------------------------------------------------------------------
# Another user: a client run as nobody must get no answer at all.

OTHER_USER_CLIENT = r"""
import socket, sys
port = int(sys.argv[1])
answers = []
for method, path, body in (("GET", "/api/connections", b""), ("GET", "/api/health", b""),
                           ("POST", "/api/connections/%s/query" % sys.argv[2], b'{"sql":"select 1"}')):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (method, path, port)
            if method == "POST":
                head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
            s.sendall(head.encode() + b"\r\n" + body)
            raw = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                raw += b
        answers.append(raw[:12].decode("latin-1"))
    except OSError as e:
        answers.append("")
print("|".join(answers))
"""


def other_user_attempts(port, conn_id, until, results):
    setpriv = shutil.which("setpriv")
    # The system's interpreter: one under root's home may not be reachable for nobody.
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    while time.monotonic() < until:
        out = subprocess.run(
            [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
             python, "-c", OTHER_USER_CLIENT, str(port), conn_id],
            capture_output=True, text=True, timeout=30, cwd="/",
        )
        results.append(out.stdout.strip() if out.returncode == 0 else None)
        if out.returncode != 0:
            log(f"the other-user client failed: {out.stderr[-300:]}")
        time.sleep(1.0)


# ---------------------------------------------------------------------------------------------


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def wait_cpu_idle(pid, bound):
    """Seconds until the server used less than IDLE_CPU_SHARE of a core over one second; None
    when it never did within `bound`."""
    start = time.monotonic()
    while time.monotonic() - start < bound:
        before, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(1.0)
        share = (cpu_seconds(pid) - before) / (time.monotonic() - t0)
        if share < IDLE_CPU_SHARE:
            return time.monotonic() - start
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", help="the plovex-server binary (required)")
    ap.add_argument("--long", action="store_true", help="the full-size load, for a minute")
    ap.add_argument("--seconds", type=float, help="seconds of full load before the checks")
    ap.add_argument("--clients", default="",
                    help="override client counts, e.g. slow=0,pagers=8 (slow idle pagers endless exports)")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--report", help="write the figures as JSON to this file")
    ap.add_argument("--work", help="folder for the database (kept; default a temporary one)")
    ap.add_argument("--load", nargs=3, help=argparse.SUPPRESS)  # internal: PORT ID COUNTS_JSON
    ap.add_argument("--probe", nargs=3, help=argparse.SUPPRESS)  # internal: PORT INTERVAL STOPFILE
    args = ap.parse_args()

    # Room for a thousand sockets on each side (the server inherits the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))

    if args.load:
        counts = json.loads(args.load[2])
        asyncio.run(run_load(int(args.load[0]), args.load[1], counts, counts["slow_gap"]))
        return 0
    if args.probe:
        probe_health(int(args.probe[0]), float(args.probe[1]), args.probe[2])
        return 0

    if not args.server:
        ap.error("--server is required")
    profile = dict(PROFILES["long" if args.long else "short"])
    if args.seconds:
        profile["seconds"] = args.seconds
    profile["slow_gap"] = 2.0 if args.long else 1.0
    for item in filter(None, args.clients.split(",")):
        name, _, value = item.partition("=")
        if name not in ("slow", "idle", "pagers", "endless", "exports"):
            ap.error(f"unknown client kind {name}")
        profile[name] = int(value)

    tmp = tempfile.mkdtemp(prefix="plovex-stress-")
    work = args.work or tmp
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, f"stress-{args.rows}.db")
    if not os.path.exists(db):
        log(f"making {args.rows} rows in {db}")
        make_database(db + ".part", args.rows)
        os.rename(db + ".part", db)
    data = os.path.join(tmp, "data")
    server = Server(args.server, data)
    problems = []
    figures = {"profile": profile}
    load = prober = None
    try:
        conn_id = open_database(server.port, db)
        log(f"server {server.address}, pid {server.proc.pid}; load {profile}")
        stop_file = os.path.join(tmp, "probe.stop")
        me = os.path.abspath(__file__)
        prober = subprocess.Popen([sys.executable, me, "--probe", str(server.port), "0.1", stop_file],
                                  stdout=subprocess.PIPE, text=True)
        load = subprocess.Popen([sys.executable, me, "--load", str(server.port), conn_id, json.dumps(profile)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def tell(command):
            load.stdin.write(command + "\n")
            load.stdin.flush()
            return load.stdout.readline().strip()

        if load.stdout.readline().strip() != "ready":
            raise SystemExit("stress: the load did not start")

        other_results = []
        other = None
        if os.geteuid() == 0 and shutil.which("setpriv"):
            other = threading.Thread(target=other_user_attempts,
                                     args=(server.port, conn_id, time.monotonic() + profile["seconds"], other_results))
            other.start()
        else:
            log("not root or no setpriv: the other-user check is skipped")

        rss = []
        threads = ("plovex-io", "plovex-work")
        sched = {t: thread_schedstat(server.proc.pid, t) for t in threads}
        end = time.monotonic() + profile["seconds"]
        while time.monotonic() < end:
            rss.append(rss_kib(server.proc.pid))
            time.sleep(0.5)
        for t in threads:
            figures[f"{t}_threads"] = run_queue_wait(sched[t], thread_schedstat(server.proc.pid, t))
        figures["rss_kib_max"] = max(rss)
        figures["rss_kib_median"] = percentile(rss, 0.5)

        # 1. The work clients vanish mid-request; their work must stop.
        tell("leave")
        idle_after = wait_cpu_idle(server.proc.pid, IDLE_CPU_BOUND)
        figures["cpu_idle_after_leaving_s"] = idle_after
        if idle_after is None:
            problems.append(f"the server still burns CPU {IDLE_CPU_BOUND:.0f} s after its clients left")

        # 2. Everything back, then SIGTERM.
        tell("return")
        time.sleep(2.0)  # let the returning clients get their work going before the signal
        if other:
            other.join()
        # Probing ends before the signal, so that every probe counts: one in flight when the server
        # stops is cut off by design (reset, or closed unanswered), and would be taken for a fault.
        open(stop_file, "w").close()
        probes = json.loads(prober.stdout.readline())  # after its last probe, within its timeout
        sent = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            status = server.proc.wait(timeout=10)
            took = time.monotonic() - sent
        except subprocess.TimeoutExpired:
            status, took = None, None
        figures["sigterm_exit_s"] = took
        if took is None:
            problems.append("the server was still running 10 s after SIGTERM")
        elif took > SIGTERM_BOUND:
            problems.append(f"the server took {took:.2f} s to end after SIGTERM")
        if status not in (0, None) and not server.crash():
            problems.append(f"the server ended with status {status} after SIGTERM")
        if os.path.exists(server.ason):
            problems.append("server.ason is still there after the server ended")

        stats = json.loads(tell("stop") or "{}")
        lat = [x for _, x in probes["latencies"]]
        fails = [f for _, f in probes["failures"]]
        figures.update(
            health_probes=len(lat) + len(fails),
            health_failed=len(fails),
            health_ms_p50=round(percentile(lat, 0.5) * 1000, 2) if lat else None,
            health_ms_p99=round(percentile(lat, 0.99) * 1000, 2) if lat else None,
            health_ms_max=round(max(lat) * 1000, 2) if lat else None,
            # Of each answer's time, what the probe itself spent waiting for a CPU: the share of
            # the figure that is the machine's load, not the server.
            probe_own_wait_ms_p99=(round(percentile(probes["own_waits"], 0.99) * 1000, 2)
                                   if probes["own_waits"] else None),
            load=stats,
            other_user=other_results,
        )
        if fails:
            problems.append(f"{len(fails)} of {len(lat) + len(fails)} health probes failed: {fails[:5]}")
        slow_lat = [x for x in lat if x > APP_HEALTH_TIMEOUT]
        if slow_lat:
            problems.append(f"{len(slow_lat)} health answers took over {APP_HEALTH_TIMEOUT} s")
        if other and (not other_results or None in other_results):
            problems.append("the client run as another user did not run")
        # Refused: the connection closed unanswered (or, at most, a 403).
        answered = [r for r in other_results
                    if r is not None and any(a and not a.startswith("HTTP/1.1 403") for a in r.split("|"))]
        if answered:
            problems.append(f"another user got answers: {answered[:3]}")
    except BaseException:
        # An error that ends the run early still says whether the server crashed.
        if server.crash():
            log("FAIL:", server.crash())
        raise
    finally:
        for p in (load, prober):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if server.crash():
            problems.append(server.crash())
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(json.dumps(figures, indent=1))
    if args.report:
        with open(args.report, "w") as f:
            json.dump(figures, f, indent=1)
    for p in problems:
        log("FAIL:", p)
    if problems:
        log("the server's last output:\n  " + "\n  ".join(server.output()))
    log("passed" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
