#!/usr/bin/env bash
# Shows what a test run leaves behind: runs ctest in a build folder with the temporary folder, the home
# folder and the application-data folders pointed at fresh empty folders, then lists whatever is left in
# them and whatever the run added to the build folder (ctest's own records aside: Testing/ and the test
# lists it discovers, *_tests.cmake), network namespaces it added, and programs of the build folder still
# running after it.
# Exits 1 when something was left, else with ctest's code.
#   tests/leftovers.sh [BUILD_DIR [CTEST_ARGS...]]      (default: build; e.g. build -R Straight)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ $# -gt 0 ]] && shift
if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
    echo "leftovers: $build: not a configured build" >&2
    exit 2
fi
build=$(cd "$build" && pwd)
watch=$(mktemp -d)
trap 'rm -rf "$watch"' EXIT
mkdir "$watch/tmp" "$watch/home"
listing() { find "$build" -path "$build/Testing" -prune -o ! -name '*_tests.cmake' -print | sort; }
listing >"$watch/before"
namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | sort; }
namespaces >"$watch/namespaces"

(cd "$build" && env -u APPDATA -u XDG_DATA_HOME TMPDIR="$watch/tmp" HOME="$watch/home" ctest "$@")
status=$?

listing >"$watch/after"
left=0
for folder in tmp home; do
    if [[ -n "$(ls -A "$watch/$folder")" ]]; then
        echo "leftovers: in the run's $([[ $folder == tmp ]] && echo "temporary" || echo "home") folder:"
        (cd "$watch/$folder" && find . -mindepth 1 | sort | sed 's/^/  /')
        left=1
    fi
done
added=$(comm -13 "$watch/before" "$watch/after")
if [[ -n "$added" ]]; then
    echo "leftovers: added to $build:"
    echo "$added" | sed 's/^/  /'
    left=1
fi
added=$(namespaces | comm -13 "$watch/namespaces" -)
if [[ -n "$added" ]]; then
    echo "leftovers: network namespaces added:"
    echo "$added" | sed 's/^/  /'
    left=1
fi
running=$(ps -eo pid=,args= | awk -v dir="$build/" 'index($2, dir) == 1')
if [[ -n "$running" ]]; then
    echo "leftovers: programs of $build still running:"
    echo "$running" | sed 's/^/  /'
    left=1
fi
[[ $left -eq 0 ]] && echo "leftovers: nothing left behind"
[[ $left -eq 0 ]] || exit 1
exit $status
