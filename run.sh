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
sleep 0.5
build/examples/acquire_scans "$address" "${1:-50}"
