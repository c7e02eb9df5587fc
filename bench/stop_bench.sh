#!/usr/bin/env bash
# How fast the connector empties its agent's process tree: the time until
# nothing of the tree is left (the agent collected, its group gone, and the
# group of a helper that left it for a session of its own gone),
#   - from a stop signal sent to "vantorin-connect local-test" while its
#     agent runs (SIGINT, SIGTERM, SIGHUP, SIGQUIT), and
#   - from a failure: the agent's own exit with status 1, which the run
#     answers by ending the tree,
# for three trees:
#   ordinary  a sleep in the agent's group, and a sleep in a session of its own;
#   wide      the same, the helper a shell with 1,000 sleeping children;
#   forking   the same, the helper a process that forks without pause,
#             keeping about 50 short-lived children;
# next to a floor measured in the same run: a process group of the same kind
# (one sleep, a shell with 1,000 sleeps, the forking process) killed
# directly with SIGKILL by this benchmark (the group kill alone). The
# ordinary tree has a second floor, against which its ratio is given: the
# same three processes as the tree (a shell, a sleep in its group, a sleep
# in a session of its own), both groups killed directly; the first floor
# kills a shell and its sleep, one process fewer than the tree, whose every
# process takes its own time to exit.
#
#   bench/stop_bench.sh [CONNECTOR [ROUNDS [LARGE_ROUNDS]]]
#
# CONNECTOR defaults to build/bench/vantorin-connect; ROUNDS (default 20)
# rounds are made of each way for the ordinary tree, LARGE_ROUNDS (default
# 5) of SIGTERM and the failure for the others, each followed by one floor
# measurement. The median and the worst of each are reported, and the ratio
# of the medians to the floor's. BENCH_DIR (default /tmp) chooses the file
# system.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/bench/vantorin-connect}")
rounds=${2:-20}
large_rounds=${3:-5}
[[ -x $exe ]] || { echo "no executable at $exe (build the bench preset first)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/stop-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The measuring helper is compiled, so that its own start and polling cost
# little; it becomes the reaper of the orphans of what it starts, since a
# process killed after its parent has gone counts in its group until it is
# collected.
#   stop-helper CONNECTOR DIR SIGNAL|0 ROUNDS SHAPE
# prints "tree NS..." (from the signal, or with 0 from the agent's failed
# exit, to an empty tree), "floor NS..." and, for the ordinary tree,
# "same NS..." lines (the floor of the same three processes).
c++ -O2 -std=c++20 -o "$work/stop-helper" -x c++ - <<'CPP'
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

static pid_t readPid(const std::string& path) {
  waitFor(path);
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

static bool gone(pid_t pid, bool group) {
  return ::kill(group ? -pid : pid, 0) != 0 && errno == ESRCH;
}

// Nanoseconds from `start` until process group `pgid` and the group led by
// `helper` (0: none) are gone.
static long long emptiedAfter(pid_t pgid, pid_t helper, long long start) {
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (gone(pgid, true) && (helper == 0 || gone(helper, true))) return nowNs() - start;
    ::usleep(100);
  }
}

// The agent: a helper that leaves its group for a session of its own (of the
// shape its second argument names), one in its group, its pids noted, a
// progress line; then it waits, for the stop signal, or (FAIL) for a line on
// the FIFO "go" and then exits with status 1.
static const char kAgent[] =
    "#!/bin/sh\n"
    "read line\n"
    "case \"$2\" in\n"
    "wide) setsid sh -c '. ../wide.sh; echo $$ >helper.pid.new && mv helper.pid.new helper.pid; "
    "wait' </dev/null >/dev/null 2>&1 & ;;\n"
    "forking) setsid perl ../forking.pl helper.pid </dev/null >/dev/null 2>&1 & ;;\n"
    "*) setsid sleep 60 </dev/null >/dev/null 2>&1 &\n"
    "   echo $! >helper.pid.new && mv helper.pid.new helper.pid ;;\n"
    "esac\n"
    "sleep 60 </dev/null >/dev/null 2>&1 &\n"
    "echo $$ >agent.pid.new && mv agent.pid.new agent.pid\n"
    "until [ -e helper.pid ]; do sleep 0.01; done\n"
    "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
    "if [ \"$1\" = FAIL ]; then read go <go; exit 1; fi\n"
    "wait\n";

// 1,000 sleeping children of the shell that sources it.
static const char kWide[] =
    "i=0; while [ $i -lt 1000 ]; do sleep 60 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n";

// Forks without pause, keeping about 50 children that each live 10 ms; its
// pid goes to the file named by its argument once it forks.
static const char kForking[] =
    "open my $f, '>', \"$ARGV[0].new\" or die; print $f \"$$\\n\"; close $f;\n"
    "rename \"$ARGV[0].new\", $ARGV[0];\n"
    "my $n = 0;\n"
    "for (;;) {\n"
    "  my $p = fork;\n"
    "  if (defined $p && $p == 0) { select undef, undef, undef, 0.01; exit 0 }\n"
    "  $n++ if defined $p;\n"
    "  while ($n > 50) { wait; $n-- }\n"
    "}\n";

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string exe = argv[1], dir = argv[2];
  const int sig = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);
  const std::string shape = argv[5];
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  write(dir + "/agent.sh", kAgent, 0700);
  write(dir + "/wide.sh", kWide);
  write(dir + "/forking.pl", kForking);
  std::ostringstream tree, floor, same;
  for (int round = 0; round < rounds; ++round) {
    const std::string at = dir + "/" + shape + "-" + std::to_string(sig) + "-" + std::to_string(round);
    ::mkdir(at.c_str(), 0700);
    ::mkdir((at + "/ws").c_str(), 0700);
    ::mkfifo((at + "/ws/go").c_str(), 0600);
    write(at + "/wide.sh", kWide);
    write(at + "/forking.pl", kForking);
    write(at + "/config.json",
          "{\"accountId\":\"a\",\"deviceId\":\"d\",\"agentId\":\"g\",\"executable\":\"" + dir +
              "/agent.sh\",\"arguments\":[\"" + (sig == 0 ? "FAIL" : "WAIT") + "\",\"" + shape +
              "\"],\"workspace\":\"" + at + "/ws\",\"timeoutSeconds\":900}");
    write(at + "/job.json",
          "{\"jobId\":\"j\",\"generation\":1,\"accountId\":\"a\",\"deviceId\":\"d\",\"agentId\":"
          "\"g\",\"leaseId\":\"l\",\"leaseExpiresAt\":\"2100-01-01T00:00:00Z\",\"taskTitle\":"
          "\"t\",\"taskNotes\":\"\",\"instructions\":\"i\",\"definitionOfDone\":\"d\"}");
    const pid_t connector = spawn({exe, "local-test", at + "/config.json", at + "/job.json",
                                   at + "/state"});
    waitFor(at + "/state/fixture-relay/event-2.json");
    const pid_t agent = readPid(at + "/ws/agent.pid");
    const pid_t helper = readPid(at + "/ws/helper.pid");
    // As the floor's group below, the run is let settle first: the
    // connector saves the record after delivering the progress, and a
    // signal sent in the middle of that save would time the rest of its
    // fsyncs before the agent is collected, not the tree's end.
    ::usleep(20000);
    long long start = 0;
    if (sig != 0) {
      start = nowNs();
      ::kill(connector, sig);
    } else {
      // The failure: the agent's exit, seen through its process descriptor.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, agent, 0));
      const int go = ::open((at + "/ws/go").c_str(), O_WRONLY);
      if (pidfd < 0 || go < 0 || ::write(go, "\n", 1) != 1) return 1;
      ::close(go);
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, -1);
      start = nowNs();
      ::close(pidfd);
    }
    tree << ' ' << emptiedAfter(agent, helper, start);
    ::waitpid(connector, nullptr, 0);

    // The floor: a group of the same kind, killed here directly once it is
    // complete.
    const std::string ready = at + "/floor.ready";
    const pid_t group =
        shape == "wide"
            ? spawn({"/bin/sh", "-c", ". \"$0/wide.sh\"; : >\"$0/floor.ready\"; wait", at}, true)
        : shape == "forking"
            ? spawn({"/usr/bin/perl", at + "/forking.pl", ready}, true)
            : spawn({"/bin/sh", "-c", "sleep 60 & : >\"$0/floor.ready\"; wait", at}, true);
    waitFor(ready);
    ::usleep(20000);
    const long long killed = nowNs();
    ::kill(-group, SIGKILL);
    floor << ' ' << emptiedAfter(group, 0, killed);
    if (shape != "ordinary") continue;

    // The same three processes as the ordinary tree, both groups killed
    // here directly.
    const std::string sameReady = at + "/same.ready";
    const pid_t shell = spawn({"/bin/sh", "-c",
                               "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >\"$0/same.new\" "
                               "&& mv \"$0/same.new\" \"$0/same.ready\"; sleep 60 & wait",
                               at},
                              true);
    const pid_t apart = readPid(sameReady);
    ::usleep(20000);
    const long long sameKilled = nowNs();
    ::kill(-shell, SIGKILL);
    ::kill(-apart, SIGKILL);
    same << ' ' << emptiedAfter(shell, apart, sameKilled);
  }
  std::printf("tree%s\nfloor%s\nsame%s\n", tree.str().c_str(), floor.str().c_str(),
              same.str().c_str());
  return 0;
}
CPP

