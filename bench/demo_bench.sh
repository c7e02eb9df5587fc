#!/usr/bin/env bash
# Whole-command benchmark of "vantorin-connect demo": wall time and peak
# resident set, next to a floor made of the work it cannot avoid, measured in
# the same run on the same file system:
#
#   floor = durable writes x one bare atomic replace
#         + new directories x one bare durable mkdir
#         + one start of the fixture agent
#
# A durable write is one atomic replace (temporary file, write, fsync, close,
# rename, directory fsync). The demo makes one per record save and one per
# event file; the count is derived from what the demo leaves on disk (and
# checked against the fsync calls it makes when strace is installed). A
# durable mkdir is a mkdir and an fsync of its parent: the demo makes three
# (its folder, private-state and fixture-relay).
#
#   bench/demo_bench.sh [CONNECTOR [ROUNDS]]
#
# CONNECTOR defaults to build/bench/vantorin-connect; ROUNDS (default 15)
# rounds each run one demo, one fixture-agent start and a batch of bare
# replaces, interleaved so that a noisy neighbour slows all three alike.
# Medians are reported. BENCH_DIR (default /tmp) chooses the file system.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
rounds=${2:-15}
[[ -x $exe ]] || { echo "no executable at $exe (build the bench preset first)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/demo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A small helper in C++, so that what it measures costs what the system calls cost:
#   bench-helper replace DIR REPS     median of REPS bare atomic replaces, in ns
#   bench-helper mkdir DIR REPS       median of REPS bare durable mkdirs in DIR, in ns
#   bench-helper run STDIN PROG ARG…  wall time in ns and peak resident set in KiB
# "run" starts the command with fork, not vfork or posix_spawn: a child that
# shares its parent's memory until exec inherits the parent's peak resident set.
c++ -O2 -std=c++20 -o "$work/bench-helper" -x c++ - <<'CPP'
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int printMedian(std::vector<long long>& times) {
  std::sort(times.begin(), times.end());
  std::printf("%lld\n", times[times.size() / 2]);
  return 0;
}

static int replace(const std::string& dir, int reps) {
  const std::string target = dir + "/target.json";
  const std::string pending = dir + "/.pending-1";
  const std::string data(1024, 'x');  // about the size of the demo's record
  std::vector<long long> times;
  for (int i = 0; i < reps; ++i) {
    const long long start = nowNs();
    const int fd = open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(pending.c_str(), target.c_str()) != 0) {
      return 1;
    }
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0) return 1;
    close(d);
    times.push_back(nowNs() - start);
  }
  return printMedian(times);
}

static int makeDirs(const std::string& dir, int reps) {
  std::vector<long long> times;
  for (int i = 0; i < reps; ++i) {
    const std::string path = dir + "/d" + std::to_string(i);
    const long long start = nowNs();
    if (mkdir(path.c_str(), 0700) != 0) return 1;
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0) return 1;
    close(d);
    times.push_back(nowNs() - start);
  }
  return printMedian(times);
}

static int run(const char* input, char** argv) {
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int in = open(input, O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  const long long elapsed = nowNs() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%lld %ld\n", elapsed, usage.ru_maxrss);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "replace") == 0) return replace(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "mkdir") == 0) return makeDirs(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv + 3);
  return 2;
}
CPP

python3 - "$exe" "$rounds" "$work" <<'PY'
import os, shutil, statistics, subprocess, sys

exe, rounds, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]

helper = os.path.join(work, "bench-helper")

def measure(argv, stdin_path="/dev/null"):
    """Wall time (s) and peak resident set (KiB) of one command: wait4 reports
    the largest of the process and the children it waited for."""
    out = subprocess.run([helper, "run", stdin_path] + argv, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("failed: " + " ".join(argv))
    ns, rss = out.stdout.split()
    return int(ns) / 1e9, int(rss)

agent_input = os.path.join(work, "input.json")
with open(agent_input, "w") as f:
    f.write('{"jobId":"0123456789abcdef0123456789abcdef","generation":1,'
            '"taskTitle":"Prove local task delivery","taskNotes":"",'
            '"instructions":"Return a fixture result",'
            '"definitionOfDone":"Result for owner review; do not complete a native task"}\n')
replace_dir = os.path.join(work, "replace-dir")
os.mkdir(replace_dir)

demo_times, demo_rss, spawn_times, replace_ns, mkdir_ns = [], [], [], [], []
for i in range(rounds):
    t, rss = measure([exe, "demo", os.path.join(work, "demo-%d" % i)])
    demo_times.append(t)
    demo_rss.append(rss)
    spawn_times.append(measure([exe, "fixture-agent"], agent_input)[0])
    out = subprocess.run([helper, "replace", replace_dir, "20"],
                         check=True, capture_output=True, text=True).stdout
    replace_ns.append(int(out))
    mkdir_dir = os.path.join(work, "mkdir-%d" % i)
    os.mkdir(mkdir_dir)
    out = subprocess.run([helper, "mkdir", mkdir_dir, "5"],
                         check=True, capture_output=True, text=True).stdout
    mkdir_ns.append(int(out))

# Durable writes of one demo: a new record is saved once, then once per agent
# output, once more with its final phase and once after each delivery; every
# delivered event is one event file. With E events (E - 1 outputs) that is
# 1 + (E - 1) + 1 + E saves and E event files: 3E + 1 replaces.
events = len([n for n in os.listdir(os.path.join(work, "demo-0", "fixture-relay"))
              if n.startswith("event-")])
writes = 3 * events + 1
new_dirs = 3
observed = None
if shutil.which("strace"):
    trace = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync", "-o", trace,
                    exe, "demo", os.path.join(work, "demo-traced")],
                   check=True, capture_output=True)
    with open(trace) as f:
        fsyncs = sum(1 for line in f if "fsync(" in line and "= 0" in line)
    observed = (fsyncs - new_dirs) / 2  # a file and its directory per replace

demo = statistics.median(demo_times)
replace = statistics.median(replace_ns) / 1e9
durable_mkdir = statistics.median(mkdir_ns) / 1e9
spawn = statistics.median(spawn_times)
floor = writes * replace + new_dirs * durable_mkdir + spawn
peak = max(demo_rss)

ms = lambda s: "%.2f ms" % (s * 1e3)
print("rounds                        %d" % rounds)
print("demo wall time (median)       %s" % ms(demo))
print("durable writes per demo       %d (%d events)%s" % (
    writes, events, "" if observed is None else "; strace saw %g" % observed))
print("bare atomic replace (median)  %s" % ms(replace))
print("new directories per demo      %d" % new_dirs)
print("bare durable mkdir (median)   %s" % ms(durable_mkdir))
print("fixture-agent start (median)  %s" % ms(spawn))
print("floor                         %s" % ms(floor))
print("demo / floor                  %.2fx (goal: at most 1.30x)" % (demo / floor))
# The demo starts two processes, itself and its agent, where the floor counts
# one: this ratio counts both.
print("demo / (floor + own start)    %.2fx" % (demo / (floor + spawn)))
print("peak resident set             %d KiB (goal: under 4096 KiB)" % peak)
PY
