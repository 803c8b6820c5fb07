#!/usr/bin/env bash
# Builds everything and runs the server in the console on the sample installation (sample/):
# the program is placed in sample/bin/, its configuration is sample/conf.xml and sample/all.cfg,
# and everything it writes (stored signals, saved values, logs, temporary files) stays in
# sample/. Press ENTER to stop it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TM_BUILD:-$root/build}
jobs=${TM_JOBS:-$(nproc)}
sample=$root/sample

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs" --target tm_server

# The program reads pars_default.json beside itself; it keeps every folder inside the sample.
install -m 0755 "$build/app/tm_server" "$sample/bin/tm_server"
cat > "$sample/bin/pars_default.json" <<JSON
{"dirs": {"CONFIG": "$sample", "SIGS": "$sample/data/sigs", "DB": "$sample/data/db",
          "TMPLOGS": "$sample/data/vol", "TMP": "$sample/data/tmp"}}
JSON
# The persistent archive folder, as a router's set-up prepares it (without it the archives live
# in the temporary folder).
mkdir -p "$sample/data/db/tm_db"
cd "$sample"
exec "$sample/bin/tm_server"
