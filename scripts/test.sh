#!/usr/bin/env bash
# Builds and runs every test, as CI does (.ci/run calls it with no argument):
#
#   deps        every program the scripts and tests run, and every runtime file
#               the sanitizer and fuzz builds link, comes from a package that
#               scripts/install-deps.sh installs or pulls in
#   format      every C++ source as clang-format lays it out
#   usual       the usual build of a clean copy, without a preset, as a user or
#               a packager makes it (GCC, optimised, static), free of warnings,
#               and every test in it
#   examples    the example agents through local-test and vantorin-check agent
#   schemas     the JSON Schemas against the files of real runs (the example
#               runs among them)
#   install     the installed files, manual pages and completions
#   package     the Debian package: lintian, and the demo from the package
#   asan        every test built by clang with AddressSanitizer and
#               UndefinedBehaviorSanitizer (Debug, with the library's assertions)
#   tsan        the programs whose threads meet the program's code (context_test,
#               and check_run_test through the checker's report writer) under
#               ThreadSanitizer
#   fuzz        each fuzz target for ten seconds
#   durability  the benchmarks built, and the static executable killed and
#               failed at every durable step, in a build of their own
#
#   scripts/test.sh                 every step, in this order
#   scripts/test.sh usual asan      only these steps; each builds what it needs
#                                   and nothing more: examples, schemas, install
#                                   and package build only the programs, as a
#                                   packager does, unless usual is among the
#                                   steps, which then runs first
#   scripts/test.sh dev             the Debug build of the dev preset and its
#                                   tests, as a contributor iterates (not in CI:
#                                   the usual and asan steps cover it)
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(deps format usual examples schemas install package asan tsan fuzz durability)
steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=("${all_steps[@]}")
for name in "${steps[@]}"; do
  [[ " ${all_steps[*]} dev " == *" $name "* ]] || {
    echo "usage: scripts/test.sh [STEP...], the steps: ${all_steps[*]} (and dev)" >&2
    exit 2
  }
done

# Once per call: every step below finds what it needs installed.
scripts/install-deps.sh test
jobs=$(nproc)
# Many tests spend their time waiting for agents and grace periods rather
# than computing: twice as many at a time as there are cores keeps the cores
# busy.
tests=$((2 * jobs))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Tests that play an ordinary user run the usual build's programs as that
# user, who must be able to reach them: mktemp makes the directory 0700.
chmod 0755 "$scratch"

# Each step says when it starts, so that the run's time is easy to follow.
announce() { printf '\n=== %s (at %d s)\n' "$*" "$SECONDS"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# A preset's build and its tests; the build is incremental, so a step that
# only needs the programs gets them at once when an earlier step built them.
build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" "${@:2}"
}
test_preset() {
  build_preset "$1"
  ctest --preset "$1" -j "$tests"
}

step_deps() { /usr/bin/python3 scripts/check-deps.py; }

step_format() {
  # Seconds, and every contributor's diff stays free of layout changes.
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
  echo "Every source file is laid out as clang-format does."
}

step_dev() { test_preset dev; }

examples_run=false
step_examples() {
  need_programs
  for agent in agent.sh agent.py agent.js; do
    local state=$scratch/example-${agent/./-}
    sh examples/run-example.sh "$src/build/vantorin-connect" "examples/$agent" "$state"
    "$src/build/vantorin-check" agent "$state/config.json" "$state/job.json"
  done
  examples_run=true
}

step_schemas() {
  # The connector's side of the table runs with the tests (schema_table_test).
  # The example runs' files are held against the schemas too.
  if ! $examples_run; then
    announce "examples (needed by schemas)"
    step_examples
  fi
  /usr/bin/python3 scripts/check-schemas.py "$src/build/vantorin-connect" "$scratch"
}

# clang with the sanitizers: one build gives the second compiler's warnings
# and code, and the sanitizers' checks, for every test.
step_asan() { test_preset asan; }

# The connector runs on one thread. Threads meet the program's code in two
# places: context_test's threads against the cancellation context, which
# promises to be safe across threads, and the writer thread of vantorin-check
# run and agent, which check_run_test drives through the built checker (a
# reader who never reads, a terminal stopped with Ctrl-S, a flood of standard
# error). Only they are built and run with ThreadSanitizer.
step_tsan() {
  build_preset tsan --target context_test check_run_test
  build/tsan/tests/context_test
  build/tsan/tests/check_run_test
}

