#!/usr/bin/env bash
# Installs what a job needs, when it is missing (Debian):
#   bash scripts/setup.sh          building the programs: cmake, g++, ninja,
#                                  libsqlite3-dev (kvutil export) and sqlite3
#                                  (what scripts/demo.sh needs)
#   bash scripts/setup.sh test     and what the tests and fuzz targets use:
#                                  GoogleTest, tmux, groff, clang-format, clang
#                                  and libFuzzer, the system's python3 (the
#                                  shared-state check, the SQLite extension's tests), util-linux (setpriv, unshare)
#                                  (what scripts/test.sh needs)
#   bash scripts/setup.sh bench    and what bench/run.sh uses: /usr/bin/time
# Both words may be given at once.
set -euo pipefail
test_tools=0
bench_tools=0
for job in "$@"; do
  case "$job" in
    test) test_tools=1 ;;
    bench) bench_tools=1 ;;
    *) echo "usage: scripts/setup.sh [test] [bench]" >&2; exit 2 ;;
  esac
done

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)  # kvutil export writes SQLite files
command -v sqlite3 >/dev/null 2>&1 || need+=(sqlite3)    # the export's tests read them back
if [ "$test_tools" = 1 ]; then
  command -v tmux >/dev/null 2>&1 || need+=(tmux)  # the utilities' tests in a real terminal
  command -v groff >/dev/null 2>&1 || need+=(groff-base)  # the man page check
  command -v clang-format >/dev/null 2>&1 || need+=(clang-format)  # the layout check
  # The shared-state check; the SQLite extension's tests load it into the
  # system's Python too (a Python of one's own may lack load_extension).
  [ -x /usr/bin/python3 ] || need+=(python3)
  command -v setpriv >/dev/null 2>&1 || need+=(util-linux)  # tests run as another user
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  # The fuzz targets: clang and its libFuzzer runtime (a one-line fuzzer links).
  if ! command -v clang++ >/dev/null 2>&1; then
    need+=(clang libclang-rt-dev)
  elif ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
         clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
    need+=(libclang-rt-dev)
  fi
fi
if [ "$bench_tools" = 1 ]; then
  [ -x /usr/bin/time ] || need+=(time)  # the benchmark's peak-memory figure
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
