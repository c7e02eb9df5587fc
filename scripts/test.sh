#!/usr/bin/env bash
# Builds and runs every test: a Debug build, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, and
# built by clang. Also builds the benchmarks so that they keep compiling.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "Debug build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j "$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"

step "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

step "clang build and tests"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang -j "$jobs"

step "Release build with benchmarks"
cmake --preset release >/dev/null
cmake --build --preset release

echo
echo "All tests passed."
