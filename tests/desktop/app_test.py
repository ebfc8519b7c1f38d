#!/usr/bin/env python3
"""Drives the real Plovex app under Xvfb, with the contract-server fixture as its packaged
server, and checks what a user sees (window title, geometry, clipboard) and what the server
receives (the fixture's log).

Run inside a private X server and D-Bus session:
  tests/desktop/run_in_session.sh app_test.py CASE
with PLOVEX_PACKAGE_DIR, PLOVEX_FIXTURE_DIR and PLOVEX_ARTIFACT_DIR set. Every wait is a
condition with a bound; every process started here is gone when a case ends.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from private_app import copy_package, home_environment  # noqa: E402
from waiting import alive, wait_for  # noqa: E402

PACKAGE = os.environ.get("PLOVEX_PACKAGE_DIR", "")
FIXTURES = os.environ.get("PLOVEX_FIXTURE_DIR", "")
ARTIFACTS = os.environ.get("PLOVEX_ARTIFACT_DIR", "")


def run(*args, env=None, check=True):
    result = subprocess.run(args, capture_output=True, text=True, timeout=20, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed: {result.stderr}")
    return result.stdout


class Session:
    """A temporary package (the app with the fixture as plovex-server), home and data
    folder, and the app running in them."""

    def __init__(self, root, extra_env=None):
        self.root = root
        self.package = os.path.join(root, "Plovex.app")
        if not os.path.isdir(self.package):
            copy_package(PACKAGE, root, os.path.join(FIXTURES, "contract_server"))
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "data")
        self.log = os.path.join(root, "contract.log")
        os.makedirs(self.home, exist_ok=True)
        self.env = home_environment(self.home)
        self.env["CONTRACT_LOG"] = self.log
        self.env.update(extra_env or {})
        self.app = None
        self.output = None

    @property
    def executable(self):
        return os.path.join(self.package, "Contents", "MacOS", "Plovex")

    def start(self, *arguments, cwd=None):
        """Starts the app with the arguments (by default: --data and the session's folder)."""
        self.output = open(os.path.join(self.root, "app.log"), "ab")
        self.app = self.launch(*(arguments or ("--data", self.data)), cwd=cwd)

    def launch(self, *arguments, cwd=None):
        """Starts one more launch of the app; the caller waits for it or ends it."""
        if self.output is None:
            self.output = open(os.path.join(self.root, "app.log"), "ab")
        return subprocess.Popen([self.executable, *arguments], env=self.env, cwd=cwd,
                                stdout=self.output, stderr=subprocess.STDOUT)

    def log_lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def server_pids(self):
        return [int(m.group(1)) for line in self.log_lines()
                if (m := re.match(r"start pid=(\d+)", line))]

    def server_args(self):
        """The arguments of each server started, in order."""
        return [m.group(1) for line in self.log_lines()
                if (m := re.match(r"start pid=\d+ args=(.*)$", line))]

    def logged_by_server(self, index, prefix):
        """The text after prefix of the lines logged after the index-th server's start line
        (the fixture logs from every instance into one file; lines of one instance follow its
        start)."""
        starts, result = -1, []
        for line in self.log_lines():
            if line.startswith("start pid="):
                starts += 1
            elif starts == index and line.startswith(prefix):
                result.append(line[len(prefix):])
        return result

    def requests_of_server(self, index):
        """The requests the index-th server got."""
        return self.logged_by_server(index, "request ")

    def open_requests_of_server(self, index):
        """The (content type, body) of each open-file request the index-th server got."""
        starts, result = -1, []
        for line in self.log_lines():
            if line.startswith("start pid="):
                starts += 1
            elif starts == index and line.startswith("content-type "):
                result.append([line[len("content-type "):], None])
            elif starts == index and line.startswith("body ") and result:
                result[-1][1] = line[len("body "):]
        return [tuple(r) for r in result]

    def open_bodies_of_server(self, index):
        """The bodies of the open-file requests the index-th server got, in the order logged
        (requests handled at once may log their lines interleaved)."""
        return self.logged_by_server(index, "body ")

    def window(self, pid=None):
        """The visible top-level window of the app (or of the launch with that pid), or None."""
        # --all: xdotool matches windows that meet any one condition unless told otherwise.
        result = run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                     str(pid or self.app.pid), "--name", ".*", check=False)
        # The search also yields the root window, GTK's 1x1 helpers and menu popups.
        ids = [w for w in result.split() if self.title(w) and self.geometry(w)[2] > 600]
        return ids[0] if ids else None

    def popup_menu(self):
        """A visible menu popup (a window of a menu's size), or None. Popups carry no
        process id; the private X server shows nothing but the app."""
        result = run("xdotool", "search", "--onlyvisible", "--name", ".*", check=False)
        for w in result.split():
            _, _, width, height = self.geometry(w)
            if 100 < width < 600 and 100 < height < 600:
                return w
        return None

    def title(self, window):
        return run("xdotool", "getwindowname", window, check=False).strip()

    @staticmethod
    def geometry(window):
        out = run("xdotool", "getwindowgeometry", "--shell", window, check=False)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except KeyError:
            return (0, 0, 0, 0)

    def keys(self, window, *keys):
        run("xdotool", "windowfocus", "--sync", window)
        run("xdotool", "key", "--clearmodifiers", *keys)

    def wait_for_page(self, path, server_index=0, bound=30, pid=None):
        wait_for(lambda: f"GET {path}" in self.requests_of_server(server_index), bound,
                 f"server {server_index} to receive GET {path}; log: {self.log_lines()}")
        window = wait_for(lambda: self.window(pid), 10, "the app's window")
        wait_for(lambda: self.title(window) == f"Fixture {path}", 15,
                 f"the window title 'Fixture {path}'")
        return window

    def wait_for_exit(self, bound=15):
        wait_for(lambda: self.app.poll() is not None, bound, "the app to exit")
        return self.app.returncode

    def stop(self):
        """Ends everything this session started, gently first."""
        if self.app is not None and self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        for pid in self.server_pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.output:
            self.output.close()
            self.output = None


