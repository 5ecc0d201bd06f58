#!/usr/bin/env bash
# Builds the project and runs the main job: a sensor emulator on loopback and a program that acquires
# scans from it through the SDK.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

# The emulated sensor lives only as long as this script.
address=127.0.0.2
build/tools/sensor-emulator --address "$address" --rate 50 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true' EXIT
export APPDATA="${APPDATA:-$PWD/build/appdata}"
mkdir -p "$APPDATA"
# Wait until the emulator listens on its control port, for at most ten seconds.
for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/$address/32000") 2>/dev/null; then
        break
    fi
    if ! kill -0 "$emulator" 2>/dev/null; then
        echo "the sensor emulator ended before it listened" >&2
        exit 1
    fi
    sleep 0.05
done
build/examples/acquire_scans "$address" "${1:-50}"
