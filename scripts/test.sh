#!/usr/bin/env bash
# Builds and runs every test: a Debug build, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer, and
# built by clang; runs each fuzz target briefly. Checks what a user or a
# packager gets: the usual build without a preset and its tests, the installed
# files, and the Debian package. Then builds the benchmarks in that build, so
# that they keep compiling, and kills and fails its static executable at every
# durable step under strace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)
# Many tests spend their time waiting for agents and grace periods rather
# than computing: twice as many at a time as there are cores keeps the cores
# busy.
tests=$((2 * jobs))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each step says when it starts, so that the run's time is easy to follow.
step() { printf '\n=== %s (at %d s)\n' "$*" "$SECONDS"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "Debug build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j "$tests"

step "Example agents through local-test and vantorin-check agent"
for agent in agent.sh agent.py agent.js; do
  state=$scratch/example-${agent/./-}
  sh examples/run-example.sh build/dev/vantorin-connect "examples/$agent" "$state"
  build/dev/vantorin-check agent "$state/config.json" "$state/job.json"
done

step "JSON Schemas against the files of real runs, and the table of files both judge"
# The connector's side of the table ran with the Debug tests (schema_table_test).
/usr/bin/python3 scripts/check-schemas.py build/dev/vantorin-connect "$scratch"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$tests"

step "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$tests"

step "clang build and tests"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang -j "$tests"

step "Fuzz targets, briefly"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# A fresh directory takes what each run finds, so that the seeds stay as they
# are; a finding is kept in build/fuzz/ to be replayed. Each target runs on
# one core, so the targets run as many at a time as there are cores: the same
# ten seconds of fuzzing each, in less time.
fuzz() {
  local target=$1 name found status=0
  name=$(basename "$target")
  found=$(mktemp -d)
  "$target" -max_total_time=10 -artifact_prefix=build/fuzz/ "$found" "fuzz/corpus/$name" \
    >"$found.log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE' "$found.log" | sed "s/^/$name /" || true
  [[ $status -eq 0 ]] || cat "$found.log"
  rm -rf "$found" "$found.log"
  return "$status"
}
targets=(build/fuzz/fuzz/*_fuzz)
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  running=()
  for target in "${targets[@]:first:jobs}"; do
    fuzz "$target" &
    running+=($!)
  done
  for pid in "${running[@]}"; do wait "$pid" || exit 1; done
done

step "The usual build of a clean copy, without a preset"
# What git would commit, and nothing that an earlier build left behind.
src=$scratch/src
mkdir "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do if [[ -e $file ]]; then printf '%s\0' "$file"; fi; done |
  xargs -0 cp -P --parents -t "$src"
(cd "$src" && cmake -S . -B build -G Ninja >/dev/null && cmake --build build &&
   ctest --test-dir build -j "$tests" --output-on-failure)

step "Installation into a scratch prefix"
prefix=$scratch/prefix
cmake --install "$src/build" --prefix "$prefix" >/dev/null
# Every command for users has a manual page in docs/man/ and a completion.
for page in docs/man/*.1; do
  name=$(basename "$page" .1)
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff warns about $page: $warnings"
  for file in "bin/$name" "share/man/man1/$name.1.gz" "share/bash-completion/completions/$name"; do
    [[ -s $prefix/$file ]] || fail "not installed: $file"
  done
  [[ -x $prefix/bin/$name ]] || fail "not executable: bin/$name"
done
doc=$prefix/share/doc/vantorin-connect
for file in README.md guide.md copyright changelog.gz examples/agent.sh examples/agent.py \
  examples/agent.js examples/run-example.sh; do
  [[ -s $doc/$file ]] || fail "not installed: share/doc/vantorin-connect/$file"
done
for kind in config job agent-input agent-output record event; do
  [[ -s $doc/schema/$kind.schema.json ]] ||
    fail "not installed: share/doc/vantorin-connect/schema/$kind.schema.json"
done
version=$("$prefix/bin/vantorin-connect" version)
zcat "$prefix/share/man/man1/vantorin-connect.1.gz" | grep -qF "$version" ||
  fail "the manual page does not show the version line \"$version\""
words=$(bash -c 'source "$1"; COMP_WORDS=(vantorin-connect ""); COMP_CWORD=1
  _vantorin_connect; echo "${COMPREPLY[*]}"' - \
  "$prefix/share/bash-completion/completions/vantorin-connect")
[[ $words == "version status demo local-test" ]] || fail "completion offers: $words"
words=$(bash -c 'source "$1"; COMP_WORDS=(vantorin-check ""); COMP_CWORD=1
  _vantorin_check; echo "${COMPREPLY[*]}"' - \
  "$prefix/share/bash-completion/completions/vantorin-check")
[[ $words == "files agent run state" ]] || fail "vantorin-check's completion offers: $words"
words=$(bash -c 'source "$1"; COMP_WORDS=(vantorin-check state -); COMP_CWORD=2
  _vantorin_check; echo "${COMPREPLY[*]}"' - \
  "$prefix/share/bash-completion/completions/vantorin-check")
[[ $words == "--follow" ]] || fail "vantorin-check's completion offers after state: $words"
echo "Installed files complete; manual pages without warnings."

step "Debian package: lintian, and the demo from the extracted package"
cmake --build "$src/build" --target package
deb=$(echo "$src"/build/vantorin-connect_*_amd64.deb)
[[ -f $deb ]] || fail "no package was made"
dpkg-deb --field "$deb" Package Version Section Maintainer Installed-Size
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: ${depends:-(none)}"
ls -l "$deb"
# Lintian refuses nothing when run as root, but says so; its findings follow.
lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'root privileges' >&2)
dpkg-deb -x "$deb" "$scratch/root"
got=$("$scratch/root/usr/bin/vantorin-connect" demo "$scratch/demo")
[[ $got == "Local fixture passed: acknowledgment → progress → result. Duplicate claim reused saved result. No production connection or native task completion." ]] ||
  fail "the packaged demo printed: $got"
echo "$got"

step "Benchmarks, and every crash point and I/O error of the static executable"
# The same optimised, static build as the package's, with the benchmarks and
# the durability test added: only they are compiled here.
cmake -S "$src" -B "$src/build" -DCONNECTOR_BENCHMARKS=ON -DCONNECTOR_DURABILITY_TESTS=ON >/dev/null
cmake --build "$src/build"
ctest --test-dir "$src/build" -L durability -j "$jobs" --output-on-failure

printf '\n=== Done (at %d s)\n' "$SECONDS"
echo "All tests passed."
