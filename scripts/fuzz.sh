#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan, build-fuzz/) and runs
# each for SECONDS (default 600), several at once:
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     targets: dd node open build ranges sqlread
# KAVEL_JOBS=N caps the targets run at once (default 4); KAVEL_FUZZ_DIR=DIR
# builds and works in DIR instead of build-fuzz/; KAVEL_FUZZ_KEEP_GOING=1
# keeps a target fuzzing after a finding (libFuzzer's fork mode: an idle
# parent and one working child per target), for long runs that should
# gather every finding rather than stop at the first; KAVEL_WORKERS=N caps
# the threads of each index build (dd and build targets). Each starts from its
# seeds and saved findings (tests/fuzz/corpus/, tests/fuzz/regressions/) and
# the corpus it grew before (build-fuzz/corpus/). A finding is saved to
# build-fuzz/findings/TARGET/ and makes the run fail (the log of each run is
# build-fuzz/logs/TARGET.log); once mended, copy it
# to tests/fuzz/regressions/TARGET/ so that every test build replays it.
set -euo pipefail
# The whole script is one block, read before it runs: an edit of this file
# during a long run cannot change what the run does next.
{
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dd node open build ranges sqlread)
for t in "${targets[@]}"; do
  [ -d "tests/fuzz/corpus/$t" ] || { echo "fuzz: no target '$t'" >&2; exit 2; }
done

dir=${KAVEL_FUZZ_DIR:-build-fuzz}
log=$(mktemp)
if ! { CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKAVEL_FUZZ=ON -DKAVEL_SANITIZE=ON \
         -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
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
  local going=()
  [ "${KAVEL_FUZZ_KEEP_GOING:-0}" = 1 ] &&
    going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  TMPDIR="$work/$t" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -max_len="$(max_len "$t")" -dict="$root/tests/fuzz/dict/$t.dict" \
      -artifact_prefix="$found/" -print_final_stats=1 \
      "${going[@]}" "$corpus" "$root/tests/fuzz/corpus/$t" "${extra[@]}" >"$root/$dir/logs/$t.log" 2>&1
}

jobs_max=${KAVEL_JOBS:-4}
touch "$work/start"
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
  tlog="$root/$dir/logs/$t.log"
  # A run that keeps going exits 0 after findings: what it saved tells.
  if wait "${pids[$i]}" && [ -z "$(find "$root/$dir/findings/$t" -type f -newer "$work/start")" ]; then
    result=ok
  else
    result=FINDING
    status=1
  fi
  # The executions are the last "#N" libFuzzer printed, in either mode.
  runs=$(grep -Eo '^#[0-9]+' "$tlog" | tail -1 | tr -d '#' || true)
  added=$(grep -E '^stat::new_units_added:' "$tlog" | sed 's/.*: *//' || true)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$tlog" | tail -1 || true)
  echo "fuzz $t: $result, ${seconds}s, ${runs:-0} runs, $cov${added:+, $added new inputs}"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|kvfuzz:|SUMMARY|Test unit written|^    #[0-9]' "$tlog" | head -40 >&2
    echo "fuzz $t: the whole log is $dir/logs/$t.log, its findings in $dir/findings/$t/" >&2
  fi
done
exit $status
}
