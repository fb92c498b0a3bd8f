#!/usr/bin/env bash
# The whole test run: set-up, both builds, every test in each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
for kind in release asan; do
  bash scripts/build.sh "$kind"
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "== tests ($kind) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j"${KAVEL_JOBS:-$(nproc)}" || status=1
done
# The fuzz targets, 15 s each and side by side, from their saved inputs
# (scripts/fuzz.sh SECONDS runs them longer); any finding fails the run.
echo "== fuzz (15 s each) =="
bash scripts/fuzz.sh 15 || status=1
exit $status
