#!/usr/bin/env bash
# Whole-command benchmark of a start: the peak resident set and the wall time
# of "vantorin-connect version", and the peak resident set of a demo, each
# started by fork and exec from a small static program and measured by wait4.
# Beside them, in the same run, a static position-independent program that
# does nothing: what any start of a static executable costs here. With a
# second executable (the build before), both are run in turns and the ratios
# are printed.
#
#   bench/start_bench.sh [CONNECTOR [BASELINE [ROUNDS]]]
#
# CONNECTOR defaults to build/bench/vantorin-connect; ROUNDS (default 201)
# starts of version each, a tenth as many demos. Medians are reported.
# BENCH_DIR (default /tmp) chooses the file system of the demos.
#
# The resident set is not a matter of load: a start maps the 64 KiB stretches
# of the executable that it touches, whole, and the kernel places the
# executable at a random address, so the count varies a little from start to
# start. Wall time is: compare it only within one run.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
base=${2:+$(realpath "$2")}
rounds=${3:-201}
for e in "$exe" ${base:+"$base"}; do
  [[ -x $e ]] || { echo "no executable at $e (build the bench preset first)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-/tmp}/start-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo 'int main() { return 0; }' | c++ -O2 -static-pie -o "$work/empty" -x c++ -

# bench-helper ROUNDS PROG... : starts each PROG's "version" in turn, ROUNDS
# times, then each PROG's demo in a new folder under the helper's directory,
# ROUNDS / 10 times; per program and command the median wall time in ns,
# median CPU time in ns and median peak resident set in KiB. The helper is
# static and small, and starts with fork, not vfork or posix_spawn: a child
# that shares its parent's memory until exec inherits the parent's peak.
c++ -O2 -std=c++20 -static -o "$work/bench-helper" -x c++ - <<'CPP'
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Figures {
  std::vector<long long> wall, cpu, rss;
};

static bool run(std::vector<std::string> argv, Figures& f) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  f.wall.push_back(nowNs() - start);
  f.cpu.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL);
  f.rss.push_back(usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static long long median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  const int rounds = std::atoi(argv[1]);
  const std::string dir = argv[2];
  std::vector<std::string> progs(argv + 3, argv + argc);
  std::vector<Figures> version(progs.size()), demo(progs.size());
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t p = 0; p < progs.size(); ++p) {
      if (!run({progs[p], "version"}, version[p])) return 1;
    }
  }
  for (int i = 0; i < std::max(1, rounds / 10); ++i) {
    for (std::size_t p = 0; p < progs.size(); ++p) {
      if (progs[p].ends_with("/empty")) continue;
      const std::string folder = dir + "/demo-" + std::to_string(p) + "-" + std::to_string(i);
      if (!run({progs[p], "demo", folder}, demo[p])) return 1;
    }
  }
  for (std::size_t p = 0; p < progs.size(); ++p) {
    std::printf("%lld %lld %lld", median(version[p].wall), median(version[p].cpu),
                median(version[p].rss));
    if (!demo[p].rss.empty()) std::printf(" %lld", median(demo[p].rss));
    std::printf("\n");
  }
  return 0;
}
CPP

progs=("$work/empty" "$exe" ${base:+"$base"})
mapfile -t lines < <("$work/bench-helper" "$rounds" "$work" "${progs[@]}")
[[ ${#lines[@]} -eq ${#progs[@]} ]] || { echo "a start failed" >&2; exit 1; }
read -r ew ec er <<<"${lines[0]}"
read -r xw xc xr xd <<<"${lines[1]}"
us() { awk -v ns="$1" 'BEGIN { printf "%.0f us", ns / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
echo "rounds                             $rounds (demos: $((rounds / 10 > 0 ? rounds / 10 : 1)))"
echo "empty static program: wall, CPU    $(us "$ew"), $(us "$ec"); peak $er KiB"
echo "version: wall, CPU                 $(us "$xw"), $(us "$xc"); peak $xr KiB"
echo "demo: peak resident set            $xd KiB"
if [[ -n $base ]]; then
  read -r bw bc br bd <<<"${lines[2]}"
  echo "the baseline's version: wall, CPU  $(us "$bw"), $(us "$bc"); peak $br KiB"
  echo "the baseline's demo: peak          $bd KiB"
  echo "against the baseline               version wall $(ratio "$xw" "$bw"), CPU $(ratio "$xc" "$bc"), peak $(ratio "$xr" "$br"); demo peak $(ratio "$xd" "$bd")"
fi
echo "version against the empty program wall $(ratio "$xw" "$ew"), peak $(ratio "$xr" "$er")"
