#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer+UndefinedBehaviorSanitizer build,
# the threaded tests under ThreadSanitizer, and the fuzz targets for a shared time budget.  Warnings are
# errors.  Prints the wall time of each step and the total at the end; exits non-zero on any failure.
# Each build after the first compiles while the tests of the build before it run: the tests leave the
# cores idle much of the time (they wait on sockets and threads), and the compilers run at idle priority,
# so that they only take what the tests leave and never slow a test down.
#
#   ORT_FUZZ_TOTAL_SECONDS  wall time for all fuzz targets together (default 180); the targets run in
#                           parallel, as many at a time as there are cores, and share it evenly
#   ORT_FUZZ_SECONDS        fixed time per target instead (overrides the share)
#   ORT_FORMAT_CHECK=0      only report files that differ from the .clang-format style (default: fail)
set -uo pipefail
cd "$(dirname "$0")"
./setup.sh || exit 1
jobs=$(nproc)
status=0
failed_steps=()
step_names=()
step_times=()
step_cpu=()
fuzz_run_wall=0
fuzz_run_cpu=0
check_start=$(date +%s)

# Sets cpu_now to the processor seconds used so far by the programs this script ran and waited for (the
# compilers, the tests).  On a shared machine the wall time of a step depends on what else runs; this
# does not.  Called in this shell, never in $(...): a subshell has no children of its own to count.
cpu_now=0
take_cpu_seconds() {
  local file
  file=$(mktemp)
  times >"$file" # the builtin: its second line holds the children's user and system time
  cpu_now=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; ++i) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%d\n", total
  }' "$file")
  rm -f "$file"
}

# run_step <name> <function>: runs one step, times it, and records a failure without stopping.
run_step() {
  local name=$1 start end cpu_start
  echo; echo "=== $name"
  start=$(date +%s)
  take_cpu_seconds
  cpu_start=$cpu_now
  if ! "$2"; then
    status=1
    failed_steps+=("$name")
  fi
  end=$(date +%s)
  step_names+=("$name")
  step_times+=($((end - start)))
  take_cpu_seconds
  step_cpu+=($((cpu_now - cpu_start)))
}

# run_tests <name> <function> <build step>: runs a test step when its build step passed.
run_tests() {
  local failed
  for failed in "${failed_steps[@]}"; do
    if [ "$failed" = "$3" ]; then
      echo; echo "=== $1: not run, the build failed"
      status=1
      failed_steps+=("$1")
      return
    fi
  done
  run_step "$1" "$2"
}

# start_build <name> <function>: starts a build in the background at idle priority, its output kept
# for finish_build.  Only one at a time.
bg_name=""
bg_pid=0
bg_log=""
bg_start=0
bg_end_file=""
start_build() {
  bg_name=$1
  bg_log=$(mktemp)
  bg_end_file=$(mktemp)
  bg_start=$(date +%s)
  (
    # SCHED_IDLE: the compilers run only on a core no test wants; nice 19 where that is refused.
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    "$2" >"$bg_log" 2>&1
    result=$?
    date +%s >"$bg_end_file"
    exit $result
  ) &
  bg_pid=$!
}

# finish_build: waits for the build begun by start_build, shows its output and records it as a step
# (wall time from its start; its processor time is counted when it is waited for, here).
finish_build() {
  local cpu_start end result=0
  take_cpu_seconds
  cpu_start=$cpu_now
  wait "$bg_pid" || result=1
  take_cpu_seconds
  echo; echo "=== $bg_name (begun alongside the tests before)"
  cat "$bg_log"
  end=$(cat "$bg_end_file")
  [ -n "$end" ] || end=$(date +%s)
  rm -f "$bg_log" "$bg_end_file"
  if [ $result -ne 0 ]; then
    status=1
    failed_steps+=("$bg_name")
  fi
  step_names+=("$bg_name *")
  step_times+=($((end - bg_start)))
  step_cpu+=($((cpu_now - cpu_start)))
}

# configure <build folder> <cmake arguments...>: shows cmake's output only when it fails.
configure() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  if ! cmake -S . -B "$dir" -G Ninja -DORT_WERROR=ON -DORT_CHECK_BUILD=ON "$@" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"
    echo "check.sh: configuring $dir failed"
    return 1
  fi
  rm -f "$log"
}

