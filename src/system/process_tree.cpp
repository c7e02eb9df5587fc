// Every call here is async-signal-safe, and nothing allocates: the stop
// signals' handler ends the agent's tree itself (stop.cpp), whatever the
// program's one thread is doing meanwhile.
//
// Which processes are the agent's: every child of this process but the agent.
// As the child subreaper, this process receives every orphan of the agent's
// tree, however it left the agent's process group or session, and it starts
// no other children while an agent runs. The children are read from the
// kernel's own list of each thread's children, /proc/self/task/*/children:
// it costs a read per thread and a number per child, where a scan of
// /proc/*/stat for the parent's id would open a file for every process of
// the machine. The list is a snapshot that a fork or an exit may outrun, so
// it is read again after every round; a round ends only once every child it
// listed has died, and a dying child hands its own children over before it
// can be collected, so a list with no other child is final.

#include "system/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "system/error.hpp"
#include "system/fd.hpp"

namespace connector {
namespace {

// Children handled in one round; the rest come in the next rounds.
constexpr std::size_t kBatch = 128;

std::int64_t nowNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Blocks every signal until it goes: no handler may collect a child between
// a listing and the kill or the collection that follows it.
struct AllSignalsBlocked {
  sigset_t old{};
  AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
};

// Writes `value` in decimal at `out`, followed by `suffix` and a NUL;
// `out` holds at least 32 bytes.
void formatPath(char* out, long value, const char* suffix) noexcept {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  while (*suffix != '\0') *out++ = *suffix++;
  *out = '\0';
}

// The ids of this process's children other than `agent`, the first `skip`
// of them passed over, into `out` (at most kBatch). The count, or the
// negated errno of the call that failed: ENOENT for no /proc, or a kernel
// without the list.
long listChildren(pid_t agent, std::size_t skip, pid_t* out) noexcept {
  Fd tasks(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return -errno;
  const long self = ::syscall(SYS_gettid);
  long count = 0;
  const auto add = [&](long id) {
    if (id == agent) return;
    if (skip > 0) {
      --skip;
    } else if (count < static_cast<long>(kBatch)) {
      out[count++] = static_cast<pid_t>(id);
    }
  };
  alignas(8) char entries[2048];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, tasks.get(), entries, sizeof entries);
    if (got < 0) return -errno;
    if (got == 0) return count;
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
      char path[32];
      formatPath(path, tid, "/children");
      Fd children(::openat(tasks.get(), path, O_RDONLY | O_CLOEXEC));
      // Another thread may have ended meanwhile; this one's list must be there.
      if (!children && (errno != ENOENT || tid == self)) return -errno;
      if (!children) continue;
      char text[512];
      long id = 0;
      bool inNumber = false;
      for (;;) {
        const ssize_t n = ::read(children.get(), text, sizeof text);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (text[i] >= '0' && text[i] <= '9') {
            id = id * 10 + (text[i] - '0');
            inNumber = true;
          } else if (inNumber) {
            add(id);
            id = 0;
            inNumber = false;
          }
        }
      }
      if (inNumber) add(id);
    }
  }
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

// Waits until this process's child `pid` has exited, without collecting
// it, or until `deadline`; true once it has exited.
bool exitsBy(pid_t pid, std::int64_t deadline) noexcept {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (hasExited(pid)) return true;
    const std::int64_t left = deadline - nowNs();
    if (left <= 0) return false;
    if (pidfd) {
      // Readable once the process has exited.
      pollfd p{pidfd.get(), POLLIN, 0};
      const std::int64_t ms = (left + 999'999) / 1'000'000;
      ::poll(&p, 1, static_cast<int>(ms < 60'000 ? ms : 60'000));
    } else {
      // Without a descriptor to spare: look again every millisecond.
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

std::error_code becomeSubreaper() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return lastError();
  return {};
}

TreeEnd endProcessTree(pid_t agent) noexcept {
  const AllSignalsBlocked blocked;
  const std::int64_t deadline =
      nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kTreeEndBound).count();
  TreeEnd result;
  ::kill(-agent, SIGKILL);
  ::kill(agent, SIGKILL);
  // The agent's own children are handed to this process only once it has died.
  if (!exitsBy(agent, deadline)) {
    result.complete = false;
    return result;
  }
  pid_t children[kBatch];
  for (;;) {
    const long listed = listChildren(agent, 0, children);
    if (listed == 0) return result;
    // Without /proc, or without the kernel's list, nothing more can be found.
    if (listed == -ENOENT || nowNs() >= deadline) {
      result.complete = false;
      return result;
    }
    if (listed < 0) {
      // A failure that may pass (no descriptor or memory to spare): again
      // in a moment, within the bound.
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    for (long i = 0; i < listed; ++i) ::kill(children[i], SIGKILL);
    for (long i = 0; i < listed; ++i) {
      if (!exitsBy(children[i], deadline)) {
        result.complete = false;
        return result;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(children[i]), &info, WEXITED) == 0 &&
          info.si_code == CLD_KILLED && info.si_status == SIGKILL) {
        ++result.ended;
      }
    }
  }
}

void collectExitedChildren(pid_t agent) noexcept {
  const AllSignalsBlocked blocked;
  pid_t children[kBatch];
  // Those still running keep their places in the list; the next batch starts after them.
  std::size_t running = 0;
  for (;;) {
    const long listed = listChildren(agent, running, children);
    if (listed <= 0) return;
    for (long i = 0; i < listed; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(children[i]), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid == 0) {
        ++running;
      }
    }
    if (listed < static_cast<long>(kBatch)) return;
  }
}

}  // namespace connector
