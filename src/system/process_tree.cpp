// Every call here is async-signal-safe, and nothing allocates: the stop
// signals' handler ends the agent's tree itself (stop.cpp), whatever the
// program's one thread is doing meanwhile. The buffers are static: the
// handler and the thread never run these at once, since every signal is
// blocked while they run.
//
// Which processes are the agent's: the agent's descendants, and every child
// of this process but the agent and those it had before the agent started.
// As the child subreaper, this process receives every orphan of the agent's
// tree, however it left the agent's process group or session. The tree is
// read from the kernel's own lists of each thread's children,
// /proc/PID/task/*/children, from this process down: it costs a read per
// process, where a scan of /proc/*/stat for parents' ids would open a file
// for every process of the machine, and it reaches the descendants of a
// process that is stuck in the kernel and so never hands them over. The
// lists are snapshots that a fork or an exit may outrun, so a round that saw
// a child die is followed by another: a dying child hands its own children
// over before it can be collected, so a round that finds no child but the
// agent, once the agent has died, is final.
//
// The numbers in /proc are those of the pid namespace that mounted it. In a
// namespace made without a /proc of its own they name other processes than
// the ones this process would signal by them: then only the agent's group
// is killed, which needs no number from /proc.

#include "system/process_tree.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/text.hpp"

