#!/usr/bin/env python3
"""Checks the .deb that cpack made (in PLOVEX_DEB_DIR) the way an installed system would see
it: the package is unpacked into a temporary root and its programs run from there.

Run one case: package_test.py PackageTest.CASE, with PLOVEX_DEB_DIR and PLOVEX_VERSION set.
Every process started here is gone when a case ends.
"""

import glob
import gzip
import os
import plistlib
import re
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from waiting import alive, wait_for  # noqa: E402

DEB_DIR = os.environ.get("PLOVEX_DEB_DIR", "")
VERSION = os.environ.get("PLOVEX_VERSION", "")
APP_DIR = "usr/lib/plovex/Plovex.app"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def option_tokens(text):
    """The options a text names: --long, -s and a bare --."""
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-z](?![\w-])|--(?=[\s\]]))", text))


def roff_to_text(roff):
    text = roff.replace("\\-", "-").replace("\\&", "")
    return re.sub(r"\\f[BIRP]", "", text)


def roff_section(roff, name):
    match = re.search(r"^\.SH " + re.escape(name) + r"\n(.*?)(?=^\.SH |\Z)", roff, re.M | re.S)
    return match.group(1) if match else ""


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = glob.glob(os.path.join(DEB_DIR, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {DEB_DIR}, found {debs}")
        cls.deb = debs[0]
        cls.tmp = tempfile.TemporaryDirectory(prefix="plovex-package-")
        cls.root = os.path.join(cls.tmp.name, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        fields = run(["dpkg-deb", "-f", cls.deb]).stdout
        cls.control = dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", fields, re.M))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def read_gzip(self, relative):
        with gzip.open(self.path(relative), "rt") as f:
            return f.read()

    def metainfo(self):
        return ET.parse(self.path("usr/share/metainfo/io.plovex.Plovex.metainfo.xml")).getroot()

    def desktop_entry(self):
        with open(self.path("usr/share/applications/io.plovex.Plovex.desktop")) as f:
            return dict(re.findall(r"^([A-Za-z]+)=(.*)$", f.read(), re.M))

    def test_metadata_is_valid_and_names_what_the_package_installs(self):
        metainfo_path = self.path("usr/share/metainfo/io.plovex.Plovex.metainfo.xml")
        desktop_path = self.path("usr/share/applications/io.plovex.Plovex.desktop")
        for tool in (["appstreamcli", "validate", "--no-net", "--strict", metainfo_path],
                     ["desktop-file-validate", desktop_path]):
            result = run(tool)
            self.assertEqual(result.returncode, 0, f"{tool[0]}: {result.stdout}{result.stderr}")
        metainfo = self.metainfo()
        launchable = metainfo.find("launchable[@type='desktop-id']").text
        self.assertTrue(os.path.isfile(self.path(f"usr/share/applications/{launchable}")))
        for binary in metainfo.iterfind("provides/binary"):
            self.assertTrue(os.access(self.path(f"usr/bin/{binary.text}"), os.X_OK), binary.text)
        entry = self.desktop_entry()
        mime_types = entry["MimeType"].split(";")
        with open(self.path("usr/share/mime/packages/plovex.xml")) as f:
            defined = f.read()
        for mediatype in metainfo.iterfind("provides/mediatype"):
            self.assertIn(mediatype.text, mime_types)
            self.assertIn(f'type="{mediatype.text}"', defined)
        # The desktop file starts the installed app.
        executable = re.match(r'"([^"]+)"', entry["Exec"]).group(1)
        self.assertTrue(executable.startswith("/usr/"), executable)
        self.assertTrue(os.access(self.path(executable[1:]), os.X_OK), executable)
        self.assertTrue(os.path.isfile(self.path(f"usr/share/icons/hicolor/scalable/apps/"
                                                 f"{entry['Icon']}.svg")))

    def test_versions_agree(self):
        version = self.control["Version"]
        self.assertEqual(version.split("-")[0], VERSION)
        changelog = self.read_gzip("usr/share/doc/plovex/changelog.Debian.gz")
        self.assertEqual(re.match(r"plovex \(([^)]+)\)", changelog).group(1), version)
        newest = self.metainfo().find("releases/release").get("version")
        self.assertEqual(newest, VERSION)
        with open(self.path(f"{APP_DIR}/Contents/Info.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["CFBundleShortVersionString"], VERSION)
        for page in ("Plovex.1", "plovex.1"):
            header = self.read_gzip(f"usr/share/man/man1/{page}.gz").splitlines()[0]
            self.assertIn(f'"Plovex {VERSION}"', header, page)
        self.assertEqual(run([self.path("usr/bin/plovex"), "--version"]).stdout.split(),
                         ["plovex-server", VERSION])

    def test_icons_at_every_hicolor_size(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                with open(self.path(f"usr/share/icons/hicolor/{size}x{size}/apps/plovex.png"),
                          "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(head[12:16], b"IHDR")
                self.assertEqual(struct.unpack(">II", head[16:24]), (size, size))

    def test_every_linked_library_is_a_dependency(self):
        depends = {re.match(r"[\w.+-]+", d.strip()).group(0)
                   for d in self.control["Depends"].split(",")}
        libraries = {}
        for line in run(["ldconfig", "-p"]).stdout.splitlines():
            match = re.match(r"\s+(\S+) \(libc6,x86-64[^)]*\) => (\S+)", line)
            if match:
                libraries.setdefault(match.group(1), match.group(2))
        for program in ("Plovex", "plovex-server"):
            dump = run(["objdump", "-p", self.path(f"{APP_DIR}/Contents/MacOS/{program}")]).stdout
            for soname in re.findall(r"NEEDED\s+(\S+)", dump):
                with self.subTest(program=program, library=soname):
                    self.assertIn(soname, libraries)
                    path = libraries[soname]
                    owner = run(["dpkg", "-S", path])
                    if owner.returncode != 0:  # merged /usr: dpkg may know the other spelling
                        owner = run(["dpkg", "-S", os.path.realpath(path)])
                    package = owner.stdout.split(":")[0]
                    self.assertIn(package, depends, f"{soname} comes from {package}")

    def test_manual_pages_cover_what_help_prints(self):
        help_text = run([self.path("usr/bin/plovex"), "--help"]).stdout
        roff = self.read_gzip("usr/share/man/man1/plovex.1.gz")
        documented = option_tokens(roff_to_text(roff_section(roff, "OPTIONS")))
        self.assertEqual(option_tokens(help_text), documented)
        synopsis = roff_to_text(roff_section(roff, "SYNOPSIS"))
        self.assertIn("serve", synopsis)
        self.assertIn("serve", help_text)
        app_roff = self.read_gzip("usr/share/man/man1/Plovex.1.gz")
        for section in ("OPTIONS", "DATA FOLDER", "FILES", "ENVIRONMENT", "EXIT STATUS"):
            self.assertTrue(roff_section(app_roff, section).strip(), section)
            self.assertTrue(roff_section(roff, section).strip(), section)

    def test_tool_from_bin_opens_a_database(self):
        home = os.path.join(self.tmp.name, "tool-home")
        data = os.path.join(home, "data")
        os.makedirs(home)
        db = sqlite3.connect(os.path.join(home, "shop.db"))
        db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
        db.commit()
        db.close()
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PLOVEX_ASSETS_DIR")}
        env["HOME"] = home
        self.addCleanup(self.stop_server, data)
        # A relative path is taken from the current folder.
        result = run([self.path("usr/bin/plovex"), "--data", data, "shop.db"], cwd=home, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        address = result.stdout.strip()
        self.assertRegex(address, r"^http://127\.0\.0\.1:\d+/c/[\w-]+$")
        with urllib.request.urlopen(address, timeout=10) as page:
            self.assertEqual(page.status, 200)
            self.assertIn("text/html", page.headers["Content-Type"])

    def stop_server(self, data):
        try:
            with open(os.path.join(data, "server.ason")) as f:
                pid = int(re.search(r"pid: (\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), 10, "the server to end on SIGTERM")

    def test_app_without_a_display_says_so_plainly(self):
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        unused = next(n for n in range(700, 800) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and not os.path.exists(f"/tmp/.X{n}-lock"))
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
        base.update({"HOME": self.tmp.name, "XDG_RUNTIME_DIR": runtime})
        cases = [
            ({}, "no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set"),
            ({"DISPLAY": f":{unused}"}, f'cannot open the display ":{unused}"'),
            ({"WAYLAND_DISPLAY": "wayland-gone"}, 'cannot open the display "wayland-gone"'),
        ]
        for extra, message in cases:
            with self.subTest(env=extra):
                result = run([self.path("usr/bin/Plovex")], env={**base, **extra})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("start it from a desktop session", result.stderr)
                self.assertNotIn("Gtk-WARNING", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
