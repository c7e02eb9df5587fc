#!/usr/bin/env bash
# Whole-command benchmark of the largest job an agent can hand over: 98
# PROGRESS outputs of 10,000 bytes each and a RESULT (99 outputs, the most a
# run may have), run by "vantorin-connect local-test" with a compiled agent.
# Its wall time is set against a floor of the work it cannot avoid, measured
# in the same run on the same file system:
#
#   floor = the job's durable writes as bare atomic replaces of the same
#           sizes, in the same order
#         + the larger of the connector's own start ("version") and the
#           agent's run alone, its output thrown away
#
# An atomic replace is what the journal and the relay make of each write:
# temporary file, write, fsync, close, rename, directory fsync. The job's
# writes and their sizes are read from one run traced by strace: the record
# grows to about 1 MB and is saved 201 times, and each of the 100 events
# delivered is one event file.
#
#   bench/job_bench.sh [CONNECTOR [ROUNDS]]
#
# CONNECTOR defaults to build/bench/vantorin-connect; ROUNDS (default 9)
# rounds each run one job, one replay of its writes, one start of the
# connector and one run of the agent alone, interleaved so that a noisy
# neighbour slows all of them alike. Medians are reported. BENCH_DIR (default
# /tmp) chooses the file system.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
rounds=${2:-9}
[[ -x $exe ]] || { echo "no executable at $exe (build the bench preset first)" >&2; exit 2; }
command -v strace >/dev/null || { echo "strace is needed to read the job's writes" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/job-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A small helper in C++, so that what it measures costs what the system calls cost:
#   bench-helper agent                the agent: reads the job line, writes the outputs
#   bench-helper replay DIR SIZES     the writes listed in SIZES ("record N" or
#                                     "event N" a line) as bare atomic replaces
#                                     in DIR, in order; total time in ns
#   bench-helper run STDIN PROG ARG…  wall time in ns and peak resident set in KiB
c++ -O2 -std=c++20 -o "$work/bench-helper" -x c++ - <<'CPP'
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

static long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

static int agent() {
  std::string job;
  for (char c; read(0, &c, 1) == 1 && c != '\n';) job += c;
  if (job.empty()) return 1;
  static const char* const kWords[] = {"the", "agent", "reads", "files", "and", "writes",
                                       "notes", "about", "each", "step", "it", "takes"};
  for (int i = 1; i <= 99; ++i) {
    std::string line = i < 99 ? R"({"kind":"PROGRESS","text":")" : R"({"kind":"RESULT","text":")";
    const size_t start = line.size();
    std::string head = "Step " + std::to_string(i) + ": ";
    line += head;
    for (unsigned k = static_cast<unsigned>(i); line.size() - start < 10000; k = k * 7 + 3) {
      line += kWords[k % 12];
      line += ' ';
    }
    line.resize(start + 10000);
    line += "\"}\n";
    if (!writeAll(1, line.data(), line.size())) return 1;
  }
  return 0;
}

static int replay(const std::string& dir, const char* sizesPath) {
  std::ifstream sizes(sizesPath);
  std::vector<std::pair<std::string, size_t>> writes;
  std::string kind;
  size_t size = 0;
  while (sizes >> kind >> size) writes.emplace_back(kind, size);
  size_t largest = 0;
  for (const auto& w : writes) largest = w.second > largest ? w.second : largest;
  const std::string data(largest, 'x');
  const std::string pending = dir + "/.pending-1";
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return 1;
  int event = 0;
  const long long start = nowNs();
  for (const auto& [what, bytes] : writes) {
    const std::string target =
        what == "event" ? dir + "/event-" + std::to_string(++event) + ".json" : dir + "/record.json";
    const int fd = open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, data.data(), bytes) || fsync(fd) != 0 || close(fd) != 0 ||
        rename(pending.c_str(), target.c_str()) != 0 || fsync(d) != 0) {
      return 1;
    }
  }
  std::printf("%lld\n", nowNs() - start);
  close(d);
  return 0;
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
  if (argc == 2 && std::strcmp(argv[1], "agent") == 0) return agent();
  if (argc == 4 && std::strcmp(argv[1], "replay") == 0) return replay(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv + 3);
  return 2;
}
CPP

python3 - "$exe" "$rounds" "$work" <<'PY'
import datetime, json, os, re, statistics, subprocess, sys

exe, rounds, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
helper = os.path.join(work, "bench-helper")

