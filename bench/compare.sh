#!/usr/bin/env bash
# Builds the benchmark databases with this tree's kvgen and with a reference
# kvgen, and checks that every file means the same: data files byte for byte,
# index files in their significant bytes (bench/kvsame), and the same output
# and exit status of "kvgen build -a".
#   bash bench/compare.sh [--dict FILE] [--orders "asc random dups"]
#        [--forms "memory file"] [--env "VAR=VALUE ..."]... [RECORDS ...]
# RECORDS default to 20000 100000. --dict names the dictionary (default
# examples/ledger.dd; the database takes its name, for instance
# bench/keys20.dd for twenty indexes). Each case (count, key order, record
# form) is filled once (by this tree's kvfill, which fills what an older one
# refused and gives the same bytes where both fill) and built once by the
# reference; every --env then builds a copy of the same fill with this
# kvgen under those settings ("" for none), for instance
#   --env KAVEL_WORKERS=1 --env "" --env KAVEL_CACHE_MB=8
# Without --env the one build takes KAVEL_NEW_ENV (settings for the new kvgen
# only, for instance KAVEL_CACHE_MB=1).
# KAVEL_REF=DIR: a build tree of the reference (else it is built from commit
# KAVEL_REF_COMMIT, default c43cefd, into build/ref/). KAVEL_BUILD=DIR picks
# this tree's build (default build); KAVEL_BENCH_DIR=DIR the work folder
# (default DIR/bench-compare, emptied first). Exit status 0 when all agree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
case "${KAVEL_BUILD:-build}" in
  /*) bin=$KAVEL_BUILD ;;
  *) bin="$root/${KAVEL_BUILD:-build}" ;;
esac
usage() {
  echo "usage: bash bench/compare.sh [--dict FILE] [--orders LIST] [--forms LIST] [--env SETTINGS]... [RECORDS ...]" >&2
  exit 2
}
dict=examples/ledger.dd orders="asc random dups" forms="memory file"
counts=() envs=() labelled=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dict|--orders|--forms|--env)
      [ $# -ge 2 ] || usage
      case "$1" in
        --dict) dict=$2 ;;
        --orders) orders=$2 ;;
        --forms) forms=$2 ;;
        --env) envs+=("$2") labelled=1 ;;
      esac
      shift 2 ;;
    -*) echo "compare: unknown option '$1'" >&2; usage ;;
    *) counts+=("$1"); shift ;;
  esac
done
[ ${#counts[@]} -gt 0 ] || counts=(20000 100000)
[ ${#envs[@]} -gt 0 ] || envs=("${KAVEL_NEW_ENV:-}")
for n in "${counts[@]}"; do
  case "$n" in ''|*[!0-9]*) echo "compare: record counts must be whole numbers, not '$n'" >&2; exit 2 ;; esac
done
for o in $orders; do
  case "$o" in asc|random|dups) ;; *) echo "compare: no key order '$o'" >&2; exit 2 ;; esac
done
for f in $forms; do
  case "$f" in memory|file) ;; *) echo "compare: no record form '$f'" >&2; exit 2 ;; esac
done
case "$dict" in /*) ;; *) dict="$root/$dict" ;; esac
[ -f "$dict" ] || { echo "compare: no dictionary '$dict'" >&2; exit 2; }
name=$(basename "$dict" .dd)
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

work=${KAVEL_BENCH_DIR:-$bin/bench-compare}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$dict" "$name.dd"
failures=0
for n in "${counts[@]}"; do
  for order in $orders; do
    for form in $forms; do
      extra=()
      [ "$form" = file ] && extra=(--convert)
      rm -rf ref new seed
      mkdir ref seed
      (cd seed && cp "../$name.dd" . &&
        "$ref/kvgen" create -ti "$name" secret "$name" >/dev/null &&
        "$bin/bench/kvfill" "$name" secret --count "$n" --order "$order" "${extra[@]}" >/dev/null)
      rm "seed/$name.dd"
      cp seed/* ref/
      rs=0
      # The banner names the program as it was called: call both "kvgen".
      (cd ref && exec -a kvgen "$ref/kvgen" build -a secret "$name" >out.txt 2>err.txt) || rs=$?
      for settings in "${envs[@]}"; do
        rm -rf new
        mkdir new
        cp seed/* new/
        ns=0
        # shellcheck disable=SC2086
        (cd new && for v in $settings; do export "$v"; done &&
          exec -a kvgen "$bin/kvgen" build -a secret "$name" >out.txt 2>err.txt) || ns=$?
        verdict=same
        [ "$rs" = "$ns" ] || verdict="status $rs vs $ns"
        cmp -s ref/out.txt new/out.txt && cmp -s ref/err.txt new/err.txt || verdict="output differs"
        cmp -s "ref/$name.dat" "new/$name.dat" || verdict="$name.dat differs"
        whole=identical
        for f in ref/"$name".i*; do
          g="new/${f#ref/}"
          [ -f "$g" ] || { verdict="${f#ref/} missing"; continue; }
          "$bin/bench/kvsame" "$f" "$g" >same.txt || verdict="${f#ref/} $(cat same.txt)"
          cmp -s "$f" "$g" || whole="differs behind nd_size"
        done
        [ "$(ls ref | wc -l)" = "$(ls new | wc -l)" ] || verdict="other files"
        shown=""
        [ "$labelled" = 0 ] || shown="   new kvgen with: ${settings:-no settings}"
        printf "%-8s %8d %-6s significant bytes: %-20s all bytes: %s%s\n" "$order" "$n" "$form" "$verdict" \
          "$whole" "$shown"
        [ "$verdict" = same ] || failures=$((failures + 1))
      done
    done
  done
done
rm -rf ref new seed
[ "$failures" = 0 ] || { echo "compare: $failures case(s) differ" >&2; exit 1; }
echo "compare: every file means the same"
