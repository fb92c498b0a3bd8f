#!/usr/bin/env bash
# scripts/test.sh's last line and exit status, for runs whose steps are
# stand-ins: a set-up, the layout check, three builds, three ctest runs and
# four fuzz targets that pass or fail as each case says. Run by ctest as
#   bash summary_check.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: summary_check.sh SOURCE_DIR}
t=$(mktemp -d "${TMPDIR:-/tmp}/kavel-summary.XXXXXX")
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/scripts" "$t/bin" "$t/tests/fuzz/corpus/"{dd,node,open,build}
cp "$src/scripts/test.sh" "$t/scripts/"
echo 'exit "${SETUP_RC:-0}"' >"$t/scripts/setup.sh"
echo 'exit "${FORMAT_RC:-0}"' >"$t/scripts/format.sh"
echo '[ "$1" = "${FAIL_BUILD:-}" ] && exit 1; exit 0' >"$t/scripts/build.sh"
cat >"$t/scripts/fuzz.sh" <<'STUB'
[ -n "${FUZZ_BUILD_FAIL:-}" ] && { echo "fuzz: the build failed" >&2; exit 1; }
shift
for x in "$@"; do
  if [ "$x" = "${FUZZ_FIND:-}" ]; then echo "fuzz $x: FINDING, 15s"; else echo "fuzz $x: ok, 15s, 9 runs"; fi
done
STUB
# ctest --test-dir DIR ...: 10 tests in build/, 20 in build-asan/, 5 in
# build-tsan/ (those picked by label, on several workers).
cat >"$t/bin/ctest" <<'STUB'
#!/usr/bin/env bash
[ "$2" = build ] && { echo "100% tests passed, 0 tests failed out of 10"; exit 0; }
if [ "$2" = build-tsan ]; then
  [[ " $* " == *" -L "* && "${KAVEL_WORKERS:-}" -gt 1 ]] || { echo "No tests were found!!!"; exit 8; }
  [ -n "${TSAN_BAD:-}" ] && { echo "80% tests passed, 1 tests failed out of 5"; exit 8; }
  echo "100% tests passed, 0 tests failed out of 5"
  exit 0
fi
[ -n "${ASAN_BAD:-}" ] && { echo "The following tests FAILED:"; echo "90% tests passed, 2 tests failed out of 20"; exit 8; }
[ -n "${ASAN_NONE:-}" ] && { echo "No tests were found!!!"; exit 8; }
[ -n "${ASAN_RC:-}" ] && { echo "100% tests passed, 0 tests failed out of 20"; exit 8; }
echo "100% tests passed, 0 tests failed out of 20"
STUB
chmod +x "$t/bin/ctest"

problems=0
# case: environment, expected last line, expected status (0 or 1)
while IFS='|' read -r env want code; do
  out=$(cd / && env $env PATH="$t/bin:$PATH" bash "$t/scripts/test.sh" 2>/dev/null)
  rc=$?
  [ "$rc" -eq 0 ] || rc=1
  last=$(tail -n 1 <<<"$out")
  if [ "$last" != "$want" ] || [ "$rc" != "$code" ]; then
    echo "[$env] last line '$last', status $rc; want '$want', status $code"
    problems=1
  fi
done <<'CASES'
X=0|40 passed, 0 failed|0
ASAN_BAD=1|38 passed, 2 failed|1
ASAN_NONE=1|20 passed, 1 failed|1
ASAN_RC=1|40 passed, 1 failed|1
FAIL_BUILD=release|30 passed, 1 failed|1
FAIL_BUILD=asan FUZZ_FIND=node|19 passed, 2 failed|1
FAIL_BUILD=tsan|35 passed, 1 failed|1
TSAN_BAD=1|39 passed, 1 failed|1
FUZZ_BUILD_FAIL=1|36 passed, 4 failed|1
SETUP_RC=1|40 passed, 1 failed|1
FORMAT_RC=1|39 passed, 1 failed|1
CASES
exit $problems
