#!/usr/bin/env bash
# Builds the project with clang in its own folder (which also proves that the code compiles clean
# under clang with the strict warnings), then runs every libFuzzer target of fuzz/ for a bounded
# time, starting from its seed corpus in fuzz/corpus/<target>/. Exits non-zero when the build
# fails or any target reports a finding (crash, sanitizer error, leak, time-out, memory limit);
# the input that caused it is kept in the build folder as <target>-crash-... and the like.
#
# Usage: scripts/fuzz.sh [seconds per target]   (default 20; also TM_FUZZ_SECONDS)
# Environment: TM_FUZZ_BUILD build folder (default build-fuzz), TM_JOBS parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${TM_FUZZ_SECONDS:-20}}
build=${TM_FUZZ_BUILD:-$root/build-fuzz}
jobs=${TM_JOBS:-$(nproc)}
targets=(xml cfg json expr asdu link web_text data send update reserve
         mb_rtu mb_tcp mb_ascii mb_srv_rtu mb_srv_tcp mb_srv_ascii granit lorawan
         dcon_answer ascii_w mercury block_frame xx3020
         ntpq_table snmp_output w1_slave file_number)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTM_FUZZ=ON -DTM_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

failed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/${t}_fuzz"
  seeds="$root/fuzz/corpus/$t"
  # New inputs go to a scratch corpus (the first folder), so the committed seeds stay as they are.
  scratch=$(mktemp -d)
  echo "fuzz: $t for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$build/${t}-" "$scratch" "$seeds"; then
    failed+=("$t")
  fi
  rm -rf "$scratch"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $build)" >&2
  exit 1
fi
echo "fuzz: no findings"
