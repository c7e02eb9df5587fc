#!/usr/bin/env bash
# Builds vantorin-connect and vantorin-check (optimised, without tests) in
# build/demo and runs the demo in a new folder under a fresh temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_STATIC=ON -DCONNECTOR_TESTS=OFF >/dev/null
cmake --build build/demo --target vantorin-connect vantorin-check >/dev/null
folder="$(mktemp -d)/demo"
build/demo/vantorin-connect demo "$folder"
echo "(state left in $folder)"
