#!/usr/bin/env bash
# Builds the project (Release) and runs every test. Usage: scripts/test.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=${TM_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

# The browser tests of the web pages, when a Chromium is there (scripts/e2e.sh tells when not).
if [ -n "${TM_CHROMIUM:-}" ] || command -v chromium >/dev/null || command -v chromium-browser >/dev/null; then
  "$root/scripts/e2e.sh" "$build"
else
  echo "test: no chromium found: the browser tests were skipped"
fi