namespace connector {
namespace {

// Processes one round visits; the rest come in the next rounds, once those
// visited have died.
constexpr std::size_t kMaxVisited = std::size_t{1} << 15;
// Process descriptors one wait polls at once; the others are looked at
// after every wake-up.
constexpr std::size_t kMaxPolled = 64;

// What noteChildrenBeforeStart found: this process's children before the
// agent started, sorted, and whether /proc speaks of this pid namespace.
std::vector<pid_t> childrenBefore;
std::atomic<bool> procShowsOwnNamespace{true};

// The agent whose tree end last gave up on a process stuck in the kernel.
// A later end of the same tree (the run's own, after a stop signal's
// handler) waits kStuckRecheck per round instead of the whole bound again:
// what SIGKILL reaches dies within it, and what is stuck has shown that it
// is.
std::atomic<pid_t> gaveUpOn{0};
constexpr std::int64_t kStuckRecheckNs = 50'000'000;

// The agent whose tree an end left empty: its agent dead, and no other
// process of it left. A later end of it (the run's own, after a stop
// signal's handler) has nothing to do but the group kill.
std::atomic<pid_t> endedTree{0};

// The agent's own cgroup (prepareAgentCgroup): its path, and descriptors of
// its directory and its cgroup.kill; cgroupKill is -1 while there is none
// or it is not confirmed.
std::string cgroupPath;
int cgroupDir = -1;
std::atomic<int> cgroupKill{-1};
int cgroupProcs = -1;
int killPending = -1;

// A process the round reached, and the parent it was listed under.
struct Visited {
  pid_t pid;
  pid_t parent;
};
Visited visited[kMaxVisited];

std::int64_t nowNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Blocks every signal that a handler may catch until it goes (pthread_sigmask:
// the C library keeps its internal ones): no handler may collect a child
// between a listing and the kill or the collection that follows it.
struct OrdinarySignalsBlocked {
  sigset_t old{};
  OrdinarySignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~OrdinarySignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  OrdinarySignalsBlocked(const OrdinarySignalsBlocked&) = delete;
  OrdinarySignalsBlocked& operator=(const OrdinarySignalsBlocked&) = delete;
};

// Appends `value` in decimal at `out`; returns the end.
char* appendNumber(char* out, long value) noexcept {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Writes "/proc/PID" (or "/proc/self" for 0) followed by `suffix` into
// `out`, which holds at least 64 bytes.
void procPath(char* out, pid_t pid, const char* suffix) noexcept {
  constexpr char kProc[] = "/proc/";
  std::memcpy(out, kProc, sizeof kProc - 1);
  out += sizeof kProc - 1;
  if (pid == 0) {
    std::memcpy(out, "self", 4);
    out += 4;
  } else {
    out = appendNumber(out, pid);
  }
  while (*suffix != '\0') *out++ = *suffix++;
  *out = '\0';
}

bool notedBefore(pid_t pid) noexcept {
  return std::binary_search(childrenBefore.begin(), childrenBefore.end(), pid);
}

// Calls `add` with each id that the children list open at `children`
// holds. 0, or the negated errno of a failed read.
template <class Add>
long readChildren(int children, Add& add) noexcept {
  char text[512];
  long id = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t n = ::read(children, text, sizeof text);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        id = id * 10 + (text[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        add(static_cast<pid_t>(id));
        id = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) add(static_cast<pid_t>(id));
  return 0;
}

// Calls `add` with the id of every child of every thread of process `pid`
// (0: this process), whose number of threads is `threads` (0: unknown). 0,
// or the negated errno of the call that failed: ENOENT for no /proc, a
// kernel without the lists, or a process that is gone.
template <class Add>
long eachChild(pid_t pid, Add&& add, long threads = 0) noexcept {
  char path[64];
  if (pid != 0 && threads == 1) {
    // One thread: its list alone, without listing the threads.
    char* end = path;
    procPath(path, pid, "/task/");
    while (*end != '\0') ++end;
    constexpr char kChildren[] = "/children";
    std::memcpy(appendNumber(end, pid), kChildren, sizeof kChildren);
    Fd children(::open(path, O_RDONLY | O_CLOEXEC));
    if (!children) return -errno;
    return readChildren(children.get(), add);
  }
  procPath(path, pid, "/task");
  Fd tasks(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return -errno;
  const long self = pid == 0 ? ::syscall(SYS_gettid) : pid;
  alignas(8) char entries[2048];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, tasks.get(), entries, sizeof entries);
    if (got < 0) return -errno;
    if (got == 0) return 0;
    // Each entry of linux_dirent64: inode (8 bytes), offset (8), its length
    // (2), type (1), then the name.
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      long tid = 0;
      for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
      if (*name != '\0' || tid == 0) continue;  // "." and ".."
      char file[32];
      constexpr char kChildren[] = "/children";
      std::memcpy(appendNumber(file, tid), kChildren, sizeof kChildren);
      Fd children(::openat(tasks.get(), file, O_RDONLY | O_CLOEXEC));
      // Another thread may have ended meanwhile; the main one's list must be there.
      if (!children && (errno != ENOENT || tid == self)) return -errno;
      if (!children) continue;
      if (const long failed = readChildren(children.get(), add); failed != 0) return failed;
    }
  }
}

// What /proc/PID/stat tells of a process.
struct ProcStat {
  pid_t parent = 0;     // 0: gone
  bool exited = false;  // a zombie, every thread ended: its children are handed over
  long threads = 0;
};

ProcStat statOf(pid_t pid) noexcept {
  ProcStat st;
  char path[64];
  procPath(path, pid, "/stat");
  Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return st;
  char text[1024];
  const ssize_t n = ::read(file.get(), text, sizeof text - 1);
  if (n <= 0) return st;
  text[n] = '\0';
  // "PID (COMMAND) STATE PPID PGRP ...", the number of threads the 18th
  // field after the command, which may hold anything, ")" too.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == '\0') return st;
  const char state = at[2];
  at += 3;
  long fields[18] = {};
  for (int field = 1; field < 18 && *at == ' '; ++field) {
    ++at;
    long value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
    // A negative field (tty_nr's -1, a nice value) is skipped over.
    while (*at != ' ' && *at != '\0') ++at;
    fields[field] = value;
  }
  st.parent = static_cast<pid_t>(fields[1]);
  // A main thread that has ended while others go on shows as a zombie too.
  st.threads = fields[17];
  st.exited = (state == 'Z' || state == 'X') && st.threads <= 1;
  return st;
}

// SIGKILL to `node` and to the process group it leads, if it leads one. A
// child of this process keeps its id until it is collected, so it is
// signalled by its id. Any other process is first pinned with a process
// descriptor and checked to be the listed parent's child still, so that no
// id that has passed to another process meanwhile is signalled. Returns its
// number of threads, whose children are to be visited; 0 when there are
// none to visit (it is gone, has exited, or is not the listed parent's).
long killNode(const Visited& node, pid_t self) noexcept {
  if (node.parent == self) {
    ::kill(-node.pid, SIGKILL);
    ::kill(node.pid, SIGKILL);
    const ProcStat st = statOf(node.pid);
    return st.exited ? 0 : st.threads;
  }
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, node.pid, 0)));
  if (!pidfd) return 0;
  const ProcStat st = statOf(node.pid);
  // Handed over to this process since it was listed, its parent having
  // died: of the tree still, so killed now rather than a round later; its
  // children are visited once it is listed as this process's own.
  const bool handedOver = st.parent == self && !notedBefore(node.pid);
  if (st.parent != node.parent && !handedOver) return 0;
  ::kill(-node.pid, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  return st.exited || handedOver ? 0 : st.threads;
}

// Whether this process's child `pid` has exited, without collecting it; a
// child that is gone already (collected) counts as exited.
bool hasExited(pid_t pid) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid != 0;
}

