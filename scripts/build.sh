#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [release|asan|tsan] [TARGET ...]
# tsan (build-tsan/) is the race checker's build, for the tests that start
# workers (scripts/test.sh picks them).
# With targets, only those and what they need are built (the demo's way).
# Warnings are errors here (KAVEL_WERROR), not in a user's own cmake build.
# The tests (when GoogleTest is installed: bash scripts/setup.sh test) and the
# benchmark's programs, which tests and the demo run, are always configured.
# KAVEL_JOBS=N caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build; flags=(-DKAVEL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir=build-asan; flags=(-DKAVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DKAVEL_SANITIZE=OFF -DKAVEL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: scripts/build.sh [release|asan|tsan] [TARGET ...]" >&2; exit 2 ;;
esac
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake -S . -B "$dir" -G Ninja -DKAVEL_WERROR=ON -DBUILD_TESTING=ON -DKAVEL_BENCH=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j"${KAVEL_JOBS:-$(nproc)}" "${targets[@]}"
