#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the sources, builds quillgate with
# AddressSanitizer, UndefinedBehaviorSanitizer and warnings as errors, runs every fuzz target for a
# bounded time, and runs the whole test suite. Arguments go to ctest: `scripts/test.sh -LE packaging`
# leaves out the packaging test, which needs Debian's package mirror. QUILLGATE_BUILD_JOBS limits
# the parallel jobs of the build, the fuzz targets and the tests (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUILLGATE_BUILD_JOBS:-$(nproc)}

scripts/install-deps.sh

# The formatting against .clang-format, with the clang-format release the tree is formatted with:
# other releases lay out some constructs differently.
clang_format=clang-format-14
if ! "$clang_format" --version | grep -q 'version 14\.'; then
  echo "the formatting check needs clang-format 14 ($clang_format)"
  exit 1
fi
mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.hpp' | sort)
if ! "$clang_format" --dry-run --Werror "${sources[@]}"; then
  echo "formatting differs from .clang-format: run $clang_format -i on the files above"
  exit 1
fi

build=build-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLGATE_SANITIZE=ON \
  -DQUILLGATE_WERROR=ON
cmake --build "$build" -j "$jobs"

# Each fuzz target for a bounded time (clang, libFuzzer); a crash fails the run.
QUILLGATE_FUZZ_JOBS="$jobs" QUILLGATE_WERROR=ON fuzz/run.sh "${QUILLGATE_FUZZ_SECONDS:-20}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
