#!/usr/bin/env bash
# Load benchmark of the operator client page in headless Chromium against the server of a build:
# scripts/bench-web-page.sh [build folder] [seconds=300]. 1000 signals, about 500 changing per
# second; prints a table of 10 s samples (DOM nodes, JS heap, main-thread busy share, websocket
# traffic, delay from a change to the drawn cell) and a JSON summary. Measures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-300}

chromium=${TM_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] && [ -x "$chromium" ] || { echo "bench-web-page: no chromium (TM_CHROMIUM or PATH)" >&2; exit 1; }
modules=$root/deps/node-e2e/node_modules
[ -d "$modules/puppeteer-core" ] || { echo "bench-web-page: $modules/puppeteer-core is missing: run scripts/install-deps.sh" >&2; exit 1; }
server=$build/app/tm_server
[ -x "$server" ] || { echo "bench-web-page: $server not found: build first" >&2; exit 1; }

mkdir -p "$build/e2e-shots"
cd "$root"
TM_CHROMIUM=$chromium TM_SERVER_BIN=$server TM_E2E_SHOTS=$build/e2e-shots NODE_PATH=$modules \
  exec node "$root/web/e2e/bench_page.js" "$seconds"
