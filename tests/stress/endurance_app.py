#!/usr/bin/env python3
"""Endurance of the real app with the real companion under Xvfb: the server is killed with
SIGKILL again and again at random moments while a connection's page is shown (also between the
page's document and its assets), and each time the page must come back; no zombie or orphaned
server may remain, and the app's descriptor and thread counts stay flat. A server that writes
1 GB to its output must leave the app's resident memory where it was.

Run inside a private X server and D-Bus session:
  xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- endurance_app.py [CASE]
with PLOVEX_PACKAGE_DIR set (and PLOVEX_ARTIFACT_DIR for a screenshot of a failure).
PLOVEX_ENDURANCE_KILLS sets the number of kills (default 10: the short form CI runs; the long
form is 100), PLOVEX_ENDURANCE_LOADS the number of page loads (default 50; long form 1000) and PLOVEX_ENDURANCE_SEED the random seed (printed, to replay a failure), PLOVEX_ENDURANCE_MOMENTS
the moments of the kills (idle,reload).
"""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from private_app import copy_package, home_environment  # noqa: E402
from waiting import alive, rss_kib, wait_for  # noqa: E402

PACKAGE = os.environ.get("PLOVEX_PACKAGE_DIR", "")
ARTIFACTS = os.environ.get("PLOVEX_ARTIFACT_DIR", "")
KILLS = int(os.environ.get("PLOVEX_ENDURANCE_KILLS", "10"))
LOADS = int(os.environ.get("PLOVEX_ENDURANCE_LOADS", "50"))
# Moments of a kill: "idle" (a page shown) and "reload" (any moment of a page's load, the gap
# between its document and its slowed assets included).
MOMENTS = os.environ.get("PLOVEX_ENDURANCE_MOMENTS", "idle,reload").split(",")
SEED = int(os.environ.get("PLOVEX_ENDURANCE_SEED", str(random.SystemRandom().randrange(1 << 30))))
ASSET_DELAY_MS = 300
TABLE_TITLE = "items — endurance.db"


def run(*args, check=False, timeout=30):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed: {result.stderr}")
    return result.stdout


def state_of(pid):
    """The process's state letter, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def servers_of(data_dir):
    """Pids and states of every `plovex-server serve` process for the data folder."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"serve" in argv and data_dir.encode() in argv:
            found[int(entry)] = state_of(int(entry))
    return found


def zombies_of(parent):
    result = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and int(fields[1]) == parent:
            result.append(int(entry))
    return result


