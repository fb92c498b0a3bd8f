#!/usr/bin/env bash
# Builds the benchmark databases with this tree's kvgen and with a reference
# kvgen, and checks that every file means the same: data files byte for byte,
# index files in their significant bytes (bench/kvsame), and the same output
# and exit status of "kvgen build -a".
#   bash bench/compare.sh [RECORDS ...]        (default: 20000 100000)
# KAVEL_REF=DIR: a build tree of the reference (else it is built from commit
# KAVEL_REF_COMMIT, default c43cefd, into build/ref/). KAVEL_BUILD=DIR picks
# this tree's build (default build). Extra settings for the new kvgen only
# (for instance KAVEL_CACHE_MB=1) go in KAVEL_NEW_ENV. Exit status 0 when all
# agree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/${KAVEL_BUILD:-build}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(20000 100000)
for p in kvgen bench/kvfill bench/kvsame; do
  [ -x "$bin/$p" ] || { echo "compare: $bin/$p missing; run: bash scripts/build.sh release" >&2; exit 1; }
done
ref=${KAVEL_REF:-}
if [ -z "$ref" ]; then
  commit=${KAVEL_REF_COMMIT:-c43cefd}
  ref="$root/build/ref"
  if [ ! -x "$ref/build/kvgen" ] || [ "$(cat "$ref/commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$ref"
    mkdir -p "$ref/src"
    git -C "$root" archive "$commit" | tar -x -C "$ref/src"
    cmake -S "$ref/src" -B "$ref/build" -G Ninja -DKAVEL_SANITIZE=OFF >/dev/null
    cmake --build "$ref/build" -j"${KAVEL_JOBS:-$(nproc)}" --target kvgen kvfill >/dev/null
    echo "$commit" >"$ref/commit"
  fi
  ref="$ref/build"
fi
[ -x "$ref/kvgen" ] || { echo "compare: no reference kvgen in $ref" >&2; exit 1; }

work="$bin/bench-compare"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$root/examples/ledger.dd" ledger.dd
failures=0
for n in "${counts[@]}"; do
  for order in asc random dups; do
    for form in memory file; do
      extra=()
      [ "$form" = file ] && extra=(--convert)
      rm -rf ref new seed
      mkdir ref new seed
      (cd seed && cp ../ledger.dd . &&
        "$ref/kvgen" create -ti ledger secret ledger >/dev/null &&
        "$ref/bench/kvfill" ledger secret --count "$n" --order "$order" "${extra[@]}" >/dev/null)
      cp seed/ledger.dat seed/ledger.i* ref/
      cp seed/ledger.dat seed/ledger.i* new/
      rs=0 ns=0
      # The banner names the program as it was called: call both "kvgen".
      (cd ref && exec -a kvgen "$ref/kvgen" build -a secret ledger >out.txt 2>err.txt) || rs=$?
      (cd new && for v in ${KAVEL_NEW_ENV:-}; do export "$v"; done && exec -a kvgen "$bin/kvgen" build -a secret ledger \
        >out.txt 2>err.txt) || ns=$?
      verdict=same
      [ "$rs" = "$ns" ] || verdict="status $rs vs $ns"
      cmp -s ref/out.txt new/out.txt && cmp -s ref/err.txt new/err.txt || verdict="output differs"
      cmp -s ref/ledger.dat new/ledger.dat || verdict="ledger.dat differs"
      whole=identical
      for f in ref/ledger.i*; do
        g="new/${f#ref/}"
        [ -f "$g" ] || { verdict="${f#ref/} missing"; continue; }
        "$bin/bench/kvsame" "$f" "$g" >same.txt || verdict="${f#ref/} $(cat same.txt)"
        cmp -s "$f" "$g" || whole="differs behind nd_size"
      done
      [ "$(ls ref | wc -l)" = "$(ls new | wc -l)" ] || verdict="other files"
      printf "%-8s %8d %-6s significant bytes: %-20s all bytes: %s\n" "$order" "$n" "$form" "$verdict" "$whole"
      [ "$verdict" = same ] || failures=$((failures + 1))
    done
  done
done
[ "$failures" = 0 ] || { echo "compare: $failures case(s) differ" >&2; exit 1; }
echo "compare: every file means the same"