def measure(argv, stdin_path="/dev/null"):
    out = subprocess.run([helper, "run", stdin_path] + argv, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("failed: " + " ".join(argv))
    ns, rss = out.stdout.split()
    return int(ns) / 1e9, int(rss)

workspace = os.path.join(work, "workspace")
os.mkdir(workspace, 0o700)
config = os.path.join(work, "config.json")
with open(config, "w") as f:
    json.dump({"accountId": "bench-account", "deviceId": "bench-device", "agentId": "bench-agent",
               "executable": helper, "arguments": ["agent"], "workspace": workspace,
               "timeoutSeconds": 120}, f)
lease = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1))
job = os.path.join(work, "job.json")
with open(job, "w") as f:
    json.dump({"jobId": "job-bench", "generation": 1, "accountId": "bench-account",
               "deviceId": "bench-device", "agentId": "bench-agent", "leaseId": "lease-1",
               "leaseExpiresAt": lease.strftime("%Y-%m-%dT%H:%M:%SZ"),
               "taskTitle": "Write ninety-nine notes", "taskNotes": "",
               "instructions": "Report each step at length.",
               "definitionOfDone": "A result for the owner to review"}, f)
agent_input = os.path.join(work, "input.json")
with open(agent_input, "w") as f:
    f.write('{"jobId":"job-bench","generation":1,"taskTitle":"Write ninety-nine notes",'
            '"taskNotes":"","instructions":"Report each step at length.",'
            '"definitionOfDone":"A result for the owner to review"}\n')

def state(name):
    path = os.path.join(work, name)
    os.mkdir(path, 0o700)
    return path

# The job's durable writes, in order, from one traced run: each temporary
# file's bytes, and whether it became an event file or the record.
trace = os.path.join(work, "trace")
subprocess.run(["strace", "-qq", "-e", "trace=openat,write,renameat,renameat2", "-o", trace,
                exe, "local-test", config, job, state("traced")], check=True, capture_output=True)
pending, writes = {}, []
open_re = re.compile(r'^openat\(\d+, "(\.pending-\d+)".* = (\d+)$')
write_re = re.compile(r'^write\((\d+), .* = (\d+)$')
rename_re = re.compile(r'^renameat2?\(\d+, "(\.pending-\d+)", \d+, "([^"]+)"')
fd_names, sizes_by_name = {}, {}
with open(trace) as f:
    for line in f:
        line = line.rstrip("\n")
        if m := open_re.match(line):
            fd_names[m.group(2)] = m.group(1)
            sizes_by_name[m.group(1)] = 0
        elif (m := write_re.match(line)) and m.group(1) in fd_names:
            sizes_by_name[fd_names[m.group(1)]] += int(m.group(2))
        elif m := rename_re.match(line):
            kind = "event" if m.group(2).startswith("event-") else "record"
            writes.append((kind, sizes_by_name.pop(m.group(1))))
sizes = os.path.join(work, "sizes")
with open(sizes, "w") as f:
    f.writelines("%s %d\n" % w for w in writes)

job_times, job_rss, replay_ns, start_times, agent_times = [], [], [], [], []
for i in range(rounds):
    t, rss = measure([exe, "local-test", config, job, state("job-%d" % i)])
    job_times.append(t)
    job_rss.append(rss)
    out = subprocess.run([helper, "replay", state("replay-%d" % i), sizes],
                         check=True, capture_output=True, text=True).stdout
    replay_ns.append(int(out))
    start_times.append(measure([exe, "version"])[0])
    agent_times.append(measure([helper, "agent"], agent_input)[0])

run = statistics.median(job_times)
replay = statistics.median(replay_ns) / 1e9
start = statistics.median(start_times)
alone = statistics.median(agent_times)
floor = replay + max(start, alone)
records = [s for k, s in writes if k == "record"]
events = [s for k, s in writes if k == "event"]

ms = lambda s: "%.2f ms" % (s * 1e3)
print("rounds                          %d" % rounds)
print("job wall time (median)          %s" % ms(run))
print("durable writes per job          %d: %d record saves (largest %d bytes), %d event files"
      % (len(writes), len(records), max(records), len(events)))
print("their bare replaces (median)    %s" % ms(replay))
print("connector start (median)        %s" % ms(start))
print("agent alone (median)            %s" % ms(alone))
print("floor                           %s" % ms(floor))
print("job / floor                     %.2fx (goal: at most 1.10x)" % (run / floor))
print("peak resident set               %d KiB" % max(job_rss))
PY
