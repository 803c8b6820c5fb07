#!/usr/bin/env bash
# Runs the browser tests of the web pages (web/e2e/*.test.js) in Debian's headless Chromium
# against the server of a build: scripts/e2e.sh [build folder]. Without a Chromium (TM_CHROMIUM
# or `chromium` on PATH) it prints that the tests were skipped and succeeds. Screenshots of every
# step go to <build>/e2e-shots/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

chromium=${TM_CHROMIUM:-}
if [ -z "$chromium" ]; then
  chromium=$(command -v chromium || command -v chromium-browser || true)
fi
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "e2e: no chromium found (TM_CHROMIUM or PATH): browser tests skipped"
  exit 0
fi
command -v node >/dev/null || { echo "e2e: node is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
modules=$root/deps/node-e2e/node_modules
[ -d "$modules/puppeteer-core" ] || { echo "e2e: $modules/puppeteer-core is missing: run scripts/install-deps.sh" >&2; exit 1; }
server=$build/app/tm_server
[ -x "$server" ] || { echo "e2e: $server not found: build first" >&2; exit 1; }

shots=$build/e2e-shots
rm -rf "$shots"
mkdir -p "$shots"

# The flow tests at the top of web/e2e/ only (web/e2e/unit/ has the browserless unit tests),
# one file after the other, every test bounded in time.
tests=("$root"/web/e2e/*.test.js)
[ -e "${tests[0]}" ] || { echo "e2e: no tests in $root/web/e2e" >&2; exit 1; }
echo "e2e: ${#tests[@]} test files, chromium $chromium, server $server"
cd "$root"
export TM_CHROMIUM=$chromium TM_SERVER_BIN=$server TM_E2E_SHOTS=$shots NODE_PATH=$modules
status=0
# --test-concurrency and --test-timeout came with Node.js 20.11 (major and minor both count)
if [ "$(node -p 'const [a, b] = process.versions.node.split(".").map(Number); a > 20 || (a === 20 && b >= 11) ? 1 : 0')" = 1 ]; then
  node --test --test-concurrency=1 --test-timeout=120000 "${tests[@]}" || status=1
else
  # an older Node.js (Debian 12 has 18) lacks the concurrency and time-out options: one file at
  # a time (every test carries its own time-out)
  for t in "${tests[@]}"; do
    node --test "$t" || status=1
  done
fi
if [ "$status" -eq 0 ]; then
  echo "e2e: passed (screenshots in $shots)"
else
  echo "e2e: FAILED (screenshots in $shots)" >&2
  exit 1
fi
