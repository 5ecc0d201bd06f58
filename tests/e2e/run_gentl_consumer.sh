#!/usr/bin/env bash
# Runs the GenTL consumer example against the emulator program inside a network namespace of its own with
# only loopback up, so nothing the producer does can reach a real network.  Exit 77 (skipped) without the
# right to make the namespace.
#   run_gentl_consumer.sh EXAMPLE EMULATOR PRODUCER_DIRECTORY
set -euo pipefail
example=$1 emulator=$2 producers=$3

if [ "${ORT_IN_NAMESPACE:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace (needs root)"
    exit 77
  fi
  ORT_IN_NAMESPACE=1 exec unshare --net "$0" "$@"
fi

# Inside the namespace.
ip link set lo up
address=127.0.0.2
log=$(mktemp)
"$emulator" --address "$address" --rate 50 --probe-port 0 >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
deadline=$((SECONDS + 60))
until grep -q '^sensor-emulator: serial' "$log"; do
  if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    cat "$log"
    echo "the emulator did not start listening on $address" >&2
    exit 1
  fi
  sleep 0.05
done

out=$(GENICAM_GENTL64_PATH="$producers" "$example" "$address" 20)
echo "$out"
# Twenty buffers, one line each, with the frame rate at the end.
[ "$(grep -c '^buffer [0-9]*: frame [0-9]*, [0-9]* bytes$' <<<"$out")" = 20 ]
grep -q '^20 buffers, [0-9.]* frames per second$' <<<"$out"
grep -q "^device: .*_22110042 at $address\$" <<<"$out"
