#!/usr/bin/env bash
# The main job end to end: make the example ledger database, fill it with
# records, rebuild all its indexes and show what the build produced.
#   bash scripts/demo.sh [RECORDS]        (default 5000)
# Works in demo/ (made afresh); exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-5000}
case "$count" in
  ''|*[!0-9]*) echo "demo: RECORDS must be a whole number, not '$count'" >&2; exit 2 ;;
esac

bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
bin="$root/build"
for p in kvgen bench/kvfill bench/kvinfo; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p was not built" >&2; exit 1; }
done

rm -rf "$root/demo"
mkdir "$root/demo"
cd "$root/demo"
# Names stay short and relative: the engine refuses names over 50 characters,
# and the dictionary name is given without its ".dd".
cp "$root/examples/ledger.dd" ledger.dd

run() { echo "+ $*"; "$@"; }
run "$bin/kvgen" create -ti ledger secret ledger
run "$bin/bench/kvfill" ledger secret --count "$count" --order random
run "$bin/kvgen" build -a secret ledger
run "$bin/bench/kvinfo" ledger
echo "demo: ok ($count records in $root/demo)"
