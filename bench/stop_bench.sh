#!/usr/bin/env bash
# How fast a stopped connector empties its agent's process group: the time
# from a stop signal sent to "vantorin-connect local-test" while its agent
# runs (the agent and a helper it started wait in their group) until no
# process of that group is left, next to a floor measured in the same run:
# the same group killed directly with SIGKILL by this benchmark.
#
#   bench/stop_bench.sh [CONNECTOR [ROUNDS]]
#
# CONNECTOR defaults to build/bench/vantorin-connect; ROUNDS (default 20)
# rounds are made for each of SIGINT, SIGTERM, SIGHUP and SIGQUIT, each
# followed by one floor measurement. The median and the worst of each are
# reported, and the ratio of the medians. BENCH_DIR (default /tmp) chooses
# the file system.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
rounds=${2:-20}
[[ -x $exe ]] || { echo "no executable at $exe (build the bench preset first)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/stop-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The measuring helper is compiled, so that its own start and polling cost
# little; it becomes the reaper of the orphans of what it starts, since a
# process killed after its parent has gone counts in its group until it is
# collected.
#   stop-helper CONNECTOR DIR SIGNAL ROUNDS   prints "signal NS..." and "floor NS..." lines
c++ -O2 -std=c++20 -o "$work/stop-helper" -x c++ - <<'CPP'
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

static long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

static void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Starts `argv`, in a process group of its own when `ownGroup`.
static pid_t spawn(const std::vector<std::string>& argv, bool ownGroup = false) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

static void waitFor(const std::string& path) {
  const long long until = nowNs() + 60'000'000'000LL;
  while (!exists(path)) {
    if (nowNs() > until) std::exit(1);
    ::usleep(1000);
  }
}

// Nanoseconds from `start` until process group `pgid` is empty.
static long long emptiedAfter(pid_t pgid, long long start) {
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return nowNs() - start;
    ::usleep(100);
  }
}

static const char kAgent[] =
    "#!/bin/sh\n"
    "echo $$ >agent.pid.new && mv agent.pid.new agent.pid\n"
    "read line\n"
    "sleep 60 &\n"
    "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
    "wait\n";

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string exe = argv[1], dir = argv[2];
  const int sig = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  write(dir + "/agent.sh", kAgent, 0700);
  std::ostringstream signalled, floor;
  for (int round = 0; round < rounds; ++round) {
    const std::string at = dir + "/" + std::to_string(sig) + "-" + std::to_string(round);
    ::mkdir(at.c_str(), 0700);
    ::mkdir((at + "/ws").c_str(), 0700);
    write(at + "/config.json",
          "{\"accountId\":\"a\",\"deviceId\":\"d\",\"agentId\":\"g\",\"executable\":\"" + dir +
              "/agent.sh\",\"arguments\":[],\"workspace\":\"" + at +
              "/ws\",\"timeoutSeconds\":900}");
    write(at + "/job.json",
          "{\"jobId\":\"j\",\"generation\":1,\"accountId\":\"a\",\"deviceId\":\"d\",\"agentId\":"
          "\"g\",\"leaseId\":\"l\",\"leaseExpiresAt\":\"2100-01-01T00:00:00Z\",\"taskTitle\":"
          "\"t\",\"taskNotes\":\"\",\"instructions\":\"i\",\"definitionOfDone\":\"d\"}");
    const pid_t connector = spawn({exe, "local-test", at + "/config.json", at + "/job.json",
                                   at + "/state"});
    waitFor(at + "/state/fixture-relay/event-2.json");
    waitFor(at + "/ws/agent.pid");
    pid_t pgid = 0;
    std::ifstream(at + "/ws/agent.pid") >> pgid;
    const long long start = nowNs();
    ::kill(connector, sig);
    signalled << ' ' << emptiedAfter(pgid, start);
    ::waitpid(connector, nullptr, 0);

    // The floor: the same kind of group, killed here directly.
    const pid_t agent = spawn({"/bin/sh", "-c", "sleep 60 & wait"}, true);
    ::usleep(20000);
    const long long killed = nowNs();
    ::kill(-agent, SIGKILL);
    floor << ' ' << emptiedAfter(agent, killed);
  }
  std::printf("signal%s\nfloor%s\n", signalled.str().c_str(), floor.str().c_str());
  return 0;
}
CPP

# Median and worst of a list of nanoseconds, in milliseconds.
summary() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {printf "%.2f %.2f", v[int((NR+1)/2)]/1e6, v[NR]/1e6}'; }

printf '%-8s %22s %22s %8s\n' signal "to empty group: median" "worst (ms)" ratio
all_signal="" all_floor=""
for sig in INT TERM HUP QUIT; do
  number=$(kill -l "$sig")
  out=$("$work/stop-helper" "$exe" "$work" "$number" "$rounds")
  s=$(sed -n 's/^signal//p' <<<"$out")
  f=$(sed -n 's/^floor//p' <<<"$out")
  all_signal+=" $s" all_floor+=" $f"
  read -r sm sw <<<"$(summary <<<"$s")"
  read -r fm _ <<<"$(summary <<<"$f")"
  printf '%-8s %22s %22s %8.1f\n' "SIG$sig" "$sm" "$sw" "$(awk -v a="$sm" -v b="$fm" 'BEGIN {print a / b}')"
done
read -r sm sw <<<"$(summary <<<"$all_signal")"
read -r fm fw <<<"$(summary <<<"$all_floor")"
printf '%-8s %22s %22s %8.1f\n' all "$sm" "$sw" "$(awk -v a="$sm" -v b="$fm" 'BEGIN {print a / b}')"
printf 'floor (the group killed directly): median %s ms, worst %s ms\n' "$fm" "$fw"
