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
jobs=$((2 * $(nproc)))
status=0
for build in "${builds[@]}"; do
    if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
        echo "stress: $build: not a configured build, skipped"
        continue
    fi
    echo "stress: $build: $repetitions repetitions, -j $jobs"
    if (cd "$build" && ctest --repeat until-fail:"$repetitions" -j "$jobs" --output-on-failure); then
        echo "stress: $build: $repetitions of $repetitions passed"
    else
        echo "stress: $build: FAILED"
        status=1
    fi
done
exit $status
