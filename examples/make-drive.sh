#!/usr/bin/env bash
# Makes a small copy of an installed accounting system, with its index files
# lost, to try recover and install- on:
#
#   bash examples/make-drive.sh DIR [RECORDS]      (default 200 records a set)
#
#   DIR/a   the diskette: kvgen and yes.dat (the answer DEL's question needs)
#   DIR/c   the hard disk: \zul2\data with the five system data sets,
#           companies ACME (three data sets, and two files that are not
#           rebuilt: 1NOTES, whose name begins with a digit, and _WORK) and
#           BETA (one), an empty company NEWCO, \zul2\prog, zultempl.exe
#           and zul2.bat
#
# Every data set is a ledger (examples/ledger.dd, password tuvkeb) filled
# with RECORDS records by kvfill; then every index file is deleted.
# kvgen and kvfill come from KAVEL_BUILD (default: build/ of this tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: make-drive.sh DIR [RECORDS]}
count=${2:-200}
bin=${KAVEL_BUILD:-$here/../build}
for p in kvgen bench/kvfill; do
  [ -x "$bin/$p" ] || { echo "make-drive: $bin/$p was not built (bash scripts/build.sh release)" >&2; exit 1; }
done
[ -e "$dir" ] && { echo "make-drive: $dir exists already" >&2; exit 1; }

mkdir -p "$dir/a" "$dir/c/zul2/data" "$dir/c/zul2/prog"
cp "$bin/kvgen" "$dir/a/kvgen"
printf 'Y\r\n' >"$dir/a/yes.dat"

# data_set DIRECTORY NAME: one filled ledger, made in DIRECTORY.
data_set() {
  (
    cd "$1"
    cp "$here/ledger.dd" zul_tmp.dd
    "$bin/kvgen" -s create -ti zul_tmp tuvkeb "$2" >/dev/null
    "$bin/bench/kvfill" "$2" tuvkeb --count "$count" --order random >/dev/null
    rm -f zul_tmp.dd
  )
}

data="$dir/c/zul2/data"
for s in _sys _cols _coac _chka _adr; do data_set "$data" "$s"; done
mkdir "$data/ACME" "$data/BETA" "$data/NEWCO"
for s in LEDGER STOCK PAYROLL 1NOTES _WORK; do data_set "$data/ACME" "$s"; done
data_set "$data/BETA" CLIENTS
printf 'no data sets yet\r\n' >"$data/NEWCO/README.TXT"
printf 'program module\r\n' >"$dir/c/zul2/prog/ZUL2.EXE"
printf 'program module\r\n' >"$dir/c/zul2/prog/ZULREP.EXE"
printf 'template\r\n' >"$dir/c/zultempl.exe"
printf 'cd \\zul2\\prog\r\nzul2\r\n' >"$dir/c/zul2.bat"
find "$dir/c" -name '*.i[0-9]*' -delete
echo "make-drive: diskette $dir/a, hard disk $dir/c"
