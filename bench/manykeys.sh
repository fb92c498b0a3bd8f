#!/usr/bin/env bash
# Times "kvgen create" and "kvgen build -a" of an empty database whose
# dictionary declares many keys (one index file per key), to show that the
# case-blind name lookup costs no folder scan per file.
#   bash bench/manykeys.sh [KEYS ...]   (default: 1000 2000 4000 8000 16000 32767)
# Needs a release build (bash scripts/build.sh release; KAVEL_BUILD=DIR picks
# another build tree). Work files go to DIR/bench-manykeys/; the table goes to
# standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
case "${KAVEL_BUILD:-build}" in
  /*) bin=$KAVEL_BUILD ;;
  *) bin="$root/${KAVEL_BUILD:-build}" ;;
esac
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 2000 4000 8000 16000 32767)
for n in "${counts[@]}"; do
  case "$n" in ''|*[!0-9]*) echo "manykeys: key counts must be whole numbers, not '$n'" >&2; exit 2 ;; esac
  [ "$n" -ge 1 ] && [ "$n" -le 32767 ] || { echo "manykeys: key counts lie in 1..32767, not $n" >&2; exit 2; }
done
[ -x "$bin/kvgen" ] || { echo "manykeys: $bin/kvgen missing; run: bash scripts/build.sh release" >&2; exit 1; }

work="$bin/bench-manykeys"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

seconds() { date +%s.%N; }

printf '| keys | create s | build -a s | build s per 1000 keys | files |\n|---|---|---|---|---|\n'
for n in "${counts[@]}"; do
  rm -rf db && mkdir db && cd db
  { echo "id l"; echo "keys"; for ((k = 1; k <= n; k++)); do echo "$k: id"; done; } > many.dd
  t0=$(seconds)
  "$bin/kvgen" -s create -ti many pw many >/dev/null
  t1=$(seconds)
  "$bin/kvgen" -s build -a pw many >/dev/null
  t2=$(seconds)
  files=$(find . -maxdepth 1 -name 'many.i*' | wc -l)
  awk -v n="$n" -v a="$t0" -v b="$t1" -v c="$t2" -v f="$files" \
    'BEGIN { printf "| %d | %.3f | %.3f | %.3f | %d |\n", n, b - a, c - b, (c - b) * 1000 / n, f }'
  cd ..
done
