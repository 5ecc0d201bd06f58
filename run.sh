#!/usr/bin/env bash
# Builds the project and runs the main job: a sensor emulator on loopback, a program that acquires scans
# from it through the SDK, then a GenTL consumer that acquires GenDC buffers from it through the producer.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

# The emulated sensor lives only as long as this script.  It says on which ports it listens once it
# does; the program starts after that line (or the emulator's own error) and not before.
address=127.0.0.2
log=$(mktemp)
build/tools/sensor-emulator --address "$address" --rate 50 >"$log" 2>&1 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true; rm -f "$log"' EXIT
export APPDATA="${APPDATA:-$PWD/build/appdata}"
mkdir -p "$APPDATA"
deadline=$((SECONDS + 20))
until grep -q '^sensor-emulator: serial' "$log"; do
  if ! kill -0 "$emulator" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    cat "$log"
    echo "run.sh: the sensor emulator did not start listening on $address" >&2
    exit 1
  fi
  sleep 0.05
done
cat "$log"
build/examples/acquire_scans "$address" "${1:-50}"
echo
GENICAM_GENTL64_PATH="$PWD/build/gentl_producers" build/examples/gentl_consumer "$address" "${1:-50}"