def counts_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def screen_samples(step=8):
    """The screen, sampled every step-th pixel each way, as RGB bytes."""
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                         timeout=20).stdout
    # Binary PPM: "P6\nW H\n255\n" then RGB rows.
    parts = ppm.split(b"\n", 3)
    if len(parts) != 4 or parts[0] != b"P6" or parts[2] != b"255":
        return b""
    width, height = (int(v) for v in parts[1].split())
    pixels = parts[3]
    samples = bytearray()
    for y in range(step // 2, height, step):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for x in range(step // 2, width, step):
            samples += row[x * 3:x * 3 + 3]
    return bytes(samples)


def bytes_read(pid):
    """What the process has read so far (sockets included), from /proc/PID/io."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def similarity(a, b):
    if not a or len(a) != len(b):
        return 0.0
    same = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] == b[i:i + 3])
    return same / (len(a) // 3)


class App:
    """A package made of the built app and the real companion (optionally behind a wrapper
    that floods its output), a home and a data folder, and the app running in them."""

    def __init__(self, root, flood=False, slow_assets=True):
        self.root = root
        server = os.path.join(PACKAGE, "Contents", "MacOS", "plovex-server")
        self.package = copy_package(PACKAGE, root, server,
                                    "plovex-server.real" if flood else "plovex-server")
        if flood:
            wrapper = os.path.join(self.package, "Contents", "MacOS", "plovex-server")
            with open(wrapper, "w") as f:
                f.write(FLOOD_WRAPPER)
            os.chmod(wrapper, 0o755)
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "data")
        os.makedirs(self.home)
        self.db = os.path.join(root, "endurance.db")
        subprocess.run(["sqlite3", self.db], check=True, text=True, input="""
            CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
            INSERT INTO items SELECT i, 'item ' || i, i % 7 FROM n;""")
        self.flood_go = os.path.join(root, "flood.go")
        self.flood_done = os.path.join(root, "flood.done")
        self.env = home_environment(self.home)
        self.env.update({
            # Slow assets widen the gap between a document and its assets for the kills
            # during a load.
            "PLOVEX_TEST_ASSET_DELAY_MS": str(ASSET_DELAY_MS if slow_assets and "reload" in MOMENTS else 0),
            "PLOVEX_FLOOD_GO": self.flood_go,
            "PLOVEX_FLOOD_DONE": self.flood_done,
        })
        self.process = None
        self.output = None

    def start(self):
        self.output = open(os.path.join(self.root, "app.log"), "ab")
        self.process = subprocess.Popen(
            [os.path.join(self.package, "Contents", "MacOS", "Plovex"), "--data", self.data,
             self.db], env=self.env, stdout=self.output, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.process.pid

    def server_pid(self):
        """The pid server.ason names, when that process runs."""
        try:
            with open(os.path.join(self.data, "server.ason")) as f:
                match = re.search(r"pid: (\d+)", f.read())
        except OSError:
            return None
        if match and alive(int(match.group(1))):
            return int(match.group(1))
        return None

    def window(self):
        out = run("xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name", ".*")
        for wid in out.split():
            geometry = run("xdotool", "getwindowgeometry", "--shell", wid)
            values = dict(kv.split("=", 1) for kv in geometry.split() if "=" in kv)
            # The search also yields the root window and GTK's helper windows, untitled.
            if int(values.get("WIDTH", "0")) > 600 and run("xdotool", "getwindowname", wid).strip():
                return wid
        return None

    def title(self):
        wid = self.window()
        return run("xdotool", "getwindowname", wid).strip() if wid else ""

    def keys(self, *combo):
        wid = wait_for(self.window, 10, "the app's window")
        run("xdotool", "windowfocus", "--sync", wid)
        run("xdotool", "key", "--clearmodifiers", *combo)

    def settled_screen(self, bound=30, steady_samples=5):
        """The screen once it has stayed the same over a few samples (about a second)."""
        previous, same = screen_samples(), 0

        def steady():
            nonlocal previous, same
            current = screen_samples()
            same = same + 1 if similarity(previous, current) >= 0.998 else 0
            previous = current
            return current if same >= steady_samples else None
        return wait_for(steady, bound, "the screen to settle", step=0.2)

    def load_settled(self, server, reference, what, bound=60, quiet_samples=5):
        """Waits until a page load has ended: the page is drawn as in reference and the server
        has read nothing more over a few screen samples (about a second). The screen alone
        cannot tell: the previous load's drawing stays until the new one replaces it."""
        previous, quiet = bytes_read(server), 0

        def ended():
            nonlocal previous, quiet
            drawn = similarity(screen_samples(), reference) >= 0.98
            current = bytes_read(server)
            quiet = quiet + 1 if drawn and current == previous else 0
            previous = current
            return quiet >= quiet_samples
        wait_for(ended, bound, what, step=0.2)

    def stop(self):
        servers = list(servers_of(self.data))
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pid in servers + list(servers_of(self.data)):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.output:
            self.output.close()
            self.output = None


FLOOD_WRAPPER = """#!/bin/sh
# The real server, and beside it (sharing its output) a writer of 1 GiB once told to start.
real="$(dirname "$0")/plovex-server.real"
if [ "$1" = serve ]; then
  (
    while [ ! -e "$PLOVEX_FLOOD_GO" ]; do sleep 0.05; done
    yes 'plovex-server: a line of output from a chatty server, again and again and again' |
      head -c 1073741824
    : > "$PLOVEX_FLOOD_DONE"
  ) &
fi
exec "$real" "$@"
"""


class Endurance(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plovex-endurance-")
        self.app = None

    def tearDown(self):
        if self.app is not None:
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def keep_evidence(self, name):
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            run("import", "-window", "root", os.path.join(ARTIFACTS, name + ".png"))
            if self.app is not None and self.app.output is not None:
                self.app.output.flush()
                shutil.copy(os.path.join(self.root, "app.log"),
                            os.path.join(ARTIFACTS, name + ".log"))

    def test_every_kill_of_the_server_is_recovered_and_leaves_nothing_behind(self):
        rng = random.Random(SEED)
        print(f"endurance: {KILLS} kills ({','.join(MOMENTS)}), seed {SEED}", flush=True)
        app = self.app = App(self.root)
        app.start()
        wait_for(lambda: app.title() == TABLE_TITLE, 60, f"the title '{TABLE_TITLE}'")
        reference = app.settled_screen()
        self.keep_evidence("endurance-reference")
        baseline = None
        counts = []
        for cycle in range(KILLS):
            victim = wait_for(app.server_pid, 30, "a running server")
            moment = rng.choice(MOMENTS)
            if moment == "idle":
                time.sleep(rng.uniform(0, 0.5))
                os.kill(victim, signal.SIGKILL)
                # The page learns of it on its next request.
                app.keys("ctrl+r")
            else:
                # The page is reloaded and the server dies at some moment of the load: before
                # the document, between it and its (slowed) assets, or after them.
                app.keys("ctrl+shift+r")
                time.sleep(rng.uniform(0, (ASSET_DELAY_MS + 200) / 1000))
                os.kill(victim, signal.SIGKILL)
            try:
                # A page left whole by the kill notices only on its next request, as a user
                # would make it.
                try:
                    wait_for(lambda: app.server_pid() not in (None, victim), 5, "a new server")
                except AssertionError:
                    app.keys("ctrl+r")
                wait_for(lambda: app.server_pid() not in (None, victim), 30,
                         f"a new server after kill {cycle + 1} ({moment})")
                wait_for(lambda: similarity(screen_samples(), reference) >= 0.98, 30,
                         f"the page back after kill {cycle + 1} ({moment})", step=0.2)
                wait_for(lambda: state_of(victim) is None, 10,
                         f"the killed server {victim} reaped")
            except AssertionError as failure:
                self.keep_evidence(f"endurance-kill-{cycle + 1}")
                seen = similarity(screen_samples(), reference)
                raise AssertionError(f"{failure} (the screen is {seen:.1%} like the page)")
            current = app.server_pid()
            others = {pid: s for pid, s in servers_of(app.data).items() if pid != current}
            self.assertEqual(others, {}, f"servers beside the current one after kill {cycle + 1}")
            self.assertEqual(zombies_of(app.pid), [], f"zombies after kill {cycle + 1}")
            wait_for(lambda: app.title() == TABLE_TITLE, 10, f"the title after kill {cycle + 1}")
            counts.append(counts_of(app.pid))
            if baseline is None:
                baseline = counts[-1]
        # Flat: after the first recovery, which starts what stays (pools, the new web
        # process's channels), the counts move within a small band and do not climb with
        # the number of kills.
        fds = [c[0] for c in counts]
        threads = [c[1] for c in counts]
        print(f"endurance: descriptors {fds}, threads {threads}", flush=True)
        self.assertLessEqual(max(fds) - baseline[0], 4, f"descriptors grew: {fds}")
        self.assertLessEqual(max(threads) - baseline[1], 4, f"threads grew: {threads}")

        server = app.server_pid()
        app.keys("ctrl+q")
        wait_for(lambda: app.process.poll() is not None, 15, "the app to quit")
        wait_for(lambda: servers_of(app.data) == {}, 10, "no server left after quitting")
        self.assertIsNone(state_of(server))

    def test_page_loads_leave_the_memory_of_the_server_and_the_app_flat(self):
        app = self.app = App(self.root, slow_assets=False)
        app.start()
        wait_for(lambda: app.title() == TABLE_TITLE, 60, f"the title '{TABLE_TITLE}'")
        reference = app.settled_screen()
        server = app.server_pid()
        samples = []
        for load in range(LOADS):
            read = bytes_read(server)
            app.keys("ctrl+shift+r")
            # The server reads the page's requests; each load ends before the next starts, so
            # that memory is sampled between loads, never during one.
            wait_for(lambda: bytes_read(server) > read, 15, f"the requests of load {load + 1}")
            app.load_settled(server, reference, f"the end of load {load + 1}")
            if load + 1 in (LOADS // 5, LOADS):
                samples.append((rss_kib(server), rss_kib(app.pid)))
        (server_before, app_before), (server_after, app_after) = samples
        print(f"endurance: loads {LOADS // 5}..{LOADS}: server RSS {server_before} -> "
              f"{server_after} KiB, app RSS {app_before} -> {app_after} KiB", flush=True)
        # After the first fifth (caches filled), a load may not leave memory behind: 4 MiB
        # over the rest is less than 5 KiB per load for 1,000 loads.
        self.assertLessEqual(server_after - server_before, 4 * 1024)
        self.assertLessEqual(app_after - app_before, 4 * 1024)
        self.assertEqual(app.server_pid(), server, "one server the whole time")

    def test_a_gigabyte_of_server_output_leaves_the_app_memory_where_it_was(self):
        app = self.app = App(self.root, flood=True)
        app.start()
        wait_for(lambda: app.title() == TABLE_TITLE, 60, f"the title '{TABLE_TITLE}'")
        app.settled_screen()
        before = rss_kib(app.pid)
        open(app.flood_go, "w").close()
        wait_for(lambda: os.path.exists(app.flood_done), 240, "1 GiB written", step=0.2)
        after = rss_kib(app.pid)
        print(f"endurance: app RSS {before} KiB before, {after} KiB after 1 GiB of output",
              flush=True)
        self.assertLessEqual(after - before, 5 * 1024)
        self.assertTrue(alive(app.server_pid() or -1), "the server runs on")


if __name__ == "__main__":
    if not PACKAGE:
        sys.exit("PLOVEX_PACKAGE_DIR is not set")
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
