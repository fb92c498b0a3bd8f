#!/usr/bin/env bash
# The sql-live series of bench/run.sh: statements through the SQLite
# extension over the ledger (kvfill, random keys, its three indexes built)
# against the same statements on the table kvutil export wrote from it, and
# count(*) beside kvutil check's walk.
#   bash bench/sqllive.sh [RECORDS]      (default 1000000)
# KAVEL_BUILD and KAVEL_BENCH_DIR as for bench/run.sh; needs the system's
# python3, which may load extensions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
case "${KAVEL_BUILD:-build}" in
  /*) bin=$KAVEL_BUILD ;;
  *) bin="$root/${KAVEL_BUILD:-build}" ;;
esac
n=${1:-1000000}
for p in kvgen kvutil bench/kvfill sqlext/kavel.so; do
  [ -e "$bin/$p" ] || { echo "sqllive: $bin/$p missing; run: bash scripts/build.sh release" >&2; exit 1; }
done
[ -x /usr/bin/python3 ] || { echo "sqllive: /usr/bin/python3 missing; run: bash scripts/setup.sh test" >&2; exit 1; }
work=${KAVEL_BENCH_DIR:-$bin/bench-run}/sql-live
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$root/examples/ledger.dd" ledger.dd
load() { cut -d' ' -f1-3 /proc/loadavg; }

"$bin/kvgen" create -ti ledger secret ledger >/dev/null
"$bin/bench/kvfill" ledger secret --count "$n" --order random >/dev/null
"$bin/kvgen" build -a secret ledger >/dev/null
"$bin/kvutil" export secret ledger --sqlite ledger.sqlite >/dev/null 2>&1
echo "## SQL in place: $n ledger records (random keys), the extension against kvutil export's table"
echo "load average at the start: $(load)"
KAVEL_PASSWORD=secret /usr/bin/python3 "$root/bench/sqllive.py" "$bin/sqlext/kavel" ledger ledger.sqlite ledger
t0=$(date +%s.%N)
"$bin/kvutil" check secret ledger >/dev/null
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "kvutil check (the data file and three indexes): %.3f s\n", b - a }'
echo "load average at the end: $(load)"
cd "$root"
rm -rf "$work"
