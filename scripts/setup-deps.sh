#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is already there.
set -euo pipefail

build_pkgs=(build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  libcurl4-openssl-dev libplist-dev libsqlite3-dev
  libcpp-httplib-dev nlohmann-json3-dev libboost-dev
  librsvg2-bin dpkg-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev
  bash dash zsh sqlite3 curl
  xvfb xauth xdotool xclip x11-utils imagemagick dbus dbus-x11 at-spi2-core
  chromium python3 util-linux clang libclang-rt-14-dev
  lintian appstream desktop-file-utils)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then
  want+=("${test_pkgs[@]}")
  # Node.js may come from elsewhere (with its own npm); take Debian's only when there is none.
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
