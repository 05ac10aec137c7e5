#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it for SECONDS (default 60).
# Run inside the toolchain: ./dev run -- fuzz/run.sh 60
# FUZZ_BUILD names the build folder (default: $FLANKMIND_BUILD-fuzz).
set -euo pipefail

seconds=${1:-60}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/${FUZZ_BUILD:-${FLANKMIND_BUILD:-build}-fuzz}
cxx=$(command -v clang++ || command -v clang++-21) || { echo "fuzz/run.sh: clang++ not found" >&2; exit 1; }

# The project itself with the fuzz target on; the modules, tests and
# benchmarks of that build are not needed.
if [[ ! -f $dir/build.ninja ]] || ! grep -q '^FLANKMIND_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  python=$(command -v python3.14 || command -v python3)
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DFLANKMIND_FUZZ=ON -DFLANKMIND_TESTS=OFF -DFLANKMIND_BENCH=OFF \
    -DPython_EXECUTABLE="$python" >/dev/null
fi
cmake --build "$dir" --target fuzz_minimax >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }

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
