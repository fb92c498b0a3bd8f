#!/usr/bin/env bash
# Times "kvgen build -a" on the example ledger (three indexes: an ascending
# number, a 12-byte name, name and date) against SQLite's CREATE INDEX and an
# in-memory sort of the same (key, row) pairs, side by side in one run, then
# the many-keys curve (bench/manykeys.sh).
#   bash bench/run.sh [RECORDS ...]      (default: 100000 1000000)
# Settings: KAVEL_BENCH_RUNS (runs per figure, the median is shown; default
# 3), KAVEL_BENCH_FORMS (record forms, default "memory file"),
# KAVEL_BENCH_KEYS (key counts of the many-keys curve, bench/manykeys.sh's
# default 1000 to 32767; empty skips it). KAVEL_WORKERS and KAVEL_CACHE_MB
# reach kvgen as usual; the "1 worker" column always builds on one thread.
# Needs a release build (bash scripts/build.sh release; KAVEL_BUILD=DIR picks
# another build tree) and sqlite3 (bash scripts/setup.sh bench). Work files
# go to DIR/bench-run/; the table goes to standard output. The kvgen figure is
# the whole process (open, new index files, scan, insert, close); the SQLite
# figure is one sqlite3 process running only the CREATE INDEX statements on a
# table loaded beforehand; the sort figure is making and sorting the pairs of
# all three indexes in memory, without loading them. Peak memory is each
# process's maximum resident set.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/${KAVEL_BUILD:-build}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
for n in "${counts[@]}"; do
  case "$n" in ''|*[!0-9]*) echo "run: record counts must be whole numbers, not '$n'" >&2; exit 2 ;; esac
done
runs=${KAVEL_BENCH_RUNS:-3}
forms=${KAVEL_BENCH_FORMS:-memory file}
keycounts=${KAVEL_BENCH_KEYS-1000 2000 4000 8000 16000 32767}
for p in kvgen bench/kvfill bench/kvinfo bench/kvsort; do
  [ -x "$bin/$p" ] || { echo "run: $bin/$p missing; run: bash scripts/build.sh release" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "run: sqlite3 missing; run: bash scripts/setup.sh bench" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "run: /usr/bin/time missing; run: bash scripts/setup.sh bench" >&2; exit 1; }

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
  /usr/bin/time -f "%M" -o rss.txt "$@" >out.txt
  t1=$(now)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rss_kb=$(tail -1 rss.txt)
}
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

workers=${KAVEL_WORKERS:-}
case "$workers" in ''|*[!0-9]*|0) workers=$(nproc) ;; esac
[ "$workers" -le 3 ] || workers=3

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: $(nproc) CPUs${model:+, $model}; sqlite $(sqlite3 --version | cut -d' ' -f1)"
echo "kvgen: $workers worker(s) for 3 indexes; cache ${KAVEL_CACHE_MB:+$KAVEL_CACHE_MB MiB}${KAVEL_CACHE_MB:-the default (a quarter of memory, at least 256 MiB)}; medians of $runs runs"
echo "load average at the start: $(load)"
printf "%-7s %8s %-6s %8s %8s %7s %8s %7s %7s %7s %7s %7s\n" case records form "kvgen s" "1 wkr s" \
  "kv MB" "sqlite s" "sq MB" "sort s" "so MB" "kv/sq" "kv/sort"
for n in "${counts[@]}"; do
  for order in asc random dups; do
    # SQLite and the sort see the same pairs whatever kvgen's record form.
    rm -f ledger.dat ledger.i* records.csv schema.sql ledger.sqlite loaded.sqlite
    "$bin/kvgen" create -ti ledger secret ledger >/dev/null
    "$bin/bench/kvfill" ledger secret --count "$n" --order "$order" \
      --csv records.csv --sql schema.sql >/dev/null
    grep '^CREATE TABLE' schema.sql >table.sql
    grep '^CREATE INDEX' schema.sql >indexes.sql
    sqlite3 loaded.sqlite <table.sql
    sqlite3 loaded.sqlite ".import --csv --skip 1 records.csv records"
    sq=() so=()
    for _ in $(seq "$runs"); do
      cp loaded.sqlite ledger.sqlite
      timed sqlite3 ledger.sqlite <indexes.sql
      sq+=("$secs") sq_rss=$rss_kb
      timed "$bin/bench/kvsort" records.csv schema.sql
      so+=("$(sed -n 's/.*indexes, \([0-9.]*\) s/\1/p' out.txt)") so_rss=$rss_kb
    done
    sq_secs=$(median "${sq[@]}") so_secs=$(median "${so[@]}")

    for form in $forms; do
      extra=()
      [ "$form" = file ] && extra=(--convert)
      rm -f ledger.dat ledger.i*
      "$bin/kvgen" create -ti ledger secret ledger >/dev/null
      "$bin/bench/kvfill" ledger secret --count "$n" --order "$order" "${extra[@]}" >/dev/null
      kv=() one=()
      for _ in $(seq "$runs"); do
        timed "$bin/kvgen" build -a secret ledger
        kv+=("$secs") kv_rss=$rss_kb
        timed env KAVEL_WORKERS=1 "$bin/kvgen" build -a secret ledger
        one+=("$secs")
      done
      "$bin/bench/kvinfo" secret ledger >"info-$order-$form-$n.txt" ||
        { echo "run: the built indexes of $order/$form/$n do not check out:" >&2
          cat "info-$order-$form-$n.txt" >&2; exit 1; }
      awk -v c="$order" -v n="$n" -v f="$form" -v k="$(median "${kv[@]}")" -v o="$(median "${one[@]}")" \
          -v m="$kv_rss" -v s="$sq_secs" -v sm="$sq_rss" -v t="$so_secs" -v tm="$so_rss" 'BEGIN {
        printf "%-7s %8d %-6s %8.3f %8.3f %7.1f %8.3f %7.1f %7.3f %7.1f %7.2f %7.2f\n", c, n, f, k, o,
               m / 1024, s, sm / 1024, t, tm / 1024, (s > 0 ? k / s : 0), (t > 0 ? k / t : 0) }'
    done
  done
done
echo "load average after the key orders: $(load)"

# The many-keys curve (bench/manykeys.sh): create and build of an empty
# database with 1,000 to 32,767 indexes.
[ -n "$keycounts" ] || exit 0
echo
# shellcheck disable=SC2086
KAVEL_BUILD="${KAVEL_BUILD:-build}" bash "$root/bench/manykeys.sh" $keycounts
echo "load average at the end: $(load)"
