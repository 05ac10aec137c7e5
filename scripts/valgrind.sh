#!/usr/bin/env bash
# Valgrind memcheck over the C++ tests: no memory errors and no bytes
# definitely lost. Run inside the toolchain, after a build:
#   ./dev run -- scripts/valgrind.sh [GTEST_FILTER]
# The filter (default: everything) narrows engine_tests; concurrency_tests
# and endgame_tests always run whole.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/${FLANKMIND_BUILD:-build}
filter=${1:-*}
status=0
for test in "engine_tests --gtest_filter=$filter" "concurrency_tests" "endgame_tests"; do
  read -r exe args <<<"$test"
  log=$dir/valgrind-$exe.log
  echo "valgrind: $exe ${args:-}"
  if ! valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --error-exitcode=99 --log-file="$log" \
    "$dir/tests/cpp/$exe" ${args:-} --gtest_brief=1 >"$log.out" 2>&1; then
    status=1
    tail -n 30 "$log.out"
  fi
  grep -E 'ERROR SUMMARY|definitely lost|LEAK SUMMARY|All heap blocks were freed' "$log" | sed 's/^==[0-9]*== /  /'
done
exit $status
