#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian).
# "setup.sh bench" also installs what bench/run.sh needs: sqlite3, which the
# tests never use, and /usr/bin/time.
set -euo pipefail
need=()
if [ "${1:-}" = bench ]; then
  command -v sqlite3 >/dev/null 2>&1 || need+=(sqlite3)
  [ -x /usr/bin/time ] || need+=(time)  # the benchmark's peak-memory figure
fi
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v tmux >/dev/null 2>&1 || need+=(tmux)  # the utilities' tests in a real terminal
command -v groff >/dev/null 2>&1 || need+=(groff-base)  # the man page check
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
# The fuzz targets: clang and its libFuzzer runtime (a one-line fuzzer links).
if ! command -v clang++ >/dev/null 2>&1; then
  need+=(clang libclang-rt-dev)
elif ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
       clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
  need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