// Where a round's roots, this process's children other than the agent, are
// in visited[]: from `first` up to `end`.
struct Roots {
  std::size_t first = 0;
  std::size_t end = 0;
};

// One round's kill: the agent's group and the agent, then every process
// that the lists of children reach from the agent and from this process
// down, as visited[] lists them: the agent first, then its children while
// it lives, then this process's other children (the roots), then their
// descendants. The agent's list is read before this process's own: a
// child that the agent's death hands over meanwhile is in one or the other.
// `agentGone`: the agent had exited before the round, and has handed over
// its children already. `failure` is the listing of this process's
// children's.
Roots killRound(pid_t agent, bool agentGone, pid_t self, long& failure) noexcept {
  // The group outlives its leader while any member lives.
  ::kill(-agent, SIGKILL);
  std::size_t count = 0;
  visited[count++] = {agent, self};
  if (!agentGone) {
    ::kill(agent, SIGKILL);
    if (const ProcStat st = statOf(agent); st.threads > 0 && !st.exited) {
      eachChild(
          agent,
          [&](pid_t child) {
            if (count < kMaxVisited) visited[count++] = {child, agent};
          },
          st.threads);
    }
  }
  Roots roots{count, count};
  failure = eachChild(0, [&](pid_t child) {
    if (child == agent || notedBefore(child) || count == kMaxVisited) return;
    visited[count++] = {child, self};
  });
  roots.end = count;
  // The agent was killed above; its children, and each root's, are
  // reached level by level.
  for (std::size_t i = 1; i < count; ++i) {
    const Visited node = visited[i];
    const long threads = killNode(node, self);
    if (threads == 0) continue;
    eachChild(
        node.pid,
        [&](pid_t child) {
          if (count < kMaxVisited) visited[count++] = {child, node.pid};
        },
        threads);
  }
  return roots;
}

}  // namespace

std::error_code becomeSubreaper() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return lastError();
  return {};
}

void noteChildrenBeforeStart() {
  std::vector<pid_t> found;
  // A failure leaves the list as far as it was read: without /proc the tree
  // end reaches only the agent's group anyway.
  [[maybe_unused]] const long failure = eachChild(0, [&](pid_t child) { found.push_back(child); });
  std::sort(found.begin(), found.end());
  childrenBefore = std::move(found);
  gaveUpOn.store(0);
  endedTree.store(0);

  char link[32] = {};
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  procShowsOwnNamespace.store(n > 0 && std::strtol(link, nullptr, 10) == ::getpid());
}

namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The "0::PATH" line of a /proc/PID/cgroup file: the process's cgroup v2.
std::string unifiedCgroupOf(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = takePiece(rest, "\n");
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return "";
}

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";

}  // namespace