# Median and worst of a list of nanoseconds, in milliseconds.
summary() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {printf "%.2f %.2f", v[int((NR+1)/2)]/1e6, v[NR]/1e6}'; }

# The ratio of `$1` to `$2`, or "-" without a floor.
ratio() { if [[ -z $2 ]]; then echo -; else awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a / b}'; fi; }

# The ratio is to the floor of the same processes where there is one (the
# ordinary tree), else to the group of the helper's kind; "one group" is
# always to the latter.
printf '%-9s %-10s %24s %12s %8s %10s\n' tree from "to empty tree: median" "worst (ms)" ratio "one group"
for shape in ordinary wide forking; do
  all_signal="" all_floor="" all_same=""
  if [[ $shape == ordinary ]]; then ways="INT TERM HUP QUIT failure"; n=$rounds; else ways="TERM failure"; n=$large_rounds; fi
  for what in $ways; do
    if [[ $what == failure ]]; then number=0; label="exit 1"; else number=$(kill -l "$what"); label="SIG$what"; fi
    out=$("$work/stop-helper" "$exe" "$work" "$number" "$n" "$shape")
    t=$(sed -n 's/^tree//p' <<<"$out")
    f=$(sed -n 's/^floor//p' <<<"$out")
    same=$(sed -n 's/^same//p' <<<"$out")
    all_floor+=" $f"
    all_same+=" $same"
    [[ $what == failure ]] || all_signal+=" $t"
    read -r tm tw <<<"$(summary <<<"$t")"
    read -r fm _ <<<"$(summary <<<"$f")"
    sm=""
    [[ -z ${same// /} ]] || read -r sm _ <<<"$(summary <<<"$same")"
    printf '%-9s %-10s %24s %12s %8s %10s\n' "$shape" "$label" "$tm" "$tw" "$(ratio "$tm" "${sm:-$fm}")" "$(ratio "$tm" "$fm")"
  done
  read -r tm tw <<<"$(summary <<<"$all_signal")"
  read -r fm fw <<<"$(summary <<<"$all_floor")"
  sm="" sw=""
  [[ -z ${all_same// /} ]] || read -r sm sw <<<"$(summary <<<"$all_same")"
  printf '%-9s %-10s %24s %12s %8s %10s\n' "$shape" "signals" "$tm" "$tw" "$(ratio "$tm" "${sm:-$fm}")" "$(ratio "$tm" "$fm")"
  [[ -z $sm ]] || printf '%-9s floor (the same processes, both groups killed directly): median %s ms, worst %s ms\n' "$shape" "$sm" "$sw"
  printf '%-9s floor (one group of the helper'"'"'s kind killed directly): median %s ms, worst %s ms\n' "$shape" "$fm" "$fw"
done
