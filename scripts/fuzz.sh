#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan, build-fuzz/) and runs
# each for SECONDS (default 600), several at once:
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     targets: dd node open build
# KAVEL_JOBS=N caps the targets run at once (default 4); KAVEL_FUZZ_DIR=DIR
# builds and works in DIR instead of build-fuzz/. Each starts from its
# seeds and saved findings (tests/fuzz/corpus/, tests/fuzz/regressions/) and
# the corpus it grew before (build-fuzz/corpus/). A finding is saved to
# build-fuzz/findings/TARGET/ and makes the run fail (the log of each run is
# build-fuzz/logs/TARGET.log); once mended, copy it
# to tests/fuzz/regressions/TARGET/ so that every test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dd node open build)
for t in "${targets[@]}"; do
  [ -d "tests/fuzz/corpus/$t" ] || { echo "fuzz: no target '$t'" >&2; exit 2; }
done

dir=${KAVEL_FUZZ_DIR:-build-fuzz}
log=$(mktemp)
if ! { CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKAVEL_FUZZ=ON -DKAVEL_SANITIZE=ON \
         -DKAVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dir" -j"${KAVEL_JOBS:-$(nproc)}" --target kavel_fuzz; } >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; echo "fuzz: the build failed" >&2; exit 1
fi
rm -f "$log"

# Inputs are written to a private folder in memory; removed at the end.
work=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}" )/kavel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

max_len() {
  case "$1" in dd) echo 4096 ;; *) echo 12288 ;; esac
}

run_one() {
  local t=$1
  local corpus="$root/$dir/corpus/$t" found="$root/$dir/findings/$t"
  mkdir -p "$corpus" "$found" "$work/$t" "$root/$dir/logs"
  # The regressions are read, never written: new inputs go to $corpus.
  local extra=()
  [ -d "$root/tests/fuzz/regressions/$t" ] && extra+=("$root/tests/fuzz/regressions/$t")
  TMPDIR="$work/$t" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -max_len="$(max_len "$t")" -dict="$root/tests/fuzz/dict/$t.dict" \
      -artifact_prefix="$found/" -print_final_stats=1 \
      "$corpus" "$root/tests/fuzz/corpus/$t" "${extra[@]}" >"$root/$dir/logs/$t.log" 2>&1
}

jobs_max=${KAVEL_JOBS:-4}
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
status=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    result=ok
  else
    result=FINDING
    status=1
  fi
  stats=$(grep -E '^stat::(number_of_executed_units|new_units_added):' "$root/$dir/logs/$t.log" |
          sed 's/^stat:://' | tr '\n' ' ')
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$root/$dir/logs/$t.log" | tail -1)
  echo "fuzz $t: $result, ${seconds}s, $cov, $stats"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|kvfuzz:|SUMMARY|Test unit written|^    #[0-9]' "$root/$dir/logs/$t.log" | head -40 >&2
    echo "fuzz $t: the whole log is $dir/logs/$t.log" >&2
  fi
done
exit $status
