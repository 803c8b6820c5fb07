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
  # Modbus peers: pymodbus's server (with its serial transports) and libmodbus for a C peer
  python3-pymodbus python3-serial python3-serial-asyncio libmodbus-dev
  # a Modbus master of its own for the server tests
  mbpoll
  # an SNMP agent and the snmpget tool for the SNMP source's tests
  snmp snmpd
  # the browser of the web page tests (driven by puppeteer-core; never downloaded by npm)
  chromium
)

root=$(cd "$(dirname "$0")/.." && pwd)

# Node.js and npm run the browser tests; Debian's packages only when the commands are missing
# (a newer Node.js installed otherwise is kept).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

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

# The browser-test driver (puppeteer-core, pinned by web/e2e/package-lock.json) from the npm
# registry into deps/node-e2e/ (git-ignored): again only when node_modules is missing or the lock
# file changed. Its install scripts are not run, so no browser is ever downloaded. npm ci reads
# the lock file in place; what marks an install as done is installed.lock, a copy of the lock file
# written only after npm ci succeeded, so a failed or interrupted install is redone next time.
e2e_src=$root/web/e2e
e2e_dir=$root/deps/node-e2e
if [ -f "$e2e_src/package-lock.json" ]; then
  if [ ! -d "$e2e_dir/node_modules/puppeteer-core" ] || ! cmp -s "$e2e_src/package-lock.json" "$e2e_dir/installed.lock"; then
    echo "install-deps: installing the browser-test packages into $e2e_dir"
    mkdir -p "$e2e_dir"
    rm -f "$e2e_dir/installed.lock"
    cp "$e2e_src/package.json" "$e2e_dir/"
    cp "$e2e_src/package-lock.json" "$e2e_dir/"
    (cd "$e2e_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
    cp "$e2e_src/package-lock.json" "$e2e_dir/installed.lock"
  fi
fi
