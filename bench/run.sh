#!/usr/bin/env bash
# Times "kvgen build -a" on the example ledger and SQLite's CREATE INDEX for
# the same keys over the same records.
#   bash bench/run.sh [RECORDS ...]      (default: 100000 1000000)
# Needs a release build (bash scripts/build.sh release; KAVEL_BUILD=DIR picks
# another build tree). Work files go to DIR/bench-run/; the table goes to
# standard output. The kvgen figure is the whole process (open, delete and
# recreate the index files, scan, insert, close); the SQLite figure is one
# sqlite3 process running only the CREATE INDEX statements on a table loaded
# beforehand.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/${KAVEL_BUILD:-build}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
for n in "${counts[@]}"; do
  case "$n" in ''|*[!0-9]*) echo "run: record counts must be whole numbers, not '$n'" >&2; exit 2 ;; esac
done
for p in kvgen bench/kvfill bench/kvinfo; do
  [ -x "$bin/$p" ] || { echo "run: $bin/$p missing; run: bash scripts/build.sh release" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "run: sqlite3 missing; run: bash scripts/setup.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || bash "$root/scripts/setup.sh"

work="$bin/bench-run"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$root/examples/ledger.dd" ledger.dd

now() { date +%s.%N; }
# Runs a command under /usr/bin/time; sets secs (wall) and rss_kb (peak).
timed() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "%M" -o rss.txt "$@" >/dev/null
  t1=$(now)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rss_kb=$(tail -1 rss.txt)
}

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: $(nproc) CPUs${model:+, $model}; sqlite $(sqlite3 --version | cut -d' ' -f1)"
printf "%-8s %9s %9s %11s %12s %9s %8s\n" case records "kvgen s" "rec/s" "peak RSS MB" "sqlite s" ratio
for n in "${counts[@]}"; do
  for order in asc random dups; do
    rm -f ledger.dat ledger.i* ledger.FRE records.csv schema.sql ledger.sqlite
    "$bin/kvgen" create -ti ledger secret ledger >/dev/null
    "$bin/bench/kvfill" ledger secret --count "$n" --order "$order" \
      --csv records.csv --sql schema.sql >/dev/null
    timed "$bin/kvgen" build -a secret ledger
    kv_secs=$secs kv_rss=$rss_kb
    "$bin/bench/kvinfo" secret ledger >"info-$order-$n.txt" ||
      { echo "run: the built indexes of $order/$n do not check out:" >&2; cat "info-$order-$n.txt" >&2; exit 1; }

    grep '^CREATE TABLE' schema.sql >table.sql
    grep '^CREATE INDEX' schema.sql >indexes.sql
    sqlite3 ledger.sqlite <table.sql
    sqlite3 ledger.sqlite ".import --csv --skip 1 records.csv records"
    timed sqlite3 ledger.sqlite <indexes.sql
    sq_secs=$secs

    awk -v c="$order" -v n="$n" -v k="$kv_secs" -v m="$kv_rss" -v s="$sq_secs" 'BEGIN {
      printf "%-8s %9d %9.3f %11.0f %12.1f %9.3f %8.2f\n", c, n, k, (k > 0 ? n / k : 0),
             m / 1024, s, (s > 0 ? k / s : 0) }'
  done
done
