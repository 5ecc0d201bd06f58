#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer+UndefinedBehaviorSanitizer build,
# the threaded tests under ThreadSanitizer, and each fuzz target briefly.  Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)
fuzz_seconds=${ORT_FUZZ_SECONDS:-60}
status=0

step() { echo; echo "=== $*"; }

step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs") || status=1

step "address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORT_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs") || status=1

step "thread sanitizer (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORT_SANITIZE=thread -DORT_TESTS=tsan >/dev/null
cmake --build build-tsan -j "$jobs"
if [ -n "$(cd build-tsan && ctest -N -L tsan | grep 'Test *#' || true)" ]; then
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L tsan) || status=1
fi

step "fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORT_FUZZ=ON \
  -DORT_TESTS=none >/dev/null
cmake --build build-fuzz -j "$jobs"
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  topic=$(basename "$fuzzer"); topic=${topic#fuzz_}
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$topic/." "$work/" 2>/dev/null || true
  echo "fuzzing $topic for ${fuzz_seconds}s"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1 \
    || { tail -n 60 "$work.log"; status=1; }
  rm -rf "$work" "$work.log"
done

echo
if [ $status -eq 0 ]; then echo "check.sh: all test runs passed"; else echo "check.sh: FAILED"; fi
exit $status