step_fuzz() {
  build_preset fuzz
  # A fresh directory takes what each run finds, so that the seeds stay as
  # they are; a finding is kept in build/fuzz/ to be replayed. Each target
  # runs on one core, so the targets run as many at a time as there are
  # cores: the same ten seconds of fuzzing each, in less time.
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
  local targets=(build/fuzz/fuzz/*_fuzz) first target pid running
  for ((first = 0; first < ${#targets[@]}; first += jobs)); do
    running=()
    for target in "${targets[@]:first:jobs}"; do
      fuzz "$target" &
      running+=($!)
    done
    for pid in "${running[@]}"; do wait "$pid" || exit 1; done
  done
}

# The usual build lives in the scratch directory, in a clean copy of the
# sources; the steps after it use its programs.
src=$scratch/src
copied=false
copy_sources() {
  $copied && return
  # What git would commit, and nothing that an earlier build left behind.
  mkdir "$src"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do if [[ -e $file ]]; then printf '%s\0' "$file"; fi; done |
    xargs -0 cp -P --parents -t "$src"
  copied=true
}
usual_built=false
step_usual() {
  $usual_built && return
  copy_sources
  (cd "$src" && cmake -S . -B build -G Ninja >/dev/null)
  # A packager's build only shows warnings; here one fails the step, at the
  # optimisation where GCC's flow analysis sees the most.
  cmake --build "$src/build" 2>&1 | tee "$scratch/usual.log"
  if grep -q 'warning:' "$scratch/usual.log"; then fail "the usual build warns"; fi
  ctest --test-dir "$src/build" -j "$tests" --output-on-failure
  usual_built=true
}
# The steps that need only the programs (and the files installed beside them)
# take them from the usual build when it is among the steps; alone, they build
# the clean copy as a packager does, without the tests, in a fraction of the
# time.
programs_built=false
need_programs() {
  $usual_built || $programs_built && return
  if [[ " ${steps[*]} " == *" usual "* ]]; then
    announce "usual (needed by the steps that follow)"
    step_usual
    return
  fi
  announce "the programs, without the tests (needed by the steps that follow)"
  copy_sources
  (cd "$src" && cmake -S . -B build -G Ninja -DCONNECTOR_TESTS=OFF >/dev/null)
  cmake --build "$src/build"
  programs_built=true
}

step_install() {
  need_programs
  local prefix=$scratch/prefix page name file version words doc kind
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
  offered() {  # completion script, its function, the words typed so far
    bash -c 'source "$1"; shift; fn=$1; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      "$fn"; echo "${COMPREPLY[*]}"' - "$prefix/share/bash-completion/completions/$1" "${@:2}"
  }
  words=$(offered vantorin-connect _vantorin_connect vantorin-connect "")
  [[ $words == "version status demo local-test" ]] || fail "completion offers: $words"
  words=$(offered vantorin-check _vantorin_check vantorin-check "")
  [[ $words == "files agent run state" ]] || fail "vantorin-check's completion offers: $words"
  words=$(offered vantorin-check _vantorin_check vantorin-check state -)
  [[ $words == "--follow" ]] || fail "vantorin-check's completion offers after state: $words"
  words=$(offered vantorin-check _vantorin_check vantorin-check run --quiet -)
  [[ $words == "--quiet --stderr-limit" ]] || fail "vantorin-check's completion offers after run: $words"
  words=$(offered vantorin-check _vantorin_check vantorin-check agent --stderr-limit 1M /nowhere -)
  [[ -z $words ]] || fail "vantorin-check's completion offers options after agent's CONFIG: $words"
  echo "Installed files complete; manual pages without warnings."
}

step_package() {
  need_programs
  local deb depends got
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
}

step_durability() {
  # The same optimised, static build as the package's, with the benchmarks
  # and the durability test, in a build directory of its own: the usual
  # build stays as a packager configures it, and this step needs nothing of
  # it. Only what the test and the benchmarks link is compiled.
  local build=$scratch/durability
  copy_sources
  cmake -S "$src" -B "$build" -G Ninja -DCONNECTOR_TESTS=OFF -DCONNECTOR_BENCHMARKS=ON \
    -DCONNECTOR_DURABILITY_TESTS=ON >/dev/null
  cmake --build "$build" --target durability_test benchmarks
  ctest --test-dir "$build" -L durability -j "$jobs" --output-on-failure
}

for name in "${steps[@]}"; do
  announce "$name"
  "step_$name"
done
printf '\n=== Done (at %d s)\n' "$SECONDS"
echo "All steps passed: ${steps[*]}."
