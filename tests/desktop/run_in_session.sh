#!/bin/sh
# Runs a command in a private X server and D-Bus session, like
#   xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- COMMAND...
# but the X server picks its free display itself (-displayfd), so test runs that start at the
# same time, from this suite or another, never race for one display.
set -u
dir=$(mktemp -d /tmp/plovex-x-XXXXXX)
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
# The display number is written once the server accepts connections.
tries=0
until [ -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 400 ]; then
    echo "run_in_session: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=":$(cat "$dir/display")" dbus-run-session -- "$@"
