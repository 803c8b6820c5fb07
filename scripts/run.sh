#!/usr/bin/env bash
# Builds everything and runs the server on the sample installation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TM_BUILD:-$root/build}
jobs=${TM_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
echo "run: the libraries and tests are built in $build; the tm_server program itself is not part"
echo "run: of the build yet, so there is no server to start on the sample installation."