int prepareAgentCgroup() {
  releaseAgentCgroup();
  struct statfs fs {};
  if (::statfs(kCgroupRoot, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) return -1;
  const std::string own = unifiedCgroupOf("/proc/self/cgroup");
  // The root cgroup is nobody's to divide, and has no cgroup.kill.
  if (own.empty() || own == "/" || own.front() != '/') return -1;
  const std::string ownPath = kCgroupRoot + own;
  struct stat st {};
  if (::stat(ownPath.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
      ::access((ownPath + "/cgroup.procs").c_str(), W_OK) != 0) {
    return -1;
  }
  static unsigned made = 0;
  const std::string path =
      ownPath + "/vantorin-agent-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (::mkdir(path.c_str(), 0755) != 0) return -1;
  cgroupPath = path;
  cgroupDir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  cgroupProcs = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  // A kernel before 5.14 has no cgroup.kill: the sweep alone, then.
  const int kill = ::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (cgroupDir < 0 || cgroupProcs < 0 || kill < 0) {
    if (kill >= 0) ::close(kill);
    releaseAgentCgroup();
    return -1;
  }
  // Kept aside until the agent is seen in the cgroup.
  killPending = kill;
  return cgroupProcs;
}

void confirmAgentCgroup(pid_t agent) {
  closeIfOpen(cgroupProcs);
  if (killPending < 0) return;
  const std::string in = unifiedCgroupOf("/proc/" + std::to_string(agent) + "/cgroup");
  if (!in.empty() && kCgroupRoot + in == cgroupPath) {
    cgroupKill.store(killPending);
    killPending = -1;
  } else {
    releaseAgentCgroup();
  }
}

void releaseAgentCgroup() {
  int kill = cgroupKill.exchange(-1);
  closeIfOpen(kill);
  closeIfOpen(killPending);
  closeIfOpen(cgroupProcs);
  closeIfOpen(cgroupDir);
  // Fails while a process is left in it: after a successful run, what the
  // agent left going stays in the cgroup.
  if (!cgroupPath.empty()) ::rmdir(cgroupPath.c_str());
  cgroupPath.clear();
}

namespace {

// Ends the agent's process group alone, for a /proc that cannot be trusted,
// and awaits the agent's death within the bound.
TreeEnd endGroupOnly(pid_t agent) noexcept {
  TreeEnd result;
  ::kill(-agent, SIGKILL);
  ::kill(agent, SIGKILL);
  const std::int64_t deadline =
      nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kTreeEndBound).count();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
  while (!hasExited(agent) && nowNs() < deadline) {
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, pidfd ? 1 : 0, 1);
  }
  result.complete = false;
  result.reach = TreeReach::GroupOnly;
  return result;
}

// Collects those of the roots that have exited, setting each to 0 and
// counting in `result` those that SIGKILL ended; sets `progress` when one
// is collected. Returns how many still run.
std::size_t collectRoots(Roots roots, TreeEnd& result, bool& progress) noexcept {
  std::size_t pending = 0;
  for (std::size_t i = roots.first; i < roots.end; ++i) {
    if (visited[i].pid == 0) continue;
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(visited[i].pid), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid == 0) {
      ++pending;
      continue;
    }
    if (rc != 0 && errno == EINTR) {
      ++pending;
      continue;
    }
    if (rc == 0 && info.si_code == CLD_KILLED && info.si_status == SIGKILL) ++result.ended;
    visited[i].pid = 0;
    progress = true;
  }
  return pending;
}

