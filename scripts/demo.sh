#!/usr/bin/env bash
# Builds vantorin-connect and vantorin-check (optimised, without tests) in
# build/demo and runs the demo in a new folder under a fresh temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
# On a fresh machine the build takes a minute or two: say so, and let Ninja
# show its progress, one line per step.
echo "Building vantorin-connect and vantorin-check in build/demo (a minute or two the first time)..."
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_STATIC=ON -DCONNECTOR_TESTS=OFF >/dev/null
cmake --build build/demo --target vantorin-connect vantorin-check
folder="$(mktemp -d)/demo"
echo "Running the demo in $folder:"
build/demo/vantorin-connect demo "$folder"
echo "(state left in $folder)"