format_check() {
  local formatter differ=() file
  formatter=$(command -v clang-format || command -v clang-format-14 || true)
  if [ -z "$formatter" ]; then echo "clang-format not found"; return 1; fi
  # Batches of files on every core; a file that differs is named in the formatter's messages.
  local log result=0
  log=$(mktemp)
  git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' |
    xargs -0 -n 32 -P "$jobs" "$formatter" --style=file --dry-run -Werror >/dev/null 2>"$log" || result=1
  while IFS= read -r file; do differ+=("$file"); done < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$log" | sort -u)
  if [ $result -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
    cat "$log"; rm -f "$log"
    echo "clang-format failed"
    return 1
  fi
  rm -f "$log"
  if [ ${#differ[@]} -eq 0 ]; then
    echo "every file follows .clang-format"
    return 0
  fi
  echo "${#differ[@]} files differ from .clang-format (clang-format -i FILE fixes one):"
  printf '  %s\n' "${differ[@]}"
  [ "${ORT_FORMAT_CHECK:-1}" != 1 ]
}

normal_build() {
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
  cmake --build build -j "$jobs"
}

normal_tests() {
  (cd build && ctest --output-on-failure -j "$jobs")
}

sanitizer_build() {
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DORT_SANITIZE=address,undefined || return 1
  cmake --build build-asan -j "$jobs"
}

sanitizer_tests() {
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")
}

thread_sanitizer_build() {
  configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORT_SANITIZE=thread -DORT_TESTS=tsan || return 1
  cmake --build build-tsan -j "$jobs"
}

thread_sanitizer_tests() {
  if [ -z "$(cd build-tsan && ctest -N -L tsan | grep 'Test *#' || true)" ]; then
    echo "no test is marked for the thread sanitizer"
    return 0
  fi
  # The longest access history: a report whose earlier access lost its stack cannot be matched by the
  # OpenMP runtime's suppression (tests/ThreadSanitizerSettings.cpp) and fails a sound test.  The OpenMP
  # runtime is not built with the thread sanitizer and its barriers are invisible to it, so the
  # point-cloud steps' parallel loops run on the calling thread here (their results are checked equal
  # for every thread count in the other builds).
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7" \
    OMP_THREAD_LIMIT=1 ctest --output-on-failure -j "$jobs" -L tsan)
}

fuzz_build() {
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORT_FUZZ=ON -DORT_TESTS=none \
    || return 1
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
}

# One fuzz target: fuzz_one <program> <seconds> <failure folder>; its log is shown when it finds
# something, and a file named after it left in the failure folder.
fuzz_one() {
  local fuzzer=$1 seconds=$2 failures=$3 topic work result=0
  topic=$(basename "$fuzzer"); topic=${topic#fuzz_}
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$topic/." "$work/" 2>/dev/null || true
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1 || result=1
  if [ $result -ne 0 ]; then
    echo "fuzz target $topic failed:"; tail -n 60 "$work.log"
    touch "$failures/$topic"
  else
    echo "fuzzed $topic for ${seconds}s"
  fi
  rm -rf "$work" "$work.log"
  return $result
}

fuzz_run() {
  local fuzzers=() fuzzer
  for fuzzer in build-fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] && fuzzers+=("$fuzzer")
  done
  [ ${#fuzzers[@]} -gt 0 ] || return 0
  # Rounds of up to $jobs targets at a time fill the total; each target gets one round.
  local rounds=$(( (${#fuzzers[@]} + jobs - 1) / jobs ))
  local seconds=${ORT_FUZZ_SECONDS:-$(( ${ORT_FUZZ_TOTAL_SECONDS:-180} / rounds ))}
  [ "$seconds" -ge 1 ] || seconds=1
  echo "${#fuzzers[@]} targets, ${seconds}s each, $jobs at a time"
  local failures result=0 fuzz_start fuzz_cpu_start
  failures=$(mktemp -d)
  fuzz_start=$(date +%s)
  take_cpu_seconds
  fuzz_cpu_start=$cpu_now
  for fuzzer in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$fuzzer" "$seconds" "$failures" &
  done
  wait
  fuzz_run_wall=$(( $(date +%s) - fuzz_start ))
  take_cpu_seconds
  fuzz_run_cpu=$((cpu_now - fuzz_cpu_start))
  [ -z "$(ls -A "$failures")" ] || result=1
  rm -rf "$failures"
  return $result
}

run_step "format (.clang-format)" format_check
run_step "normal: build" normal_build
start_build "ASan+UBSan: build" sanitizer_build
run_tests "normal: tests" normal_tests "normal: build"
finish_build
start_build "TSan: build" thread_sanitizer_build
run_tests "ASan+UBSan: tests" sanitizer_tests "ASan+UBSan: build"
finish_build
start_build "fuzz targets: build" fuzz_build
run_tests "TSan: tests (threaded)" thread_sanitizer_tests "TSan: build"
finish_build
run_tests "fuzz targets: run" fuzz_run "fuzz targets: build"

total=$(( $(date +%s) - check_start ))
total_cpu=0
echo
echo "=== times on $jobs cores (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %-45s %7s %11s\n' "" "wall" "processor"
for i in "${!step_names[@]}"; do
  printf '  %-45s %4dm%02ds %8dm%02ds\n' "${step_names[$i]}" $((step_times[i] / 60)) $((step_times[i] % 60)) \
    $((step_cpu[i] / 60)) $((step_cpu[i] % 60))
  total_cpu=$((total_cpu + step_cpu[i]))
done
printf '  %-45s %4dm%02ds %8dm%02ds\n' "total" $((total / 60)) $((total % 60)) $((total_cpu / 60)) $((total_cpu % 60))
echo "  * compiled alongside the tests before it, on the processor time they left"
# Two cores take at least half the processor time of the builds and tests; the fuzzing is a fixed wall
# time that keeps every core busy, however many there are, so it counts as it ran.
two_cores=$(( (total_cpu - fuzz_run_cpu) / 2 + fuzz_run_wall ))
printf '  %-45s %4dm%02ds\n' "two cores at the least" $((two_cores / 60)) $((two_cores % 60))
echo
if [ $status -eq 0 ]; then
  echo "check.sh: all test runs passed"
else
  failed_list=$(printf '%s; ' "${failed_steps[@]}")
  echo "check.sh: FAILED: ${failed_list%; }"
fi
exit $status