// Waits up to `left` nanoseconds for any of them to exit: the agent, unless
// it has, and the first pending roots, each by its process descriptor.
void awaitAnyExit(pid_t agent, bool agentExited, Roots roots, std::int64_t left) noexcept {
  pollfd fds[kMaxPolled + 1];
  Fd pidfds[kMaxPolled + 1];
  std::size_t polled = 0;
  if (!agentExited) {
    pidfds[polled].reset(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
    if (pidfds[polled]) ++polled;
  }
  for (std::size_t i = roots.first; i < roots.end && polled < kMaxPolled + 1; ++i) {
    if (visited[i].pid == 0) continue;
    pidfds[polled].reset(static_cast<int>(::syscall(SYS_pidfd_open, visited[i].pid, 0)));
    if (pidfds[polled]) ++polled;
  }
  for (std::size_t i = 0; i < polled; ++i) fds[i] = {pidfds[i].get(), POLLIN, 0};
  const std::int64_t ms = (left + 999'999) / 1'000'000;
  // Without a descriptor to spare, a look again every millisecond.
  ::poll(fds, polled, polled == 0 ? 1 : static_cast<int>(ms < 60'000 ? ms : 60'000));
}

// Collects the round's roots and awaits the agent (`agentExited` says
// whether it had exited before the round) until all are gone or `deadline`
// has passed; whether any of them died meanwhile, the agent too.
bool collectRound(pid_t agent, bool agentExited, Roots roots, std::int64_t deadline,
                  TreeEnd& result) noexcept {
  bool progress = false;
  for (;;) {
    const std::size_t pending = collectRoots(roots, result, progress);
    if (!agentExited && hasExited(agent)) {
      agentExited = true;
      progress = true;
    }
    if (pending == 0 && agentExited) return progress;
    const std::int64_t left = deadline - nowNs();
    if (left <= 0) return progress;
    awaitAnyExit(agent, agentExited, roots, left);
  }
}

}  // namespace

TreeEnd endProcessTree(pid_t agent) noexcept {
  TreeEnd result;
  const int killAll = cgroupKill.load();
  if (killAll >= 0) result.reach = TreeReach::Cgroup;
  // Ended completely already (by a stop signal's handler, typically): the
  // agent had died and nothing of its tree was left that could fork, so
  // nothing of it can have come since. Only the next start forgets it. The
  // group kill that begins every end is still sent: one call, and every end
  // then surely reaches at least the agent's group.
  if (endedTree.load() == agent) {
    ::kill(-agent, SIGKILL);
    return result;
  }
  const OrdinarySignalsBlocked blocked;
  // Nothing from /proc can be trusted: the agent's group alone, and the
  // agent's death awaited within the bound.
  if (!procShowsOwnNamespace.load()) return endGroupOnly(agent);
  const pid_t self = ::getpid();
  for (;;) {
    // Everything in the agent's cgroup at once, a fork under way too.
    if (killAll >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(killAll, "1", 1);
    }
    // Once the agent has died, its children are this process's.
    const bool agentGoneBefore = hasExited(agent);
    long failure = 0;
    const Roots roots = killRound(agent, agentGoneBefore, self, failure);
    if (failure == -ENOENT) {
      // No /proc, or no lists of children: the group kill above was all.
      result.complete = false;
      result.reach = TreeReach::GroupOnly;
      return result;
    }
    // Each root is set to 0 in visited[] once collected.
    const std::int64_t deadline =
        nowNs() +
        (gaveUpOn.load() == agent
             ? kStuckRecheckNs
             : std::chrono::duration_cast<std::chrono::nanoseconds>(kTreeEndBound).count());
    // The agent's own death in this round is progress too: what it leaves
    // is this process's to list in the next.
    const bool progress = collectRound(agent, agentGoneBefore, roots, deadline, result);
    if (roots.first == roots.end && agentGoneBefore && failure == 0) {
      endedTree.store(agent);
      return result;
    }
    if (!progress) {
      // A whole round in which nothing died: what is left is stuck in the
      // kernel, where no signal reaches it.
      gaveUpOn.store(agent);
      result.complete = false;
      return result;
    }
  }
}

void collectExitedChildren(pid_t agent) noexcept {
  const OrdinarySignalsBlocked blocked;
  if (!procShowsOwnNamespace.load()) return;
  std::size_t count = 0;
  const pid_t self = ::getpid();
  eachChild(0, [&](pid_t child) {
    if (child != agent && !notedBefore(child) && count < kMaxVisited) {
      visited[count++] = {child, self};
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(visited[i].pid), &info, WEXITED | WNOHANG);
  }
}

}  // namespace connector
