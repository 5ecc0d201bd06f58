#!/usr/bin/env bash
# Runs one benchmark once in its smoke mode (--smoke), inside a network namespace of its own with only
# loopback up, with a temporary folder of its own that is removed afterwards.  Fails when the benchmark
# exits non-zero or prints no RATIO line: a benchmark that can no longer run fails the check, whatever
# its figures.  Exit 77 (skipped) without the right to make the namespace.
#   run_smoke.sh BENCHMARK
set -uo pipefail
bench=$1

if [ "${ORT_IN_NAMESPACE:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace (needs root)"
    exit 77
  fi
  ORT_IN_NAMESPACE=1 exec unshare --net "$0" "$@"
fi

# Inside the namespace.
ip link set lo up || exit 1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
TMPDIR=$work "$bench" --smoke >"$work/out" 2>&1
result=$?
cat "$work/out"
if [ $result -ne 0 ]; then
  echo "$(basename "$bench") --smoke exited with $result" >&2
  exit 1
fi
if ! grep -q '^RATIO ' "$work/out"; then
  echo "$(basename "$bench") --smoke printed no RATIO line" >&2
  exit 1
fi
