#!/usr/bin/env bash
# The whole test run: set-up, the layout check (scripts/format.sh), both
# builds, every test in each, the race checker's build (tsan) with the tests
# whose programs start workers, then every fuzz target for 15 s from its
# saved inputs. The last line sums up the run:
#   N passed, M failed
# where each ctest test, the layout check and each fuzz target counts once,
# and a step that stopped its tests from running (the set-up, a build, a
# ctest run that ended without its summary) counts as one failure. Exits 0 only when
# nothing failed. KAVEL_JOBS=N caps the parallel jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! bash scripts/setup.sh test; then
  echo "test: the set-up failed" >&2
  failed=$((failed + 1))
fi

# Every source and header laid out as .clang-format says.
if bash scripts/format.sh; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# The programs whose tests start a build's workers, in the process or in the
# kvgen they run (ctest labels tests with their program's name). Builds there
# run on several workers whatever the machine's cores.
tsan_programs='^(ixbuild_test|ixranges_test|fault_sweep_test|ndpool_test|ndslab_test|dos_test|build_cmd_test'
tsan_programs+='|build_safety_test|sharing_test|kvfill_test|recover_test|kvutil_test)$'
tsan_workers=4

for kind in release asan tsan; do
  case "$kind" in
    release) dir=build ;;
    asan) dir=build-asan ;;
    tsan) dir=build-tsan ;;
  esac
  if ! bash scripts/build.sh "$kind"; then
    echo "test: the $kind build failed; its tests did not run" >&2
    failed=$((failed + 1))
    continue
  fi
  echo "== tests ($kind) =="
  wrap=()
  pick=()
  workers=()
  if [ "$kind" = tsan ]; then
    pick=(-L "$tsan_programs")
    workers=(KAVEL_WORKERS=$tsan_workers)
    # Some kernels place memory where the race checker cannot work with it;
    # without address randomisation it can.
    probe=("$dir/tests/dos_test" --gtest_list_tests)
    if ! "${probe[@]}" >/dev/null 2>&1 && setarch "$(uname -m)" -R "${probe[@]}" >/dev/null 2>&1; then
      wrap=(setarch "$(uname -m)" -R)
    fi
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS=second_deadlock_stack=1 \
    "${wrap[@]}" env "${workers[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error "${pick[@]}" \
    -j"${KAVEL_JOBS:-$(nproc)}" | tee "$log"
  rc=${PIPESTATUS[0]}
  # ctest's own count: "98% tests passed, 2 tests failed out of 100".
  counts=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 |
           sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/')
  if [ -z "$counts" ]; then
    echo "test: ctest ($kind) ended without its summary" >&2
    failed=$((failed + 1))
    continue
  fi
  read -r bad total <<<"$counts"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "test: ctest ($kind) failed ($rc) with every test passed" >&2
    failed=$((failed + 1))
  fi
done

# The fuzz targets, 15 s each and side by side (scripts/fuzz.sh SECONDS runs
# them longer); a target passes on its "ok" line, so a finding, or a build
# that failed, fails each target without one.
echo "== fuzz (15 s each) =="
targets=()
for d in tests/fuzz/corpus/*/; do
  targets+=("$(basename "$d")")
done
bash scripts/fuzz.sh 15 "${targets[@]}" | tee "$log"
for t in "${targets[@]}"; do
  if grep -q "^fuzz $t: ok," "$log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
