#!/usr/bin/env bash
# Checks that every C++ source and header follows .clang-format:
#   bash scripts/format.sh          lists the files that differ, exits 1 if any
#   bash scripts/format.sh --fix    rewrites them in place
# Tables laid out by hand (format rows, code lists) sit between
# "// clang-format off" and "// clang-format on". CLANG_FORMAT=PROGRAM picks
# the formatter (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
  '') ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/format.sh [--fix]" >&2; exit 2 ;;
esac
tool=${CLANG_FORMAT:-clang-format}
command -v "$tool" >/dev/null || { echo "format: $tool missing; run: bash scripts/setup.sh test" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' | grep -v '^./build')
[ ${#files[@]} -gt 0 ] || { echo "format: no sources found" >&2; exit 1; }
if [ "$fix" = 1 ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "format: $f differs from .clang-format (bash scripts/format.sh --fix)"
    bad=$((bad + 1))
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "format: $bad of ${#files[@]} files differ"
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
