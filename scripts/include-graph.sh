#!/usr/bin/env bash
# The include graph of the source folders, from their #include "..." lines:
#   scripts/include-graph.sh [--all] [--cycles]
# prints one edge a line, "FROM -> TO  (N includes)", folder to folder, for
# platform/ and the engine's folders (--all: the programs' folders too).
# With --cycles it then prints each pair of folders that include each other
# (with the includes both ways) and every file -> file include cycle it
# finds ("none" when there is none). Includes of a folder's own files are not edges.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=(platform engine)
cycles=false
for arg in "$@"; do
  case "$arg" in
    --all) folders+=(tool utils columns kvutil sqlext bench) ;;
    --cycles) cycles=true ;;
    *) echo "usage: scripts/include-graph.sh [--all] [--cycles]" >&2; exit 2 ;;
  esac
done

# "file included" pairs, both named from the top of the tree; only includes
# of the tree's own files.
pairs=$(find "${folders[@]}" -name '*.h' -o -name '*.cpp' 2>/dev/null | sort |
  while read -r file; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
      while read -r inc; do
        [ -f "$inc" ] && echo "$file $inc"
      done
  done)

awk '
  function folder(f) { sub(/\/[^\/]*$/, "", f); return f }
  { a = folder($1); b = folder($2); if (a != b) n[a " -> " b]++ }
  END { for (e in n) printf "%s  (%d include%s)\n", e, n[e], n[e] == 1 ? "" : "s" }
' <<<"$pairs" | sort

if $cycles; then
  echo "folder cycles:"
  awk '
    function folder(f) { sub(/\/[^\/]*$/, "", f); return f }
    { a = folder($1); b = folder($2); if (a != b) n[a " " b] = n[a " " b] " " $1 "->" $2 }
    END {
      for (e in n) { split(e, ab, " "); back = ab[2] " " ab[1]
        if ((back in n) && ab[1] < ab[2]) { print "  " ab[1] " <-> " ab[2]; found++
          print "    " n[e]; print "    " n[back] } }
      if (!found) print "  none"
    }
  ' <<<"$pairs"
  echo "file cycles:"
  awk '
    { edge[$1] = edge[$1] " " $2; node[$1]; node[$2] }
    function visit(f,    i, k, list, m) {
      state[f] = 1; stack[++depth] = f
      m = split(edge[f], list, " ")
      for (i = 1; i <= m; i++) {
        if (state[list[i]] == 1) {
          line = ""
          for (k = depth; k >= 1 && stack[k] != list[i]; k--) line = " -> " stack[k] line
          print "  " list[i] line " -> " list[i]; found++
        } else if (state[list[i]] == 0) visit(list[i])
      }
      depth--; state[f] = 2
    }
    END { for (f in node) if (state[f] == 0) visit(f); if (!found) print "  none" }
  ' <<<"$pairs"
fi