def screen_colour(path, x, y):
    """Takes a screenshot into path and returns the colour at (x, y) as text."""
    run("import", "-window", "root", path)
    return run("convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:").strip()


def keep_artifact(path, name):
    """Copies a screenshot among the test run's artifacts, when there is a folder for them."""
    if ARTIFACTS:
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copy(path, os.path.join(ARTIFACTS, name))


# The status pages' background and the fixture page's, seen in the middle of the window.
STATUS_PAGE_COLOUR = "srgb(247,247,248)"
SERVER_PAGE_COLOUR = "srgb(255,255,255)"
# The fixture page's background when the web view prefers a dark colour scheme.
DARK_SERVER_PAGE_COLOUR = "srgb(16,16,16)"


def clipboard():
    return run("xclip", "-o", "-selection", "clipboard", check=False)


def set_clipboard(text):
    # xclip serves the selection from a child of its own until another owner takes it.
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-loops", "1"], input=text,
                   text=True, timeout=5, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DesktopApp(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="plovex-desktop-")
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, **extra_env):
        session = Session(self.root, extra_env)
        self.sessions.append(session)
        return session

    def test_window_shows_the_starting_page_then_the_server_page_and_follows_its_title(self):
        # The server announces only once the test has seen the starting page drawn.
        gate = os.path.join(self.root, "announce")
        s = self.session(CONTRACT_ANNOUNCE_WHEN=gate)
        s.start()
        window = wait_for(s.window, 20, "the app's window")
        wait_for(s.server_pids, 15, "the server to start")
        self.assertEqual(s.title(window), "Plovex")  # the starting page has no title
        shot = os.path.join(self.root, "shot.png")
        wait_for(lambda: screen_colour(shot, 700, 500) == STATUS_PAGE_COLOUR, 10,
                 "the starting page to be drawn")
        self.assertNotIn("GET /", s.requests_of_server(0))
        open(gate, "w").close()
        window = s.wait_for_page("/")
        # The title comes before the page is drawn: wait for the page itself.
        wait_for(lambda: screen_colour(shot, 700, 500) == SERVER_PAGE_COLOUR, 10,
                 "the server's page to be drawn")
        # First start, no saved frame: 1320 wide, centred on the 1400-wide screen.
        x, _, width, height = s.geometry(window)
        self.assertEqual(width, 1320)
        self.assertGreaterEqual(height, 860)
        self.assertEqual(x, (1400 - 1320) // 2)
        keep_artifact(shot, "desktop-window.png")

    def test_server_killed_then_reload_restarts_it_and_reopens_the_same_path(self):
        s = self.session()
        s.start()
        s.wait_for_page("/")
        # A second launch for the same data folder hands the file to the running app over
        # D-Bus; the app opens it through the server and shows the connection's page.
        database = os.path.join(self.root, "shop.db")
        open(database, "wb").close()
        second = subprocess.run([s.executable, "--data", s.data, database], env=s.env, timeout=20,
                                capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        window = s.wait_for_page("/c/c1")
        os.kill(s.server_pids()[0], signal.SIGKILL)
        wait_for(lambda: not alive(s.server_pids()[0]), 5, "the server to die")
        s.keys(window, "ctrl+shift+r")  # Reload Page
        wait_for(lambda: len(s.server_pids()) == 2, 20, "a second server")
        s.wait_for_page("/c/c1", server_index=1)

    def test_page_that_finds_the_server_gone_gets_a_restart(self):
        s = self.session(CONTRACT_WATCH_MS="200")
        s.start()
        s.wait_for_page("/")
        os.kill(s.server_pids()[0], signal.SIGKILL)
        # Nothing but the page's "ensureServer" message notices the death.
        wait_for(lambda: len(s.server_pids()) == 2, 20, "a second server")
        s.wait_for_page("/", server_index=1)

    def test_options_are_ignored_and_every_file_of_a_first_launch_is_sent(self):
        s = self.session(CONTRACT_OPEN_REPLY="{ id: 'c%n' }")
        first = os.path.join(self.root, "first.db")
        # Named like an option, after "--": a file all the same, taken from the working folder.
        s.start("--verbose", "-x", "--data", s.data, first, "--", "-last's.db", cwd=self.root)
        # Each file's page is opened as its reply comes; the last one stays.
        wait_for(lambda: (w := s.window()) and s.title(w) in ("Fixture /c/c1", "Fixture /c/c2"), 30,
                 "a connection page in the window")
        self.assertEqual(s.server_args(), [f"serve --data {s.data}"])
        # The body escapes the quote; the fixture's log doubles the backslash.
        last = os.path.join(self.root, "-last's.db").replace("'", "\\\\'")
        wait_for(lambda: len(s.open_bodies_of_server(0)) == 2, 10,
                 f"both files sent; log: {s.log_lines()}")
        self.assertEqual(sorted(s.open_bodies_of_server(0)),
                         sorted([f"{{ path: '{first}' }}", f"{{ path: '{last}' }}"]))
        self.assertEqual({ct for ct, _ in s.open_requests_of_server(0)},
                         {"text/plain; charset=utf-8"})
        self.assertNotIn("GET /", s.requests_of_server(0))  # the held files' pages instead

    def test_a_trailing_data_option_means_the_default_folder(self):
        s = self.session()
        database = os.path.join(self.root, "a.db")
        s.start(database, "--data")
        s.wait_for_page("/c/c1")
        self.assertEqual(s.server_args(), ["serve"])
        self.assertEqual([body for _, body in s.open_requests_of_server(0)],
                         [f"{{ path: '{database}' }}"])
        self.assertTrue(os.path.exists(os.path.join(s.home, ".plovex", "data", "server.ason")))

    def test_launches_for_one_data_folder_share_an_instance_and_other_folders_get_their_own(self):
        s = self.session()
        s.start()
        s.wait_for_page("/")
        # Same folder: the launch hands its file over, resolved against its own folder.
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        second = s.launch("--data", s.data, "rel.db", cwd=elsewhere)
        self.assertEqual(second.wait(20), 0)
        s.wait_for_page("/c/c1")
        self.assertEqual([body for _, body in s.open_requests_of_server(0)],
                         [f"{{ path: '{os.path.join(elsewhere, 'rel.db')}' }}"])

        # Another folder: an instance of its own, with its own window and server.
        other_data = os.path.join(self.root, "other-data")
        other = s.launch("--data", other_data, os.path.join(self.root, "o.db"))
        self.addCleanup(lambda: other.poll() is None and (other.kill(), other.wait()))
        wait_for(lambda: len(s.server_pids()) == 2, 20, "the other folder's server")
        self.assertEqual(s.server_args()[1], f"serve --data {other_data}")
        other_window = s.wait_for_page("/c/c1", server_index=1, pid=other.pid)
        self.assertEqual([body for _, body in s.open_requests_of_server(1)],
                         [f"{{ path: '{os.path.join(self.root, 'o.db')}' }}"])
        self.assertIsNone(other.poll())
        self.assertIsNotNone(s.window())
        self.assertNotEqual(other_window, s.window())
        self.assertEqual(len(s.open_requests_of_server(0)), 1)
        shot = os.path.join(self.root, "shot.png")
        wait_for(lambda: screen_colour(shot, 700, 500) == SERVER_PAGE_COLOUR, 10,
                 "the other instance's page to be drawn")
        keep_artifact(shot, "desktop-two-folders.png")
        other.send_signal(signal.SIGTERM)
        self.assertEqual(other.wait(10), 0)
        wait_for(lambda: not alive(s.server_pids()[1]), 10, "the other folder's server to end")
        self.assertTrue(alive(s.server_pids()[0]))

    def test_files_opened_after_the_server_died_open_on_the_server_that_replaces_it(self):
        s = self.session()
        s.start()
        s.wait_for_page("/")
        os.kill(s.server_pids()[0], signal.SIGKILL)
        wait_for(lambda: not alive(s.server_pids()[0]), 5, "the server to die")
        databases = [os.path.join(self.root, "shop.db"), os.path.join(self.root, "stock.db")]
        second = s.launch("--data", s.data, *databases)
        self.assertEqual(second.wait(20), 0)
        s.wait_for_page("/c/c1", server_index=1)
        wait_for(lambda: len(s.open_bodies_of_server(1)) == 2, 10,
                 f"both files sent; log: {s.log_lines()}")
        self.assertEqual(sorted(s.open_bodies_of_server(1)),
                         [f"{{ path: '{database}' }}" for database in databases])
        self.assertEqual(s.popup_menu(), None)  # no alert

    def test_the_about_panel_comes_up_above_the_main_window(self):
        s = self.session()
        s.start()
        window = s.wait_for_page("/")
        # Plovex > About Plovex, the menu's first item, with the mouse.
        run("xdotool", "mousemove", "--window", window, "20", "12", "click", "1")
        wait_for(s.popup_menu, 5, "the Plovex menu to open")
        run("xdotool", "mousemove", "--window", window, "60", "37", "click", "1")
        about = wait_for(lambda: run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                                     str(s.app.pid), "--name", "^About Plovex$",
                                     check=False).split(), 10, "the About panel")[0]

        def stacking():
            # Without a window manager the toplevels are the root's children, top first.
            out = run("xwininfo", "-root", "-children")
            return [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+)", out, re.M)]

        order = stacking()
        self.assertLess(order.index(int(about)), order.index(int(window)), order)
        shot = os.path.join(self.root, "about.png")
        run("import", "-window", "root", shot)
        keep_artifact(shot, "desktop-about.png")

    def test_the_window_carries_the_app_icon_before_the_package_is_installed(self):
        # The session's package is a build tree's: the icon theme has no "plovex" unless the
        # .deb is installed on this machine, and the window takes the package's own then.
        s = self.session()
        s.start()
        window = s.wait_for_page("/")
        self.assertRegex(run("xprop", "-id", window, "_NET_WM_ICON"), r"Icon \(\d+ x \d+\)")

    def test_the_page_turns_dark_when_the_desktop_prefers_dark_and_back(self):
        # The desktop's preference as GNOME keeps it (GSettings), in a key file of the session.
        s = self.session(GSETTINGS_BACKEND="keyfile")
        keyfile = os.path.join(s.env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))

        def prefer(scheme):
            with open(keyfile + ".tmp", "w") as f:
                f.write(f"[org/gnome/desktop/interface]\ncolor-scheme='{scheme}'\n")
            os.replace(keyfile + ".tmp", keyfile)

        prefer("prefer-dark")
        s.start()
        s.wait_for_page("/")
        shot = os.path.join(self.root, "shot.png")
        wait_for(lambda: screen_colour(shot, 700, 500) == DARK_SERVER_PAGE_COLOUR, 15,
                 "the page to be drawn dark")
        keep_artifact(shot, "desktop-dark.png")
        prefer("default")
        wait_for(lambda: screen_colour(shot, 700, 500) == SERVER_PAGE_COLOUR, 15,
                 "the page to turn light again")

    def test_the_real_ui_asks_for_a_server_when_its_assets_fail_after_the_document(self):
        # The package's own server, with its asset replies held back long enough to kill it
        # between the document and its stylesheet and module.
        s = self.session(PLOVEX_TEST_ASSET_DELAY_MS="2500")
        # The session assembled the package; the real server goes into it.
        shutil.copy2(os.path.join(PACKAGE, "Contents", "MacOS", "plovex-server"),
                     os.path.join(s.package, "Contents", "MacOS", "plovex-server"))
        ason = os.path.join(s.data, "server.ason")

        def server():
            try:
                text = open(ason).read()
            except OSError:
                return None
            m = re.search(r"url: '(http://127\.0\.0\.1:(\d+))', pid: (\d+)", text)
            return (m.group(1), int(m.group(2)), int(m.group(3))) if m else None

        def connections(port):
            # Established connections to the server: the document's alone until the page,
            # parsed, asks for its stylesheet and module on further ones.
            out = run("ss", "-Htn", "state", "established", f"( sport = :{port} )", check=False)
            return len(out.splitlines())

        killed = []
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in killed if alive(p)])
        s.start()
        first = wait_for(server, 20, "the server to start")
        killed.append(first[2])
        wait_for(lambda: connections(first[1]) >= 2, 20, "the page to ask for its assets")
        os.kill(first[2], signal.SIGKILL)
        # Nothing but the page's own script can notice: no load of the app's is failing.
        second = wait_for(lambda: (a := server()) and a[2] != first[2] and alive(a[2]) and a,
                          30, "a new server")
        killed.append(second[2])
        window = wait_for(s.window, 10, "the app's window")
        s.keys(window, "ctrl+l")  # Copy Page URL
        wait_for(lambda: clipboard() == second[0] + "/", 20,
                 f"the page at the new server, not {clipboard()!r}")
        shot = os.path.join(self.root, "shot.png")

        def colours_in_page():
            run("import", "-window", "root", shot)
            x, y, width, height = s.geometry(window)
            # Below the menu bar: a blank page is one colour, the UI's text and controls many.
            crop = f"{width}x{height - 40}+{x}+{y + 40}"
            return int(run("convert", shot, "-crop", crop, "-format", "%k", "info:").strip())

        wait_for(lambda: colours_in_page() > 20, 20, "the UI to be drawn")
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            shutil.copy(shot, os.path.join(ARTIFACTS, "desktop-assets-recovered.png"))

    def test_quit_shortcut_ends_the_app_and_terminates_the_server(self):
        s = self.session()
        s.start()
        window = s.wait_for_page("/")
        server = s.server_pids()[0]
        s.keys(window, "ctrl+q")
        self.assertEqual(s.wait_for_exit(), 0)
        self.assertIn("signal TERM", s.log_lines())
        wait_for(lambda: not alive(server), 5, "the server to end")

    def test_closing_the_window_ends_the_app(self):
        for shortcut in ("ctrl+shift+w", "ctrl+w"):  # Close Window; Close Tab on a bare page
            with self.subTest(shortcut=shortcut):
                s = self.session()
                s.start()
                window = s.wait_for_page("/")
                s.keys(window, shortcut)
                self.assertEqual(s.wait_for_exit(), 0)
                wait_for(lambda: "signal TERM" in s.log_lines(), 5, "the server's SIGTERM")
                s.stop()
                os.remove(s.log)

    def test_saved_frame_is_restored_on_the_next_start(self):
        s = self.session()
        s.start()
        window = s.wait_for_page("/")
        run("xdotool", "windowsize", "--sync", window, "900", "600")
        run("xdotool", "windowmove", "--sync", window, "100", "80")
        wait_for(lambda: s.geometry(window) == (100, 80, 900, 600), 5, "the new geometry")
        frame = os.path.join(s.env["XDG_STATE_HOME"], "plovex", "Plovex.frame")
        wait_for(lambda: os.path.exists(frame) and open(frame).read().split() ==
                 ["100", "80", "900", "600"], 5, "the saved frame")
        s.keys(window, "ctrl+q")
        s.wait_for_exit()
        s.stop()
        os.remove(s.log)

        again = self.session()
        again.start()
        window = again.wait_for_page("/")
        self.assertEqual(again.geometry(window), (100, 80, 900, 600))

    def test_editing_shortcuts_work_in_a_text_field_of_the_page(self):
        s = self.session()
        s.start()
        window = s.wait_for_page("/")
        set_clipboard("stale")
        # The fixture page's <input id=field> sits under its heading and path line.
        run("xdotool", "mousemove", "--window", window, "60", "150", "click", "1")
        s.keys(window, "p", "l", "o", "v")
        # Edit > Copy with the mouse: the menu item's action reaches the focused web view
        # through the responder chain (no key binding of WebKit's own can stand in for it).
        s.keys(window, "ctrl+a")
        run("xdotool", "mousemove", "--window", window, "119", "12", "click", "1")
        wait_for(s.popup_menu, 5, "the Edit menu to open")
        run("xdotool", "mousemove", "--window", window, "146", "113", "click", "1")
        wait_for(lambda: clipboard() == "plov", 5, "the text copied from the Edit menu")
        set_clipboard("stale")
        s.keys(window, "ctrl+a", "ctrl+c")
        wait_for(lambda: clipboard() == "plov", 5, "the copied text")
        s.keys(window, "End", "ctrl+v")
        s.keys(window, "ctrl+a", "ctrl+x")
        wait_for(lambda: clipboard() == "plovplov", 5, "the pasted text, cut again")
        s.keys(window, "ctrl+z")  # undo the cut: the page leaves it to the field
        set_clipboard("stale")  # so only text the undo brought back can pass
        s.keys(window, "ctrl+a", "ctrl+c")
        wait_for(lambda: clipboard() == "plovplov", 5, "the text back after undo")
        self.assertNotIn(s.title(window), ("Undone by the page", "Selected by the page"))
        # Ctrl+L: Copy Page URL, the App's own action.
        s.keys(window, "ctrl+l")
        wait_for(lambda: re.fullmatch(r"http://127\.0\.0\.1:\d+/", clipboard()), 5,
                 f"the page address on the clipboard, not {clipboard()!r}")
        # Outside a text field Ctrl+A and Ctrl+Z (Edit > Select All's and Undo's accelerators)
        # are the page's, as the grid takes them.
        run("xdotool", "mousemove", "--window", window, "400", "400", "click", "1")

        def selected_by_the_page():
            # Pressed again until the click has taken the focus out of the field (the page
            # sees the click a moment later); selecting all twice does no harm.
            s.keys(window, "ctrl+a")
            return s.title(window) == "Selected by the page"

        wait_for(selected_by_the_page, 5, f"the page's own Select All, not {s.title(window)!r}")
        s.keys(window, "ctrl+z")
        wait_for(lambda: s.title(window) == "Undone by the page", 5,
                 f"the page's own undo, not the title {s.title(window)!r}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
