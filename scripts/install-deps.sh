#!/usr/bin/env bash
# Installs the Debian packages that a build needs and this machine lacks.
#   scripts/install-deps.sh build     what building the executable needs
#   scripts/install-deps.sh package   that, plus what making the Debian package needs
#   scripts/install-deps.sh test      all that, plus the tests, sanitizers, clang,
#                                     benchmarks, strace and the checks of the package
# Only the packages named here are installed, without their recommendations:
# clang does not bring clang-format, nor the sanitizer and libFuzzer runtimes
# (libclang-rt-14-dev), so each is named. scripts/check-deps.py reads these
# three lists and fails when a program or runtime file the scripts and tests
# use comes from no package they install or pull in.
set -euo pipefail

build=(g++ cmake ninja-build lld nettle-dev libexpected-dev)
package=(dpkg-dev file)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev clang clang-format
      libclang-rt-14-dev python3 nodejs strace lintian groff-base git python3-jsonschema)

wanted=("${build[@]}")
case "${1:-build}" in
  package) wanted+=("${package[@]}") ;;
  test) wanted+=("${package[@]}" "${test[@]}") ;;
esac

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
