#!/usr/bin/env bash
# Runs the whole test suite of each build again and again at twice the cores, until a run fails or
# every repetition has passed: a test that fails by chance shows up here.
#   tests/stress.sh [-n REPETITIONS] [BUILD_DIR...]     (default: build build-asan build-tsan, 10 each)
set -uo pipefail
cd "$(dirname "$0")/.."
repetitions=10
if [[ "${1:-}" == "-n" ]]; then
    repetitions="$2"
    shift 2
fi
builds=("$@")
[[ ${#builds[@]} -eq 0 ]] && builds=(build build-asan build-tsan)
# The cores this process may use (nproc would also count an OpenMP thread limit as one).
jobs=$((2 * $(env -u OMP_THREAD_LIMIT -u OMP_NUM_THREADS nproc)))
status=0
for build in "${builds[@]}"; do
    if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
        echo "stress: $build: not a configured build, skipped"
        continue
    fi
    # The settings check.sh runs each kind of build with.
    settings=()
    # The benchmarks' smoke runs (label bench) show that each still runs; they are no suite to repeat.
    labels=(-LE bench)
    case "$(sed -n 's/^ORT_SANITIZE:STRING=//p' "$build/CMakeCache.txt")" in
    thread)
        settings=(TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7" OMP_THREAD_LIMIT=1)
        labels=(-L tsan)
        ;;
    address*)
        settings=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 KMP_HOT_TEAMS_MAX_LEVEL=0)
        ;;
    esac
    echo "stress: $build: $repetitions repetitions, -j $jobs"
    if (cd "$build" && env "${settings[@]}" ctest --repeat until-fail:"$repetitions" -j "$jobs" "${labels[@]}" \
        --output-on-failure); then
        echo "stress: $build: $repetitions of $repetitions passed"
    else
        echo "stress: $build: FAILED"
        status=1
    fi
done
exit $status
