"""A private copy of the built app and a private home, for the Python drivers that run the real
app."""

import os
import shutil


def copy_package(built, root, server, server_name="plovex-server"):
    """Makes root/Plovex.app from the built package: a copy of its app executable (a copy, not a
    link: the package is found from the executable's real path), server as server_name beside
    it, and links to the rest. Returns the new package's path."""
    package = os.path.join(root, "Plovex.app")
    macos = os.path.join(package, "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(os.path.join(built, "Contents", "MacOS", "Plovex"), macos)
    shutil.copy2(server, os.path.join(macos, server_name))
    for name in ("Info.plist", "Resources"):
        source = os.path.join(built, "Contents", name)
        if os.path.exists(source):
            os.symlink(source, os.path.join(package, "Contents", name))
    return package


def home_environment(home):
    """This process's environment with home as HOME, the XDG folders under it and a plain
    shell."""
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "SHELL": "/bin/sh",
    })
    return env
