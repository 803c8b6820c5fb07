#!/usr/bin/env bash
# Installs, from Debian 12's packages only, everything the build and the tests need. Idempotent:
# packages already present are left alone, so the README commands can call it every time.
set -euo pipefail

packages=(
  # compilers and build
  g++ cmake ninja-build pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # cross build and emulator for the big-endian MIPS run
  g++-mips-linux-gnu qemu-user-static
  # libraries the code links (OpenSSL also serves as the digest benchmark's baseline)
  libssl-dev libexpat1-dev libwebsockets-dev
  # tools the tests use: SQLite's shell on files, time zones, clang for the fuzz targets
  sqlite3 tzdata clang libclang-rt-14-dev
  # the protocol dissector that reads the test vectors of the protocol engines
  tshark
  # real peers for the transport tests: pseudo-terminal pairs, TCP peers, TLS peers
  socat openssl python3 python3-websockets
)

root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Sources fetched from the npm registry at pinned versions (the SQLite amalgamation), unpacked
# outside the tracked tree.
if [ -x "$root/scripts/fetch-sqlite.sh" ]; then
  "$root/scripts/fetch-sqlite.sh"
fi
