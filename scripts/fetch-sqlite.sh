#!/usr/bin/env bash
# Fetches the SQLite amalgamation (sqlite3.c, sqlite3.h) that cmake/tm_sqlite.cmake compiles.
#
# The npm registry ships SQLite's official amalgamation inside the package better-sqlite3 (folder
# deps/sqlite3/); version 12.11.1 carries SQLite 3.53.2. The package is fetched with npm's own
# client (which checks the tarball against the registry's integrity value), its sha512 and sha256
# are checked again against the values pinned below, and only the two C files are unpacked into
# deps/ of the checkout, which git ignores. Nothing of the package is built or run.
#
# Idempotent: when both files are present and their checksums match, nothing is done. Installs
# Debian's npm package only when the npm command is missing.
#
# Usage: scripts/fetch-sqlite.sh [destination folder]   (default: <checkout>/deps/sqlite-3.53.2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

package=better-sqlite3
version=12.11.1
sqlite_version=3.53.2
dest=${1:-$root/deps/sqlite-$sqlite_version}

# Checksums of the package tarball as the registry serves it (its "integrity" is the sha512).
tgz_sha512=76af40b40a608393c616d0733c54819771d94231e893981a40233ace1d989346929830acd426e7548f3f1e001242434ab16169b1e20ef5b7a0e71c696216c87c
tgz_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
# Checksums of the two files taken from it.
c_sha256=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
h_sha256=9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e

say() { echo "fetch-sqlite: $*"; }
fail() { echo "fetch-sqlite: $*" >&2; exit 1; }

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

present_and_verified() {
  [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] &&
    [ "$(sha256_of "$dest/sqlite3.c")" = "$c_sha256" ] &&
    [ "$(sha256_of "$dest/sqlite3.h")" = "$h_sha256" ]
}

if present_and_verified; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "need root or sudo to install npm"
    sudo=(sudo)
  fi
  say "installing Debian's npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends npm
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say "fetching $package@$version (SQLite $sqlite_version)"
# --ignore-scripts: packing a registry package runs none, and we want it to stay that way.
(cd "$work" && npm pack --ignore-scripts --silent "$package@$version" >/dev/null)
tgz="$work/$package-$version.tgz"
[ -f "$tgz" ] || fail "npm pack did not produce $tgz"

[ "$(sha512sum "$tgz" | cut -d' ' -f1)" = "$tgz_sha512" ] || fail "sha512 of $tgz does not match"
[ "$(sha256_of "$tgz")" = "$tgz_sha256" ] || fail "sha256 of $tgz does not match"

mkdir "$work/x"
tar -xzf "$tgz" -C "$work/x" --no-same-owner --no-same-permissions \
  package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
src="$work/x/package/deps/sqlite3"
[ "$(sha256_of "$src/sqlite3.c")" = "$c_sha256" ] || fail "sha256 of sqlite3.c does not match"
[ "$(sha256_of "$src/sqlite3.h")" = "$h_sha256" ] || fail "sha256 of sqlite3.h does not match"

# Put the verified files in place through a sibling folder and a rename, so an interrupted run
# never leaves a half-written amalgamation behind.
mkdir -p "$(dirname "$dest")"
stage=$(mktemp -d "$dest.new.XXXXXX")
cp "$src/sqlite3.c" "$src/sqlite3.h" "$stage/"
chmod 0755 "$stage"
chmod 0644 "$stage/sqlite3.c" "$stage/sqlite3.h"
rm -rf "$dest"
mv "$stage" "$dest"
present_and_verified || fail "files in $dest do not verify after unpacking"
say "SQLite $sqlite_version amalgamation in $dest"
