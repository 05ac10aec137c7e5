#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it for SECONDS (default 60).
# Run inside the toolchain: ./dev run -- fuzz/run.sh 60
# FUZZ_BUILD names the build folder (default: $FLANKMIND_BUILD-fuzz).
set -euo pipefail

seconds=${1:-60}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/${FUZZ_BUILD:-${FLANKMIND_BUILD:-build}-fuzz}
cxx=$(command -v clang++ || command -v clang++-21) || { echo "fuzz/run.sh: clang++ not found" >&2; exit 1; }

if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$top/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
fi
cmake --build "$dir" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }

# The corpus lives in the build folder and grows from run to run.
mkdir -p "$dir/corpus"
log=$dir/fuzz.log
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rc=0
"$dir/fuzz_minimax" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$log" 2>&1 || rc=$?
if ((rc != 0)); then
  tail -n 60 "$log" >&2
  echo "fuzz/run.sh: fuzz_minimax failed (exit $rc); full log in $log, crash input in $dir/" >&2
  exit "$rc"
fi
grep -h -E '^Done [0-9]+ runs' "$log" |
  sed 's/^/fuzz: /'
