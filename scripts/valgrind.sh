#!/usr/bin/env bash
# Valgrind memcheck over the C++ tests: no memory errors and no bytes
# definitely lost. Run inside the toolchain, after a build:
#   ./dev run -- scripts/valgrind.sh [GTEST_FILTER]
# The filter (default: everything) applies to every test executable but
# allocation_test, which is left out: memcheck replaces operator new itself,
# so that test's counting replacement never runs.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/${FLANKMIND_BUILD:-build}
filter=${1:-*}
status=0
for exe in "$dir"/tests/cpp/*_test; do
  name=$(basename "$exe")
  [[ $name == allocation_test ]] && continue
  log=$dir/valgrind-$name.log
  echo "valgrind: $name"
  if ! valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --error-exitcode=99 --log-file="$log" \
    "$exe" --gtest_filter="$filter" --gtest_brief=1 >"$log.out" 2>&1; then
    status=1
    tail -n 30 "$log.out"
  fi
  grep -E 'ERROR SUMMARY|definitely lost|All heap blocks were freed' "$log" | sed 's/^==[0-9]*== /  /'
done
exit $status
