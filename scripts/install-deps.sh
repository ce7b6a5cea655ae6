#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the project.
# Idempotent: packages already present are skipped, apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git procps
  clang-16 libclang-rt-16-dev llvm-16 clang-format
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libasio-dev libbrotli-dev
  librtmidi-dev libjack-jackd2-dev jackd2
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libsdbus-c++-dev libsystemd-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev libssl-dev
  # test servers and helpers
  xvfb xauth x11-utils x11-apps imagemagick dbus python3-dbus python3-gi libxtst-dev
  openssl minisign
  fonts-noto-cjk fonts-noto-color-emoji
  # page build
  nodejs
  # page layout checks (driven by playwright-core, no browser download)
  chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# One query for every package: the already-installed path stays cheap.
declare -A installed=()
while read -r state name; do
  if [ "$state" = "ii" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install-deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # jackd2 asks about realtime priority; the tests run it without.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q npm
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$ROOT/frontend/package-lock.json" ]; then
  if [ ! -d "$ROOT/frontend/node_modules" ] || [ "$ROOT/frontend/package-lock.json" -nt "$ROOT/frontend/node_modules/.package-lock.json" ]; then
    echo "[install-deps] npm ci in frontend/"
    (cd "$ROOT/frontend" && npm ci --no-audit --no-fund)
  fi
fi
echo "[install-deps] done"
