#!/usr/bin/env bash
# scripts/check-shared-state.py over small files: it passes every form of
# note and every kind of state that needs none, and it names the line of
# each variable left without a note. Run by ctest as
#   bash shared_state_check.sh PYTHON SOURCE_DIR
set -uo pipefail
python=${1:?usage: shared_state_check.sh PYTHON SOURCE_DIR}
src=${2:?usage: shared_state_check.sh PYTHON SOURCE_DIR}
t=$(mktemp -d "${TMPDIR:-/tmp}/kavel-shared.XXXXXX")
trap 'rm -rf "$t"' EXIT
problems=0

# Everything here is marked, or needs no mark.
cat >"$t/good.cpp" <<'EOF'
#include <atomic>
#include <mutex>
extern thread_local int per_thread;
thread_local int per_thread = 0;
std::mutex table_lock;
int table[4] = {};  // guarded by: table_lock
// main thread only
long settings = 0;
std::atomic<long> calls{0};
const int limit = 4;
constexpr int other = 5;
const char* const names[] = {"a", "b"};
int draw(int x);
void reset();
std::string name_of(const char* path, int n);
struct row {
  int value;  // a member, the owner's business
  static constexpr int width = 2;
};
enum class kind { a, b };
namespace {
using alias = int;
int scratch = 0;  // atomic: only ever read and written as one word
void f() {
  int local = 0;
  static const int fixed = 3;
  for (int i = 0; i < 3; i++) { local += i + fixed; }
  thread_local static int seen = 0;
  ++seen;
}
}  // namespace
EOF
out=$("$python" "$src/scripts/check-shared-state.py" "$t/good.cpp" 2>&1)
if [ $? -ne 0 ]; then
  echo "marked file refused:"
  echo "$out"
  problems=1
fi

# case: one unmarked declaration (placed after a marked line), the line named
while IFS='|' read -r decl want; do
  printf '#include <mutex>\nint marked = 0;  // main thread only\n%b\n' "$decl" >"$t/bad.cpp"
  out=$("$python" "$src/scripts/check-shared-state.py" "$t/bad.cpp" 2>/dev/null)
  rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q "^$t/bad.cpp:$want: " <<<"$out"; then
    echo "[$decl] status $rc, output '$out'; want status 1 and line $want"
    problems=1
  fi
done <<'CASES'
int counter = 0;|3
static char buffer[64];|3
const char* message = nullptr;|3
namespace { struct cell* cells = nullptr; }|3
void f() { if (true) { static int calls = 0; ++calls; } }|3
struct pool { static int live; };|3
extern long total;|3
std::string name("x");|3
namespace a { namespace b {\nint deep = 0;\n} }|4
CASES

exit "$problems"
