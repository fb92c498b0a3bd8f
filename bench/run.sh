#!/usr/bin/env bash
# Times "kvgen build -a" against SQLite's CREATE INDEX over the same records.
#   bash bench/run.sh [--series NAME[,NAME ...]] [RECORDS ...]
# Series (--series, repeatable, or KAVEL_BENCH_SERIES; default "default"):
#   default       the example ledger (three indexes: an ascending number, a
#                 12-byte name, name and date) in three key orders and both
#                 record forms, with one worker too and an in-memory sort of
#                 the same (key, row) pairs, then the many-keys curve
#                 (bench/manykeys.sh); RECORDS default 100000 1000000
#   scale         the ledger, random and duplicate keys; RECORDS default
#                 1000000 2000000 4000000 8000000 16000000 max
#   one-index     one 4-byte and one 16-byte key (bench/key4.dd,
#                 bench/key16.dd), ascending and random; default 1000000
#   twenty        twenty indexes (bench/keys20.dd), random and duplicate
#                 keys; default 1000000
#   small-budget  the ledger, random keys, with the cache at a quarter and a
#                 tenth of what the indexes take (the sizes of the index
#                 files the in-memory build writes), against that build;
#                 default 1000000
#   export        kvutil export of the ledger (random keys) into a new SQLite
#                 file with its three indexes, beside kvutil dump --format csv
#                 piped into sqlite3 (.import into the typed table of kvutil
#                 schema, then its CREATE INDEX statements), and the CSV and
#                 JSON lines dumps alone; default 1000000
#   sql-live      the SQLite extension's statements over the ledger against
#                 the same on kvutil export's table, count(*) beside kvutil
#                 check (bench/sqllive.sh); default 1000000
#   limit         the ledger, random keys, beside what bounds any build:
#                 one read of its data file (warm), one write of the bytes
#                 of the index files the build made, and the in-memory sort
#                 of the same (key, row) pairs on every CPU (bench/kvsort);
#                 default 1000000 8000000
#   kvutil        "kvutil load" of the ledger's records as CSV (all their
#                 fields, as "kvutil dump" writes them) into an empty
#                 database, from the file and from standard input ("-",
#                 which it reads once as well), against sqlite3's ".import"
#                 of the same file into an empty table; default 1000000
#   salvage       kvutil salvage of the ledger (random keys) in both record
#                 forms: the sound file, and the same file with the header
#                 of the record at the middle of the file overwritten with
#                 0xFF bytes (its indexes left as they were); the peak
#                 memory beside the data file's size; default 1000000
#   all           every one of them, in this order
# RECORDS, when given, replace the default counts of every series chosen; in
# the four series after the default one, "max" stands for the largest count
# whose data file fits 2^31 - 1 bytes (kvfill --max-count, for each key
# order). Those four fill each case once (memory form), build with kvgen's
# workers (one per CPU, never more than the indexes, or KAVEL_WORKERS) and
# time SQLite twice: at its default (no sorter threads) and with PRAGMA
# threads set to the threads kvgen may run (its workers, and the threads that
# fill an index by ranges when there are more CPUs than indexes; SQLite may
# take fewer, the header says how many it took). Each prints a markdown table with the peak memory of both.
# Settings: KAVEL_BENCH_RUNS (runs per figure, the median is shown; default
# 3), KAVEL_BENCH_FORMS (record forms of the default series, default "memory
# file"), KAVEL_BENCH_KEYS (key counts of the many-keys curve,
# bench/manykeys.sh's default 1000 to 32767; empty skips it),
# KAVEL_BENCH_ORDERS (key orders for the other series instead of theirs).
# KAVEL_WORKERS and KAVEL_CACHE_MB reach kvgen as usual; the "1 worker"
# column always builds on one thread.
# Needs a release build (bash scripts/build.sh release; KAVEL_BUILD=DIR picks
# another build tree), sqlite3 (bash scripts/setup.sh) and /usr/bin/time
# (bash scripts/setup.sh bench). Work files go to DIR/bench-run/
# (KAVEL_BENCH_DIR=DIR2 picks another folder, emptied first), each case's
# removed before the next; the tables go to standard output. The kvgen
# figure is the whole process (open, new index files, scan, insert, close);
# the SQLite figure is one sqlite3 process running only the CREATE INDEX
# statements on a table loaded beforehand; the sort figure is making and
# sorting the pairs of all three indexes in memory, without loading them.
# Peak memory is each process's maximum resident set.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
case "${KAVEL_BUILD:-build}" in
  /*) bin=$KAVEL_BUILD ;;
  *) bin="$root/${KAVEL_BUILD:-build}" ;;
esac
usage() {
  echo "usage: bash bench/run.sh [--series default|scale|one-index|twenty|small-budget|export|sql-live|limit|kvutil|salvage|all] [RECORDS ...]" >&2
  exit 2
}
series=() counts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --series) [ $# -ge 2 ] || usage; series+=(${2//,/ }); shift 2 ;;
    --series=*) v=${1#--series=}; series+=(${v//,/ }); shift ;;
    -h|--help) usage ;;
    -*) echo "run: unknown option '$1'" >&2; usage ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#series[@]} -gt 0 ] || { v=${KAVEL_BENCH_SERIES:-default}; series=(${v//,/ }); }
chosen=()
for s in "${series[@]}"; do
  case "$s" in
    all) chosen+=(default scale one-index twenty small-budget export sql-live limit kvutil salvage) ;;
    default|scale|one-index|twenty|small-budget|export|sql-live|limit|kvutil|salvage) chosen+=("$s") ;;
    *) echo "run: no series '$s'" >&2; usage ;;
  esac
done
with_default=0
for s in "${chosen[@]}"; do [ "$s" != default ] || with_default=1; done
for n in "${counts[@]}"; do
  case "$n" in
    max) [ "$with_default" = 1 ] || continue
         echo "run: 'max' is for the series other than the default one" >&2; exit 2 ;;
    ''|*[!0-9]*) echo "run: record counts must be whole numbers, not '$n'" >&2; exit 2 ;;
  esac
done
runs=${KAVEL_BENCH_RUNS:-3}
forms=${KAVEL_BENCH_FORMS:-memory file}
keycounts=${KAVEL_BENCH_KEYS-1000 2000 4000 8000 16000 32767}
for p in kvgen kvutil bench/kvfill bench/kvinfo bench/kvsort; do
  [ -x "$bin/$p" ] || { echo "run: $bin/$p missing; run: bash scripts/build.sh release" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "run: sqlite3 missing; run: bash scripts/setup.sh" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "run: /usr/bin/time missing; run: bash scripts/setup.sh bench" >&2; exit 1; }

work=${KAVEL_BENCH_DIR:-$bin/bench-run}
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

# The series of today's benchmark: three key orders, both record forms, one
# worker beside the default, the in-memory sort, the many-keys curve.
default_series() {
local counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
local workers=${KAVEL_WORKERS:-}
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
      so+=("$(sed -n 's/.* \([0-9.]*\) s$/\1/p' out.txt)") so_rss=$rss_kb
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
[ -n "$keycounts" ] || return 0
echo
# shellcheck disable=SC2086
KAVEL_BUILD="${KAVEL_BUILD:-build}" bash "$root/bench/manykeys.sh" $keycounts
echo "load average at the end: $(load)"
}

# What kvgen's workers and cache come to, as the engine decides them.
cpus=$(nproc)
worker_setting=${KAVEL_WORKERS:-}
case "$worker_setting" in ''|*[!0-9]*|0) worker_setting=$cpus ;; esac
mem_kb=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
default_mb=$((mem_kb / 4 / 1024))
[ "$default_mb" -ge 256 ] || default_mb=256
case "${KAVEL_CACHE_MB:-}" in
  ''|*[!0-9]*) budget_mb=$default_mb budget_text="$default_mb MiB (the default: a quarter of memory, at least 256 MiB)" ;;
  *) budget_mb=$KAVEL_CACHE_MB budget_text="$KAVEL_CACHE_MB MiB (KAVEL_CACHE_MB)" ;;
esac

# fill NAME ORDER COUNT: a freshly created database NAME (from NAME.dd)
# holding COUNT records, and the same key columns in loaded.sqlite; sets
# nindexes, kv_workers (what kvgen will use), kv_threads (the threads it may
# run), sq_threads (what SQLite takes of PRAGMA threads=kv_threads) and
# filled (the count, "max" resolved).
fill() {
  local name=$1 order=$2 n=$3
  rm -f ./*.dat ./*.i[0-9]* records.csv schema.sql ./*.sqlite
  "$bin/kvgen" create -ti "$name" secret "$name" >/dev/null
  [ "$n" != max ] || n=$("$bin/bench/kvfill" "$name" secret --order "$order" --max-count)
  filled=$n
  "$bin/bench/kvfill" "$name" secret --count "$n" --order "$order" \
    --csv records.csv --sql schema.sql >/dev/null
  grep '^CREATE TABLE' schema.sql >table.sql
  grep '^CREATE INDEX' schema.sql >indexes.sql
  nindexes=$(wc -l <indexes.sql)
  kv_workers=$worker_setting
  [ "$kv_workers" -le "$nindexes" ] || kv_workers=$nindexes
  # Threads beyond the indexes fill them by ranges, unless KAVEL_RANGES=0:
  # SQLite gets as many for its sorter.
  kv_threads=$kv_workers
  [ "${KAVEL_RANGES:-}" = 0 ] || kv_threads=$worker_setting
  sq_threads=$(sqlite3 :memory: "PRAGMA threads=$kv_threads;")
  { echo "PRAGMA threads=$kv_threads;"; cat indexes.sql; } >indexes-threads.sql
  sqlite3 loaded.sqlite <table.sql
  sqlite3 loaded.sqlite ".import --csv --skip 1 records.csv records"
  rm -f records.csv
}

# SQLite's CREATE INDEX on a copy of loaded.sqlite: medians of the time and
# the peak memory at its default (sq_s, sq_kb) and with its threads (sqt_s,
# sqt_kb).
sqlite_times() {
  local a=() am=() b=() bm=()
  for _ in $(seq "$runs"); do
    cp loaded.sqlite work.sqlite
    timed sqlite3 work.sqlite <indexes.sql
    a+=("$secs") am+=("$rss_kb")
    cp loaded.sqlite work.sqlite
    timed sqlite3 work.sqlite <indexes-threads.sql
    b+=("$secs") bm+=("$rss_kb")
  done
  rm -f work.sqlite
  sq_s=$(median "${a[@]}") sq_kb=$(median "${am[@]}")
  sqt_s=$(median "${b[@]}") sqt_kb=$(median "${bm[@]}")
}

# kvgen_times NAME [VAR=VALUE ...]: medians of "kvgen build -a" (kv_s, kv_kb)
# with the settings given; the built database must check out.
kvgen_times() {
  local name=$1 t=() m=()
  shift
  for _ in $(seq "$runs"); do
    timed env "$@" "$bin/kvgen" build -a secret "$name"
    t+=("$secs") m+=("$rss_kb")
  done
  kv_s=$(median "${t[@]}") kv_kb=$(median "${m[@]}")
  "$bin/bench/kvinfo" secret "$name" >info.txt ||
    { echo "run: the built indexes of $name ($*) do not check out:" >&2; cat info.txt >&2; exit 1; }
}

series_header() {
  echo
  echo "### $1"
  echo
  echo "$2; memory form; kvgen: $kv_workers index worker(s) and up to $kv_threads threads, cache $3;" \
    "SQLite: its default (PRAGMA threads 0) and PRAGMA threads=$kv_threads (it took $sq_threads);" \
    "medians of $runs runs;" \
    "load average $(load)"
  echo
}
table_head() {
  printf '| case | records | workers | cache MiB | kvgen s | kvgen MB | sqlite s | sqlite MB | sqlite %st s | sqlite %st MB | kvgen/sqlite | kvgen/sqlite %st |%s\n' \
    "$sq_threads" "$sq_threads" "$sq_threads" "${1:-}"
  printf '|---|---|---|---|---|---|---|---|---|---|---|---|%s\n' "${2:-}"
}
# row CASE CACHE_MiB [EXTRA]: one line of the table from the last figures.
row() {
  awk -v c="$1" -v n="$filled" -v w="$kv_workers" -v b="$2" -v k="$kv_s" -v km="$kv_kb" \
      -v s="$sq_s" -v sm="$sq_kb" -v t="$sqt_s" -v tm="$sqt_kb" -v x="${3:-}" 'BEGIN {
    printf "| %s | %d | %d | %s | %.3f | %.1f | %.3f | %.1f | %.3f | %.1f | %.2f | %.2f |%s\n", c, n, w, b,
           k, km / 1024, s, sm / 1024, t, tm / 1024, (s > 0 ? k / s : 0), (t > 0 ? k / t : 0), x }'
}

# plain_series TITLE COUNTS ORDERS DICT...: every dictionary, order and
# count at kvgen's settings, one table.
plain_series() {
  local title=$1 cs=$2 os=${KAVEL_BENCH_ORDERS:-$3} name order n first=1
  shift 3
  for name in "$@"; do
    cp "$root/$name.dd" .
    name=$(basename "$name")
    for n in $cs; do
      for order in $os; do
        fill "$name" "$order" "$n"
        if [ "$first" = 1 ]; then
          series_header "$title" "dictionaries: $(printf '%s.dd\n' "$@" | paste -sd, | sed 's/,/, /g')" "$budget_text"
          table_head
          first=0
        fi
        sqlite_times
        kvgen_times "$name"
        row "$name $order" "$budget_mb"
      done
    done
  done
  rm -f ./*.dat ./*.i[0-9]* ./*.sqlite
  echo
  echo "load average at the end: $(load)"
}

# The ledger at the cache in force (the in-memory build, whose index files
# say what the indexes take), then at a quarter and a tenth of that.
budget_series() {
  local cs=$1 os=${KAVEL_BENCH_ORDERS:-random} n order need mem_s q f mb files
  for n in $cs; do
    for order in $os; do
      fill ledger "$order" "$n"
      sqlite_times
      kvgen_times ledger
      mem_s=$kv_s
      rm -rf in-memory && mkdir in-memory && cp ledger.i[0-9]* in-memory/
      need=$(cat ledger.i[0-9]* | wc -c)
      series_header "small budget, $order keys, $filled records" \
        "examples/ledger.dd ($nindexes indexes), whose index files take $(awk -v b="$need" 'BEGIN { printf "%.1f", b / 1048576 }') MiB after the in-memory build" \
        "as in each row"
      table_head " vs in-memory | files |" "---|---|"
      row "in memory" "$budget_mb" " 1.00 | - |"
      for f in 4 10; do
        mb=$((need / f / 1048576))
        [ "$mb" -ge 1 ] || mb=1
        kvgen_times ledger "KAVEL_CACHE_MB=$mb"
        files=same
        for q in in-memory/*; do cmp -s "$q" "${q#in-memory/}" || files=differ; done
        row "1/$f" "$mb" " $(awk -v a="$kv_s" -v b="$mem_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') | $files |"
      done
    done
  done
  rm -rf in-memory ./*.dat ./*.i[0-9]* ./*.sqlite
  echo
  echo "load average at the end: $(load)"
}

# export_series COUNTS: kvutil export against the dump piped into sqlite3.
export_series() {
  local n t=() u=() c=() j=() first=1
  for n in $1; do
    rm -f ./*.dat ./*.i[0-9]* ./*.sqlite
    "$bin/kvgen" create -ti ledger secret ledger >/dev/null
    "$bin/bench/kvfill" ledger secret --count "$n" --order random >/dev/null
    "$bin/kvgen" build -a secret ledger >/dev/null
    "$bin/kvutil" schema secret ledger >schema.sql
    grep -v '^--' schema.sql | awk '/^CREATE INDEX|^CREATE UNIQUE/ { exit } { print }' >table.sql
    grep '^CREATE' schema.sql | grep 'INDEX' >indexes.sql
    {
      cat table.sql
      echo ".import --csv --skip 1 /dev/stdin ledger"
      cat indexes.sql
    } >import.sql
    t=() u=() c=() j=()
    for _ in $(seq "$runs"); do
      rm -f export.sqlite
      timed "$bin/kvutil" export secret ledger --sqlite export.sqlite 2>/dev/null
      t+=("$secs")
      rm -f import.sqlite
      timed bash -c "'$bin/kvutil' dump secret ledger --format csv |
        sqlite3 -cmd '.read import.sql' import.sqlite"
      u+=("$secs")
      timed "$bin/kvutil" dump secret ledger --format csv
      c+=("$secs")
      timed "$bin/kvutil" dump secret ledger --format jsonl
      j+=("$secs")
    done
    [ "$(sqlite3 export.sqlite 'SELECT count(*) FROM ledger')" = "$n" ] ||
      { echo "run: the exported file does not hold $n records" >&2; exit 1; }
    [ "$(sqlite3 import.sqlite 'SELECT count(*) FROM ledger')" = "$n" ] ||
      { echo "run: the imported file does not hold $n records" >&2; exit 1; }
    if [ "$first" = 1 ]; then
      echo
      echo "### export"
      echo
      echo "the ledger, random keys, three indexes; medians of $runs runs; load average $(load)"
      echo
      echo "| records | export s | dump + .import + index s | export/import | dump csv s | dump jsonl s | jsonl/csv |"
      echo "|---|---|---|---|---|---|---|"
      first=0
    fi
    awk -v n="$n" -v e="$(median "${t[@]}")" -v i="$(median "${u[@]}")" \
        -v c="$(median "${c[@]}")" -v j="$(median "${j[@]}")" 'BEGIN {
      printf "| %d | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", n, e, i, (i > 0 ? e / i : 0), c, j,
             (c > 0 ? j / c : 0) }'
  done
  rm -f ./*.sqlite
}

# medians N COMMAND...: the median wall time (med_s) and peak memory
# (med_kb) of N runs of the command.
medians() {
  local n=$1 t=() m=()
  shift
  for _ in $(seq "$n"); do
    timed "$@"
    t+=("$secs") m+=("$rss_kb")
  done
  med_s=$(median "${t[@]}") med_kb=$(median "${m[@]}")
}

# The build beside its limits: reading the data file once, writing the
# index files' bytes once, sorting the pairs in memory.
limit_series() {
  local cs=$1 n kv_t rd_t wr_t so_t
  echo
  echo "### limit"
  echo
  echo "examples/ledger.dd, random keys, memory form; medians of $runs runs; load average $(load)"
  echo
  echo "| records | kvgen s | read s | write s | sort s | read+write+sort s | kvgen/limit |"
  echo "|---|---|---|---|---|---|---|"
  for n in $cs; do
    rm -f ./*.dat ./*.i[0-9]* records.csv schema.sql
    "$bin/kvgen" create -ti ledger secret ledger >/dev/null
    "$bin/bench/kvfill" ledger secret --count "$n" --order random --csv records.csv \
      --sql schema.sql >/dev/null
    filled=$n
    kvgen_times ledger
    kv_t=$kv_s
    cat ledger.dat >/dev/null
    medians "$runs" cat ledger.dat
    rd_t=$med_s
    medians "$runs" sh -c 'cat ledger.i[0-9]* >written.bin && rm -f written.bin'
    wr_t=$med_s
    so=()
    for _ in $(seq "$runs"); do
      timed "$bin/bench/kvsort" records.csv schema.sql
      so+=("$(sed -n 's/.* \([0-9.]*\) s$/\1/p' out.txt)")
    done
    so_t=$(median "${so[@]}")
    awk -v n="$filled" -v k="$kv_t" -v r="$rd_t" -v w="$wr_t" -v s="$so_t" 'BEGIN {
      l = r + w + s
      printf "| %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f |\n", n, k, r, w, s, l, (l > 0 ? k / l : 0) }'
    rm -f records.csv
  done
  rm -f ./*.dat ./*.i[0-9]* ./*.sqlite
  echo
  echo "load average at the end: $(load)"
}

# kvutil load against sqlite3 .import, on one CSV of every field.
kvutil_series() {
  local cs=$1 n
  echo
  echo "### kvutil"
  echo
  echo "examples/ledger.dd, random keys; the CSV as kvutil dump writes it; medians of $runs runs; load average $(load)"
  echo
  echo "| records | CSV MB | kvutil load s | kvutil MB | load - s | load - MB | sqlite3 .import s | sqlite3 MB | load/import |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for n in $cs; do
    rm -f ledger.dat ledger.i* ./*.sqlite full.csv
    "$bin/kvgen" create -ti ledger secret ledger >/dev/null
    cp ledger.dat empty.dat
    "$bin/bench/kvfill" ledger secret --count "$n" --order random >/dev/null
    "$bin/kvutil" dump secret ledger >full.csv
    columns=$(head -1 full.csv | sed 's/+tail/tail/')
    kt=() km=() pt=() pm=() st=() sm=()
    for _ in $(seq "$runs"); do
      cp empty.dat ledger.dat
      rm -f ledger.i*
      # exec: the peak memory is kvutil's own; its report goes nowhere.
      timed sh -c 'exec "$0" load secret ledger full.csv 2>/dev/null' "$bin/kvutil"
      kt+=("$secs") km+=("$rss_kb")
      cp empty.dat ledger.dat
      timed sh -c 'exec "$0" load secret ledger - <full.csv 2>/dev/null' "$bin/kvutil"
      pt+=("$secs") pm+=("$rss_kb")
      rm -f import.sqlite
      sqlite3 import.sqlite "CREATE TABLE records($columns);"
      timed sqlite3 import.sqlite ".import --csv --skip 1 full.csv records"
      st+=("$secs") sm+=("$rss_kb")
    done
    awk -v n="$n" -v c="$(stat -c %s full.csv)" -v k="$(median "${kt[@]}")" -v km="$(median "${km[@]}")" \
        -v p="$(median "${pt[@]}")" -v pm="$(median "${pm[@]}")" \
        -v s="$(median "${st[@]}")" -v sm="$(median "${sm[@]}")" 'BEGIN {
      printf "| %d | %.1f | %.3f | %.1f | %.3f | %.1f | %.3f | %.1f | %.2f |\n", n, c / 1048576, k,
             km / 1024, p, pm / 1024, s, sm / 1024, (s > 0 ? k / s : 0) }'
  done
  rm -f ./*.dat ./*.i[0-9]* ./*.sqlite full.csv
  echo
  echo "load average at the end: $(load)"
}

# The header of the first record at or past the middle of the data file
# overwritten with 0xFF bytes: a length and lock word no writer puts, in
# either form. Walks the headers from the first record (lengths in the
# file's form: little-endian, or most significant byte first with the top
# bit inverted).
damage_middle() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
name, begin, form = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(name, "r+b") as f:
    data = f.read()
    p, middle = begin, len(data) // 2
    while p < middle:
        b = data[p:p + 2]
        n = int.from_bytes(b, "little", signed=True) if form == "memory" else \
            int.from_bytes(bytes([b[0] ^ 0x80, b[1]]), "big", signed=True)
        p += 8 + abs(n)
    f.seek(p)
    f.write(b"\xff" * 8)
    print(p)
PY
}

salvage_series() {
  local cs=$1 n form begin at size status
  echo
  echo "### salvage"
  echo
  echo "examples/ledger.dd, random keys, its three indexes built; a damaged row has the header of the record at the middle of the data file overwritten; medians of $runs runs"
  echo
  echo "| records | form | case | data MB | salvage s | peak MB | peak/data | exit | load average |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for n in $cs; do
    for form in memory file; do
      rm -f ledger.dat ledger.i* rescued.* report.txt
      "$bin/kvgen" create -ti ledger secret ledger >/dev/null
      if [ "$form" = file ]; then
        "$bin/bench/kvfill" ledger secret --count "$n" --order random --convert >/dev/null
      else
        "$bin/bench/kvfill" ledger secret --count "$n" --order random >/dev/null
      fi
      "$bin/kvgen" build -a secret ledger >/dev/null
      size=$(stat -c %s ledger.dat)
      begin=$("$bin/kvutil" info secret ledger | sed -n 's/.*records from \([0-9]*\) to.*/\1/p')
      for state in sound damaged; do
        if [ "$state" = damaged ]; then at=$(damage_middle ledger.dat "$begin" "$form"); fi
        ts=() ms=()
        for _ in $(seq "$runs"); do
          rm -f rescued.* report.txt
          # exec: the peak memory is kvutil's own; time notes a status not 0.
          timed sh -c 'exec "$0" salvage secret ledger rescued --report report.txt 2>/dev/null' \
            "$bin/kvutil" || true
          status=$(sed -n 's/^Command exited with non-zero status //p' rss.txt)
          ts+=("$secs") ms+=("$rss_kb")
        done
        awk -v n="$n" -v f="$form" -v c="$state${at:+ at $at}" -v d="$size" -v t="$(median "${ts[@]}")" \
            -v m="$(median "${ms[@]}")" -v x="${status:-0}" -v l="$(load)" 'BEGIN {
          printf "| %d | %s | %s | %.1f | %.3f | %.1f | %.2f | %s | %s |\n", n, f, c, d / 1048576, t,
                 m / 1024, m * 1024 / d, x, l }'
        at=
      done
    done
  done
  rm -f ./*.dat ./*.i[0-9]* ./*.tmp report.txt
  echo
  echo "load average at the end: $(load)"
}

for s in "${chosen[@]}"; do
  if [ "$s" != default ] && [ "$with_default" = 0 ]; then
    model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
    echo "machine: $(nproc) CPUs${model:+, $model}; sqlite $(sqlite3 --version | cut -d' ' -f1)"
    with_default=1
  fi
  case "$s" in
    default) default_series "${counts[@]}" ;;
    scale) plain_series "scale" "${counts[*]:-1000000 2000000 4000000 8000000 16000000 max}" \
             "random dups" examples/ledger ;;
    one-index) plain_series "one index" "${counts[*]:-1000000}" "asc random" bench/key4 bench/key16 ;;
    twenty) plain_series "twenty indexes" "${counts[*]:-1000000}" "random dups" bench/keys20 ;;
    small-budget) budget_series "${counts[*]:-1000000}" ;;
    export) export_series "${counts[*]:-1000000}" ;;
    sql-live)
      for n in ${counts[*]:-1000000}; do
        KAVEL_BUILD="$bin" KAVEL_BENCH_DIR="$work" bash "$root/bench/sqllive.sh" "$n"
      done ;;
    limit) limit_series "${counts[*]:-1000000 8000000}" ;;
    kvutil) kvutil_series "${counts[*]:-1000000}" ;;
    salvage) salvage_series "${counts[*]:-1000000}" ;;
  esac
done
