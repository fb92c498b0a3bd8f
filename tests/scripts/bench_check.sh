#!/usr/bin/env bash
# bench/compare.sh and bench/run.sh end to end on small fills: the series
# run and print their tables (only when sqlite3 is there; no figure is
# judged), and compare.sh agrees with a reference that is this very build
# and tells one that leaves other files apart. Run by ctest as
#   bash bench_check.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?usage: bench_check.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: bench_check.sh SOURCE_DIR BUILD_DIR}
t=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$t"' EXIT
problems=0
fail() { echo "$1"; problems=1; }

# case: arguments of compare.sh | expected lines that say "same"
while IFS='|' read -r args want; do
  eval "set -- $args"
  out=$(KAVEL_BUILD="$build" KAVEL_REF="$build" KAVEL_BENCH_DIR="$t/compare" \
        bash "$src/bench/compare.sh" "$@" 2>&1)
  rc=$?
  same=$(grep -c 'significant bytes: same ' <<<"$out")
  [ "$rc" = 0 ] && [ "$same" = "$want" ] && grep -q 'every file means the same' <<<"$out" ||
    fail "compare.sh $args: status $rc, $same lines same (want $want):"$'\n'"$out"
done <<'CASES'
--orders random --forms memory 300|1
--dict bench/keys20.dd --orders dups --forms file --env KAVEL_WORKERS=1 --env "" --env KAVEL_CACHE_MB=1 200 300|6
CASES
out=$(KAVEL_BUILD="$build" KAVEL_REF="$build" KAVEL_BENCH_DIR="$t/compare" \
      bash "$src/bench/compare.sh" --dict bench/keys20.dd --env KAVEL_WORKERS=1 --env '' 200 2>&1)
[ "$(grep -c 'new kvgen with: KAVEL_WORKERS=1$' <<<"$out")" = 6 ] &&
  [ "$(grep -c 'new kvgen with: no settings$' <<<"$out")" = 6 ] ||
  fail "compare.sh does not name each build's settings:"$'\n'"$out"

# A reference whose build leaves one index file fewer.
mkdir -p "$t/ref/bench"
ln -s "$build/bench/kvfill" "$t/ref/bench/kvfill"
cat >"$t/ref/kvgen" <<STUB
#!/usr/bin/env bash
"$build/kvgen" "\$@"
rc=\$?
[ "\$1" != build ] || rm -f ledger.i3
exit \$rc
STUB
chmod +x "$t/ref/kvgen"
out=$(KAVEL_BUILD="$build" KAVEL_REF="$t/ref" KAVEL_BENCH_DIR="$t/compare" \
      bash "$src/bench/compare.sh" --orders asc --forms memory 300 2>&1)
rc=$?
[ "$rc" = 1 ] && grep -q 'other files' <<<"$out" && grep -q 'case(s) differ' <<<"$out" ||
  fail "compare.sh missed a file the reference lacks: status $rc:"$'\n'"$out"

# Bad arguments are refused before anything runs.
for args in "--series none" "--series default max" "12x" "--frobnicate"; do
  # shellcheck disable=SC2086
  KAVEL_BUILD="$build" KAVEL_BENCH_DIR="$t/run" bash "$src/bench/run.sh" $args >/dev/null 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "run.sh $args: status $rc, want 2"
done

if command -v sqlite3 >/dev/null && [ -x /usr/bin/time ]; then
  out=$(KAVEL_BUILD="$build" KAVEL_BENCH_DIR="$t/run" KAVEL_BENCH_RUNS=1 KAVEL_BENCH_KEYS= \
        bash "$src/bench/run.sh" --series scale,one-index --series twenty,small-budget,export,salvage 300 2>&1)
  rc=$?
  [ "$rc" = 0 ] || fail "run.sh series: status $rc:"$'\n'"$out"
  # Each series' table and its rows: case name, records, workers.
  for want in '^### scale$' '^| ledger random | 300 | ' '^| ledger dups | 300 | ' \
              '^### one index$' '^| key4 asc | 300 | 1 | ' '^| key16 random | 300 | 1 | ' \
              '^### twenty indexes$' '^| keys20 dups | 300 | ' \
              '^### small budget, random keys, 300 records$' '^| in memory | 300 | ' \
              '^| 1/4 | 300 | [0-9]* | 1 | .* | same |$' '^| 1/10 | 300 | [0-9]* | 1 | .* | same |$' \
              '^### export$' '^| 300 | [0-9.]* | [0-9.]* | ' \
              '^### salvage$' '^| 300 | memory | sound | .* | 0 | ' '^| 300 | file | damaged at [0-9]* | .* | 1 | '; do
    grep -q -- "$want" <<<"$out" || fail "run.sh series: no line like '$want' in:"$'\n'"$out"
  done
  # The default run as before, and the largest count resolved per key order.
  out=$(KAVEL_BUILD="$build" KAVEL_BENCH_DIR="$t/run" KAVEL_BENCH_RUNS=1 KAVEL_BENCH_KEYS= \
        KAVEL_BENCH_FORMS=memory bash "$src/bench/run.sh" 200 2>&1)
  [ "$(grep -c '^[a-z]* *200 memory ' <<<"$out")" = 3 ] || fail "run.sh default:"$'\n'"$out"
  # The SQLite extension's statements beside the exported table's (a
  # sanitized extension cannot load into the system's Python).
  if [ -x /usr/bin/python3 ] && [ -e "$build/sqlext/kavel.so" ] &&
     ! grep -q '^KAVEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    out=$(KAVEL_BUILD="$build" KAVEL_BENCH_DIR="$t/run" bash "$src/bench/run.sh" --series sql-live 300 2>&1)
    for want in '^## SQL in place: 300 ' '^| lookup by key 1 | 1 | ' '^| scan with a WHERE | 1 | ' \
                '^| count(\*) | 1 | ' '^kvutil check '; do
      grep -q -- "$want" <<<"$out" || fail "run.sh sql-live: no line like '$want' in:"$'\n'"$out"
    done
  fi
else
  echo "sqlite3 or /usr/bin/time missing: run.sh's series left out"
fi
exit "$problems"
