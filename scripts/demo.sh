#!/usr/bin/env bash
# The main job end to end: make the example ledger database, fill it with
# records, rebuild all its indexes, check what the build produced and dump the
# records in the order of one index.
#   bash scripts/demo.sh [RECORDS]        (default 5000)
# Works in demo/ (made afresh); exits non-zero at the first failure.
# KAVEL_BUILD=DIR uses an existing build tree instead of set-up and build/;
# otherwise only the programs it runs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-5000}
case "$count" in
  ''|*[!0-9]*) echo "demo: RECORDS must be a whole number, not '$count'" >&2; exit 2 ;;
esac

if [ -n "${KAVEL_BUILD:-}" ]; then
  bin="$root/$KAVEL_BUILD"
else
  bash scripts/setup.sh
  log=$(mktemp)
  bash scripts/build.sh release kvgen kvfill kvutil >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; echo "demo: the build failed" >&2; exit 1; }
  rm -f "$log"
  bin="$root/build"
fi
for p in kvgen bench/kvfill kvutil; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p was not built" >&2; exit 1; }
done

rm -rf "$root/demo"
mkdir "$root/demo"
cd "$root/demo"
# Names stay short and relative: the engine refuses names over 50 characters,
# and the dictionary name is given without its ".dd".
cp "$root/examples/ledger.dd" ledger.dd

export PATH="$bin:$bin/bench:$PATH"
run() { echo "+ $*"; "$@"; }
run kvgen create -ti ledger secret ledger
run kvfill ledger secret --count "$count" --order random
run kvgen build -a secret ledger
run kvutil check secret ledger
echo "+ kvutil dump secret ledger --index statement >statement.csv"
kvutil dump secret ledger --index statement >statement.csv
run head -3 statement.csv
echo "demo: ok ($count records in $root/demo)"
