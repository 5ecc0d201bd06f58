#!/usr/bin/env bash
# Builds the project and runs the main job: a sensor emulator on loopback and a program that acquires
# scans from it through the SDK.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
if [ -x build/examples/acquire_scans ]; then
  exec build/examples/acquire_scans "$@"
fi
echo "run.sh: the acquisition example is not built yet; the libraries and tests above were built." >&2
