#!/usr/bin/env bash
# Installs the Debian packages that a build needs and this machine lacks.
#   scripts/install-deps.sh build   what building the executable needs
#   scripts/install-deps.sh test    that, plus the tests, sanitizers, clang and benchmarks
set -euo pipefail

build=(g++ cmake ninja-build nettle-dev libexpected-dev)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev clang python3)

wanted=("${build[@]}")
[[ "${1:-build}" == test ]] && wanted+=("${test[@]}")

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
