#!/usr/bin/env bash
# Builds and runs every test: a normal build (whose tests also run each benchmark once in its smoke mode),
# an AddressSanitizer+UndefinedBehaviorSanitizer build (clang), which also makes the libFuzzer targets,
# the threaded tests under ThreadSanitizer, and each fuzz target briefly.  The three builds are the
# presets of CMakePresets.json (warnings are errors).  Prints the wall time of each step; exits non-zero on any
# failure.  Each build after the first compiles while the tests of the build before it run: the tests
# leave the cores idle much of the time (they wait on sockets and threads), and the compilers run at idle
# priority, so that they only take what the tests leave.
#
#   ORT_FUZZ_SECONDS     time for each fuzz target (default 10); as many run at a time as there are cores
#   ORT_FORMAT_CHECK=0   only report files that differ from the .clang-format style (default: fail)
set -uo pipefail
cd "$(dirname "$0")"
./setup.sh || exit 1
jobs=$(nproc)
failed=()
times=()
check_start=$SECONDS

# note <step> <seconds> [failed] [mark]: keeps the step's wall time for the summary, and its failure.
note() {
  times+=("$(printf '  %-40s %3dm%02ds' "$1${4:-}" $(($2 / 60)) $(($2 % 60)))")
  [ -z "${3:-}" ] || failed+=("$1")
}
# built <preset>: whether the preset's build passed.
built() { [[ " ${failed[*]} " != *" $1: build "* ]]; }

# step <name> <command...>: runs one step in the foreground.
step() {
  local name=$1 start=$SECONDS result=
  shift
  echo; echo "=== $name"
  "$@" || result=failed
  note "$name" $((SECONDS - start)) $result
}

format_check() {
  local formatter log differ
  formatter=$(command -v clang-format || command -v clang-format-14) || { echo "clang-format not found"; return 1; }
  log=$(mktemp)
  git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' |
    xargs -0 -n 32 -P "$jobs" "$formatter" --style=file --dry-run -Werror >/dev/null 2>"$log"
  differ=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$log" | sort -u)
  if [ -z "$differ" ] && [ -s "$log" ]; then cat "$log"; rm -f "$log"; return 1; fi
  rm -f "$log"
  if [ -z "$differ" ]; then echo "every file follows .clang-format"; return 0; fi
  echo "files that differ from .clang-format (clang-format -i FILE fixes one):"
  echo "$differ" | sed 's/^/  /'
  [ "${ORT_FORMAT_CHECK:-1}" != 1 ]
}

# build <preset>: configures (cmake's output shown only when it fails) and builds.
build() {
  local log
  log=$(mktemp)
  cmake --preset "$1" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; echo "configuring $1 failed"; return 1; }
  rm -f "$log"
  cmake --build --preset "$1" -j "$jobs"
}

# tests <preset>: the preset's tests, when its build passed; their output is kept for the summary.
test_logs=()
trap 'rm -f "${test_logs[@]}"' EXIT
tests() {
  built "$1" || { echo "not run: the build failed"; return 1; }
  local log
  log=$(mktemp)
  test_logs+=("$log")
  ctest --preset "$1" -j "$jobs" 2>&1 | tee "$log"
}

# failed_tests <log>: each failed test of a ctest log with its failure lines and the end of its output,
# so that the failures stand at the end of a long run's output too.
failed_tests() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ {
      if (name != "") show()
      name = ""
      if ($0 ~ /^ *[0-9]+\/[0-9]+ Test/ && $0 ~ /\*\*\*(Failed|Timeout|Exception)|\(Failed\)|\(Timeout\)/) {
        name = $0; n = 0
      }
      next
    }
    name != "" { lines[n++] = $0 }
    function show(   i, j, shown) {
      print name
      for (i = 0; i < n && shown < 40; i++) {
        if (lines[i] !~ /: Failure$|^\[  FAILED  \]|ERROR: |runtime error: /) continue
        for (j = i; j < n && j < i + 6 && shown < 40; j++) { print "    " lines[j]; shown++ }
        i = j - 1
      }
      if (shown) print "    ..."
      for (i = (n > 10 ? n - 10 : 0); i < n; i++) print "    " lines[i]
    }
    END { if (name != "") show() }
  ' "$1"
}

# The next build begins in the background, at idle priority (nice 19 where that is refused), while the
# tests before it run; finish_build waits for it and shows its output.
start_build() {
  bg_name="$1: build"
  bg_log=$(mktemp)
  (
    start=$SECONDS
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1
    build "$1" >"$bg_log" 2>&1
    result=$?
    echo $((SECONDS - start)) >"$bg_log.seconds"
    exit $result
  ) &
  bg_pid=$!
}
finish_build() {
  local result=
  wait "$bg_pid" || result=failed
  echo; echo "=== $bg_name (alongside the tests before)"
  cat "$bg_log"
  note "$bg_name" "$(cat "$bg_log.seconds")" "$result" " *"
  rm -f "$bg_log" "$bg_log.seconds"
}

# Every fuzz target from its seed corpus for ORT_FUZZ_SECONDS, as many at a time as there are cores; a
# target that finds something shows the end of its log and leaves its name in the failure folder.
fuzz_one() {
  local fuzzer=$1 seconds=$2 failures=$3 topic work
  topic=$(basename "$fuzzer"); topic=${topic#fuzz_}
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$topic/." "$work/"
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzzed $topic for ${seconds}s"
  else
    echo "fuzz target $topic failed:"; tail -n 60 "$work.log"
    touch "$failures/$topic"
  fi
  rm -rf "$work" "$work.log"
}

fuzz_run() {
  built asan || { echo "not run: the build failed"; return 1; }
  local fuzzer failures result=0
  failures=$(mktemp -d)
  for fuzzer in build-asan/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    fuzz_one "$fuzzer" "${ORT_FUZZ_SECONDS:-10}" "$failures" &
  done
  wait
  [ -z "$(ls -A "$failures")" ] || result=1
  rm -rf "$failures"
  return $result
}

step "format (.clang-format)" format_check
step "normal: build" build normal
start_build asan
step "normal: tests" tests normal
finish_build
start_build tsan
step "asan: tests" tests asan
finish_build
step "tsan: tests (threaded)" tests tsan
step "fuzz: run" fuzz_run

echo
echo "=== wall time on $jobs cores (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${times[@]}"
total=$((SECONDS - check_start))
printf '  %-40s %3dm%02ds\n' total $((total / 60)) $((total % 60))
echo "  * compiled alongside the tests before it"
echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "check.sh: all test runs passed"
  exit 0
fi
for log in "${test_logs[@]}"; do
  if grep -q "tests FAILED" "$log"; then
    echo "=== failed tests: each one's failures and the end of its output"
    failed_tests "$log"
    echo
  fi
done
echo "check.sh: FAILED: $(printf '%s; ' "${failed[@]}" | sed 's/; $//')"
exit 1
