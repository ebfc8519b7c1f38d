#!/usr/bin/env python3
"""The app's own start, footprint, idle cost, quit and restart, side by side in one run with
Debian's Chromium showing the same page as an app window (`chromium --app=URL`).

Usage: bench/app_bench.py [--build DIR] [--rounds N] [--idle-seconds S] [--idle-rounds N]
                          [--no-chromium] [--json FILE]

It installs what it needs through scripts/setup-deps.sh (Chromium, Xvfb, xdotool) when it may,
builds the app, the companion and two helpers in an optimised tree (default build-bench), starts
its own X server and D-Bus session, and prints a table. bench/README.md gives the method.

Requests are seen on the wire: a raw packet socket on the loopback interface (root only; without
it the request timings are skipped) timestamps every HTTP request line, so nothing is added to the
programs measured. What is on screen is sampled by plovex_screen_probe.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import waiting  # noqa: E402
from waiting import WaitTimeout, alive  # noqa: E402
SCREEN = (1400, 1000)
STATUS_BACKGROUND = (247, 247, 248)  # the app's status pages


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def wait_for(condition, bound, what, step=0.002):
    """The tests' wait_for, polled finely by default: its moments are timings."""
    return waiting.wait_for(condition, bound, what, step)


# ---------------------------------------------------------------- what the machine needs

def ensure_tools(want_chromium):
    needed = ["xvfb-run", "dbus-run-session", "xdotool", "sqlite3"]
    if want_chromium:
        needed.append("chromium")
    missing = [t for t in needed if shutil.which(t) is None]
    if missing:
        if os.geteuid() == 0 or shutil.which("sudo"):
            log(f"installing what is missing ({', '.join(missing)}) with scripts/setup-deps.sh")
            subprocess.run([os.path.join(ROOT, "scripts", "setup-deps.sh"), "--test"], check=False)
        missing = [t for t in needed if shutil.which(t) is None]
    hard = [t for t in missing if t != "chromium"]
    if hard:
        sys.exit(f"app_bench: cannot run without {', '.join(hard)}")
    return "chromium" not in missing and want_chromium


def build(tree):
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPLOVEX_SANITIZE=", "-DPLOVEX_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    jobs = str(min(6, os.cpu_count() or 2))
    subprocess.run(["cmake", "--build", tree, "-j", jobs, "--target", "Plovex", "plovex-server",
                    "plovex_screen_probe", "plovex_bare_webview"], check=True,
                   stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- requests on the wire

class Wire:
    """HTTP request lines seen on the loopback interface, with CLOCK_MONOTONIC times."""

    SO_TIMESTAMPNS = 35
    SO_ATTACH_FILTER = 26

    # Classic BPF: IPv4 TCP segments whose payload begins "GET " or "POST", cut to 1 KiB, so
    # the kernel drops the rest of the loopback traffic (other programs' bulk transfers)
    # before it reaches this socket.
    PROGRAM = [
        (0x28, 0, 0, 12),             # ldh [12]: ethertype
        (0x15, 0, 11, 0x0800),        # IPv4, else drop
        (0x30, 0, 0, 23),             # ldb [23]: protocol
        (0x15, 0, 9, 6),              # TCP, else drop
        (0xB1, 0, 0, 14),             # ldxb 4*([14]&0xf): IP header length
        (0x50, 0, 0, 26),             # ldb [x+26]: TCP data offset
        (0x54, 0, 0, 0xF0),           # and #0xf0
        (0x74, 0, 0, 2),              # rsh #2: TCP header length
        (0x0C, 0, 0, 0),              # add x
        (0x07, 0, 0, 0),              # tax
        (0x40, 0, 0, 14),             # ld [x+14]: the payload's first four bytes
        (0x15, 2, 0, 0x47455420),     # "GET "
        (0x15, 1, 0, 0x504F5354),     # "POST"
        (0x06, 0, 0, 0),              # drop
        (0x06, 0, 0, 1024),           # accept 1 KiB
    ]

    def _filter(self):
        code = b"".join(struct.pack("HBBI", *op) for op in self.PROGRAM)
        self._code = ctypes.create_string_buffer(code, len(code))
        return struct.pack("HL", len(self.PROGRAM), ctypes.addressof(self._code))

    def __init__(self):
        self.requests = []  # (t, destination port, method, target)
        self.lock = threading.Lock()
        try:
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            self.sock.setsockopt(socket.SOL_SOCKET, self.SO_ATTACH_FILTER, self._filter())
            self.sock.bind(("lo", 0))
            self.sock.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
            self.sock.settimeout(0.2)
        except (PermissionError, OSError) as err:
            log(f"app_bench: no packet capture ({err}); request timings are skipped")
            self.sock = None
            return
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def available(self):
        return self.sock is not None

    def _run(self):
        while self.running:
            try:
                data, ancillary, _, address = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            # Each loopback packet shows twice (sent and received): keep the received copy.
            if address[2] != socket.PACKET_HOST:
                continue
            stamp = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                    seconds, nanos = struct.unpack("qq", value[:16])
                    stamp = seconds + nanos / 1e9
            t = (stamp - (time.time() - time.monotonic())) if stamp else time.monotonic()
            parsed = self._request_line(data)
            if parsed:
                with self.lock:
                    self.requests.append((t,) + parsed)

    @staticmethod
    def _request_line(frame):
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            return None
        ip = frame[14:]
        if ip[9] != 6:  # TCP
            return None
        ihl = (ip[0] & 0x0F) * 4
        tcp = ip[ihl:]
        if len(tcp) < 20:
            return None
        dport = struct.unpack("!H", tcp[2:4])[0]
        payload = tcp[(tcp[12] >> 4) * 4:]
        match = re.match(rb"(GET|POST|HEAD|DELETE|PUT) (\S+) HTTP/1\.[01]\r\n", payload)
        if not match:
            return None
        return dport, match.group(1).decode(), match.group(2).decode("latin-1")

    def first(self, port, target, since, method="GET"):
        with self.lock:
            for t, p, m, path in self.requests:
                if t >= since and (port is None or p == port) and m == method and path == target:
                    return t
        return None

    def stop(self):
        if self.sock is not None:
            self.running = False
            self.thread.join()
            self.sock.close()


# ---------------------------------------------------------------- processes

def proc_children():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    return children


def tree(root_pid):
    children = proc_children()
    result, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        result.append(pid)
        todo.extend(children.get(pid, []))
    return result


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid, fields=("Pss:",)):
    """The sum of the named fields of /proc/PID/smaps_rollup, in KiB."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(fields):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def pss_kib(pid):
    return memory_kib(pid)


def uss_kib(pid):
    return memory_kib(pid, ("Private_Clean:", "Private_Dirty:"))


def task_counters(pids):
    """CPU ns and context switches per thread of the given processes."""
    counters = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    cpu = int(f.read().split()[0])
                switches = 0
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt")):
                            switches += int(line.split()[1])
            except (OSError, ValueError, IndexError):
                continue
            counters[(pid, int(tid))] = (cpu, switches)
    return counters


def idle_cost(root_pid, seconds, ui_pid):
    """CPU ms/s and wake-ups/s of the tree and of the UI process over a window."""
    pids = tree(root_pid)
    before = task_counters(pids)
    time.sleep(seconds)
    after = task_counters(tree(root_pid))
    totals = {"tree": [0, 0], "ui": [0, 0]}
    for key, (cpu, switches) in after.items():
        cpu0, switches0 = before.get(key, (0, 0))
        for name in ("tree", "ui") if key[0] == ui_pid else ("tree",):
            totals[name][0] += cpu - cpu0
            totals[name][1] += switches - switches0
    return {name: (ns / 1e6 / seconds, sw / seconds) for name, (ns, sw) in totals.items()}


def footprint(root_pid, extra=()):
    pids = tree(root_pid) + [p for p in extra if alive(p)]
    parts = {}
    for pid in pids:
        parts.setdefault(comm(pid), 0)
        parts[comm(pid)] += pss_kib(pid)
    uss = sum(uss_kib(pid) for pid in pids)
    return sum(parts.values()) / 1024, pss_kib(root_pid) / 1024, \
        {k: round(v / 1024, 1) for k, v in sorted(parts.items(), key=lambda kv: -kv[1])}, \
        uss / 1024, uss_kib(root_pid) / 1024


def end_tree(root_pid, process):
    pids = tree(root_pid)
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            pass
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if process.poll() is None:
        process.kill()
        process.wait()


def xdotool(*args, check=False):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True,
                          check=check).stdout


def window_of(pid_set):
    for wid in xdotool("search", "--onlyvisible", "--name", ".*").split():
        out = xdotool("getwindowpid", wid).strip()
        if out.isdigit() and int(out) in pid_set:
            geometry = dict(kv.split("=", 1) for kv in
                            xdotool("getwindowgeometry", "--shell", wid).split() if "=" in kv)
            if int(geometry.get("WIDTH", 0)) > 600:
                return wid, geometry
    return None


def keys(wid, *combo):
    xdotool("windowfocus", "--sync", wid)
    xdotool("key", "--clearmodifiers", *combo)


# ---------------------------------------------------------------- what the screen showed

class Screen:
    def __init__(self, probe, seconds):
        self.file = tempfile.NamedTemporaryFile(prefix="plovex-probe-", delete=False)
        self.file.close()
        self.process = subprocess.Popen([probe, self.file.name, str(seconds)],
                                        stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()  # "ready"

    def frames(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        with open(self.file.name, "rb") as f:
            header = f.readline().split()
            cols, rows = int(header[1]), int(header[2])
            size = cols * rows * 3
            frames = []
            while True:
                stamp = f.read(8)
                if len(stamp) < 8:
                    break
                pixels = f.read(size)
                if len(pixels) < size:
                    break
                frames.append((struct.unpack("d", stamp)[0], pixels))
        os.unlink(self.file.name)
        return frames


def similarity(a, b):
    same = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] == b[i:i + 3])
    return same / (len(a) // 3)


def colour_share(pixels, colour):
    target = bytes(colour)
    return sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == target) / (len(pixels) // 3)


def first_status_frame(frames, since):
    for t, pixels in frames:
        if t >= since and colour_share(pixels, STATUS_BACKGROUND) > 0.4:
            return t
    return None


def settled_at(frames, since, until, share=0.995):
    """The first moment the screen looked (to `share` of its samples) as it did at `until`."""
    window = [(t, p) for t, p in frames if since <= t <= until]
    if not window:
        return None
    reference = window[-1][1]
    for t, pixels in window:
        if similarity(pixels, reference) >= share:
            return t
    return None


# ---------------------------------------------------------------- the runs

class Bench:
    def __init__(self, args, tree_dir):
        self.args = args
        self.tree = tree_dir
        self.package = os.path.join(tree_dir, "Plovex.app")
        self.plovex = os.path.join(self.package, "Contents", "MacOS", "Plovex")
        self.server_binary = os.path.join(self.package, "Contents", "MacOS", "plovex-server")
        self.probe = os.path.join(tree_dir, "bench", "plovex_screen_probe")
        self.bare = os.path.join(tree_dir, "bench", "plovex_bare_webview")
        self.work = tempfile.mkdtemp(prefix="plovex-app-bench-")
        self.data = os.path.join(self.work, "data")
        self.db = os.path.join(self.work, "bench.db")
        self.wire = Wire()
        self.results = {}
        self.server = None

    # A database the connection page shows: one table of 1,000,000 rows.
    def prepare(self):
        log("making a 1,000,000-row database")
        subprocess.run(["sqlite3", self.db], check=True, input="""
            CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER, note TEXT);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
            INSERT INTO items SELECT i, 'item ' || i, i * 0.25, i % 1000,
                   CASE WHEN i % 10 = 0 THEN NULL ELSE 'note ' || i END FROM n;
            CREATE INDEX items_qty ON items(qty);""", text=True)
        self.start_server()
        body = "{ path: '" + self.db.replace("\\", "\\\\").replace("'", "\\'") + "' }"
        request = urllib.request.Request(self.origin + "/api/connections/open-file",
                                         data=body.encode(), method="POST",
                                         headers={"Content-Type": "text/plain; charset=utf-8"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            self.connection = re.search(r"id: '([^']+)'", reply.read().decode()).group(1)
        self.stop_server()

    def start_server(self):
        self.server = subprocess.Popen([self.server_binary, "serve", "--data", self.data],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        line = self.server.stdout.readline()
        self.origin = re.search(r"http://127\.0\.0\.1:\d+", line).group(0)
        self.port = int(self.origin.rsplit(":", 1)[1])

    def stop_server(self):
        if self.server is not None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(10)
            self.server = None

    def fresh_env(self, name):
        home = tempfile.mkdtemp(prefix=f"{name}-", dir=self.work)
        env = dict(os.environ)
        env.update({"HOME": home,
                    "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                    "SHELL": os.environ.get("BENCH_SHELL", "/bin/bash")})
        return env

    def ason_port(self):
        try:
            with open(os.path.join(self.data, "server.ason")) as f:
                match = re.search(r"http://127\.0\.0\.1:(\d+)", f.read())
                return int(match.group(1)) if match else None
        except OSError:
            return None

    def record(self, key, value):
        self.results.setdefault(key, []).append(value)

    def run_app(self, kind, round_index):
        """kind: plovex-started, plovex-adopted, chromium, bare."""
        settle = self.args.settle
        adopted = kind in ("plovex-adopted", "chromium")
        if adopted:
            self.start_server()
        screen = Screen(self.probe, settle + 5)
        env = self.fresh_env(kind)
        if kind.startswith("plovex"):
            command = [self.plovex, "--data", self.data]
        elif kind == "chromium":
            command = ["chromium", f"--user-data-dir={env['HOME']}/chromium",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--no-first-run", "--disable-quic",
                       "--window-size=1320,860", f"--app={self.origin}/"]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")
        else:
            command = [self.bare]
        t0 = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        server_pid = None
        try:
            port = self.port if adopted else None
            if kind != "bare":
                if port is None:
                    port = wait_for(self.ason_port, 30, "server.ason", step=0.01)
                if self.wire.available:
                    t_get = wait_for(lambda: self.wire.first(port, "/", t0), 30, "GET /")
                    self.record(f"{kind} exec→GET /", (t_get - t0) * 1000)
                if not adopted:
                    with open(os.path.join(self.data, "server.ason")) as f:
                        server_pid = int(re.search(r"pid: (\d+)", f.read()).group(1))
            wait_for(lambda: time.monotonic() >= t0 + settle, settle + 1, "settle", step=0.05)
            total, ui, parts, uss_total, uss_ui = footprint(process.pid)
            self.record(f"{kind} PSS tree", total)
            self.record(f"{kind} PSS UI", ui)
            self.record(f"{kind} USS tree", uss_total)
            self.record(f"{kind} USS UI", uss_ui)
            self.results.setdefault(f"{kind} PSS parts", []).append(parts)
            frames = screen.frames()
            screen = None
            if kind.startswith("plovex") or kind == "bare":
                t_status = first_status_frame(frames, t0)
                if t_status:
                    self.record(f"{kind} exec→status page drawn", (t_status - t0) * 1000)
            if kind != "bare":
                t_drawn = settled_at(frames, t0, t0 + settle)
                if t_drawn:
                    self.record(f"{kind} exec→page drawn", (t_drawn - t0) * 1000)
            if kind == "bare":
                return
            found = wait_for(lambda: window_of(set(tree(process.pid))), 10, "the window")
            wid, geometry = found
            if round_index < self.args.idle_rounds:
                cost = idle_cost(process.pid, self.args.idle_seconds, process.pid)
                self.record(f"{kind} idle focused tree ms/s", cost["tree"][0])
                self.record(f"{kind} idle focused tree wakeups/s", cost["tree"][1])
                self.record(f"{kind} idle focused UI ms/s", cost["ui"][0])
                self.record(f"{kind} idle focused UI wakeups/s", cost["ui"][1])
                # A click on the page's empty lower right corner takes the focus off the field.
                x = int(geometry["X"]) + int(geometry["WIDTH"]) - 30
                y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 30
                xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
                time.sleep(2)
                cost = idle_cost(process.pid, self.args.idle_seconds, process.pid)
                self.record(f"{kind} idle unfocused tree ms/s", cost["tree"][0])
                self.record(f"{kind} idle unfocused tree wakeups/s", cost["tree"][1])
                self.record(f"{kind} idle unfocused UI ms/s", cost["ui"][0])
                self.record(f"{kind} idle unfocused UI wakeups/s", cost["ui"][1])
            if kind == "plovex-started" and self.wire.available:
                # Restart: the server dies, the user reloads, the same path comes back at the
                # new origin.
                old = self.ason_port()
                t_kill = time.monotonic()
                os.kill(server_pid, signal.SIGKILL)
                keys(wid, "ctrl+shift+r")
                new = wait_for(lambda: (p := self.ason_port()) != old and p, 30, "a new server")
                t_back = wait_for(lambda: self.wire.first(new, "/", t_kill), 30, "GET / again")
                self.record("plovex-started kill -9→GET / at the new origin",
                            (t_back - t_kill) * 1000)
                with open(os.path.join(self.data, "server.ason")) as f:
                    server_pid = int(re.search(r"pid: (\d+)", f.read()).group(1))
            else:
                t_reload = time.monotonic()
                keys(wid, "ctrl+shift+r" if kind.startswith("plovex") else "ctrl+r")
                if self.wire.available:
                    wait_for(lambda: self.wire.first(self.port, "/", t_reload), 10, "reload")
            time.sleep(3)  # the web view's kept-alive connections are still open now
            xdotool("windowfocus", "--sync", wid)
            t_quit = time.monotonic()
            xdotool("key", "--clearmodifiers", "ctrl+q" if kind.startswith("plovex")
                    else "ctrl+w")
            watched = tree(process.pid)
            wait_for(lambda: process.poll() is not None and not any(alive(p) for p in watched),
                     15, "the app to quit", step=0.001)
            t_app = time.monotonic()
            if server_pid:
                wait_for(lambda: not alive(server_pid), 15, "the server to exit", step=0.001)
            t_all = time.monotonic()
            self.record(f"{kind} quit", (max(t_app, t_all) - t_quit) * 1000)
        finally:
            if screen is not None:
                screen.frames()
            end_tree(process.pid, process)
            if server_pid and alive(server_pid):
                os.kill(server_pid, signal.SIGKILL)
            if adopted:
                self.stop_server()

    def run_connection_page(self, kind):
        """Navigation to the 1,000,000-row table → its grid drawn."""
        self.start_server()
        env = self.fresh_env(kind)
        path = f"/c/{self.connection}"
        try:
            if kind == "plovex":
                process = subprocess.Popen([self.plovex, "--data", self.data], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_for(lambda: self.wire.first(self.port, "/", 0), 30, "GET /")
                time.sleep(3)
                screen = Screen(self.probe, 15)
                t_ask = time.monotonic()
                # The tool hands the file to the running app, which opens the connection's page.
                subprocess.run([self.server_binary, "--data", self.data, self.db], env=env, check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            else:
                screen = Screen(self.probe, 15)
                t_ask = time.monotonic()
                command = ["chromium", f"--user-data-dir={env['HOME']}/chromium",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--no-first-run", "--disable-quic",
                           "--window-size=1320,860", f"--app={self.origin}{path}"]
                if os.geteuid() == 0:
                    command.insert(1, "--no-sandbox")
                process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
            t_nav = wait_for(lambda: self.wire.first(self.port, path, t_ask), 30, f"GET {path}")
            time.sleep(8)
            frames = screen.frames()
            # The grid of rows is most of the screen: 98% of it as it ends up is the grid
            # drawn, whether or not the row counts (a few words) have arrived.
            t_grid = settled_at(frames, t_nav, time.monotonic(), share=0.98)
            t_drawn = settled_at(frames, t_nav, time.monotonic())
            if t_grid:
                self.record(f"{kind} connection page: GET document→grid drawn",
                            (t_grid - t_nav) * 1000)
            if t_drawn:
                self.record(f"{kind} connection page: GET document→counts drawn too",
                            (t_drawn - t_nav) * 1000)
        finally:
            end_tree(process.pid, process)
            self.stop_server()

    def run(self):
        self.prepare()
        kinds = ["bare", "plovex-started", "plovex-adopted"]
        if self.args.chromium:
            kinds.append("chromium")
        if self.args.kinds:
            kinds = [k for k in kinds if k in self.args.kinds.split(",")]
        for r in range(self.args.rounds):
            order = kinds if r % 2 == 0 else list(reversed(kinds))
            for kind in order:
                log(f"round {r + 1}/{self.args.rounds}: {kind}")
                try:
                    self.run_app(kind, r)
                except (WaitTimeout, TimeoutError) as err:
                    log(f"  {kind}: {err}")
                    self.record(f"{kind} failures", 1)
            if self.wire.available and self.args.connection_page:
                for kind in ["plovex"] + (["chromium"] if self.args.chromium else []):
                    try:
                        self.run_connection_page(kind)
                    except (WaitTimeout, TimeoutError) as err:
                        log(f"  connection page {kind}: {err}")

    def report(self):
        lines = []
        for key, values in self.results.items():
            if key.endswith("parts"):
                lines.append(f"{key}: {values[-1]}")
            elif len(values) > 1:
                lines.append(f"{key}: median {statistics.median(values):.1f} "
                             f"(min {min(values):.1f}, max {max(values):.1f}, n={len(values)})")
            else:
                lines.append(f"{key}: {values[0]:.1f}")
        return "\n".join(lines)

    def cleanup(self):
        self.wire.stop()
        self.stop_server()
        # A server something else started for the data folder (the tool, when it found no app).
        try:
            with open(os.path.join(self.data, "server.ason")) as f:
                match = re.search(r"pid: (\d+)", f.read())
            if match and alive(int(match.group(1))):
                os.kill(int(match.group(1)), signal.SIGTERM)
        except OSError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--idle-rounds", type=int, default=1)
    parser.add_argument("--no-chromium", dest="chromium", action="store_false")
    parser.add_argument("--no-build", dest="build_first", action="store_false")
    parser.add_argument("--json")
    parser.add_argument("--kinds", default="",
                        help="a comma-separated subset of bare,plovex-started,plovex-adopted,chromium")
    parser.add_argument("--no-connection-page", dest="connection_page", action="store_false")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if not args.inside:
        args.chromium = ensure_tools(args.chromium)
        if args.build_first:
            build(args.build)
        command = ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24",
                   "dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                   "--inside", "--no-build", "--build", args.build, "--rounds", str(args.rounds),
                   "--settle", str(args.settle), "--idle-seconds", str(args.idle_seconds),
                   "--idle-rounds", str(args.idle_rounds)]
        if not args.chromium:
            command.append("--no-chromium")
        if not args.connection_page:
            command.append("--no-connection-page")
        if args.kinds:
            command += ["--kinds", args.kinds]
        if args.json:
            command += ["--json", os.path.abspath(args.json)]
        sys.exit(subprocess.run(command).returncode)

    bench = Bench(args, args.build)
    try:
        bench.run()
    finally:
        bench.cleanup()
    print(bench.report())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(bench.results, f, indent=1)


if __name__ == "__main__":
    main()
