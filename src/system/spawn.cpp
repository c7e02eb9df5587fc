// How a child is started: clone() with CLONE_VM | CLONE_VFORK, the way the C
// library's posix_spawn works, but with the child's steps our own. glibc's
// posix_spawn sets its two internal signals (32 and 33) to SIG_IGN in every
// child, and exec keeps SIG_IGN, so an agent started through it would not
// start with the dispositions this process started with. No attribute tells
// it otherwise.
//
// The child shares this process's memory until it executes the program or
// exits, and this thread waits meanwhile. The child therefore only makes
// system calls through syscall(): no allocation, no lock, no sanitizer hook,
// no signal handler of ours. All signals are blocked around clone(), so that
// no handler runs on the shared memory in the child before its own
// dispositions are set.

#include "system/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace connector {
namespace {

// The kernel's signal numbers run from 1 to 64 on Linux; the C library's
// sigset_t is wider, and its NSIG stops short of the top one.
constexpr int kMaxSignal = 64;
// The kernel's size of a signal set, for the rt_ system calls.
constexpr std::size_t kKernelSigsetSize = kMaxSignal / 8;
// The child's stack: it calls nothing that needs more than a few frames.
constexpr std::size_t kChildStackSize = 64 * 1024;

// The kernel's own struct sigaction for x86-64 and its rt_sigaction call,
// which, unlike the C library's sigaction(), accepts every signal, the C
// library's internal ones included.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

long rawSigaction(int sig, const KernelSigaction* action, KernelSigaction* old) noexcept {
  return ::syscall(SYS_rt_sigaction, sig, action, old, kKernelSigsetSize);
}

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// The signals ignored and those with a handler, as the kernel lists them
// in /proc/self/status: one read costs less than asking for each of the 64
// dispositions. Nothing when the file cannot be read (no /proc).
struct SignalSets {
  std::uint64_t ignored = 0;
  std::uint64_t caught = 0;
};

bool hexField(std::string_view text, std::string_view label, std::uint64_t& value) {
  const std::size_t at = text.find(label);
  if (at == std::string_view::npos) return false;
  const char* first = text.data() + at + label.size();
  while (first < text.data() + text.size() && *first == '\t') ++first;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value, 16);
  return ec == std::errc() && end != first;
}

std::optional<SignalSets> listedSignalSets() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 8192> buffer;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string_view text(buffer.data(), size);
  SignalSets sets;
  if (!hexField(text, "\nSigIgn:", sets.ignored) || !hexField(text, "\nSigCgt:", sets.caught)) {
    return std::nullopt;
  }
  return sets;
}

// The same sets, from the /proc listing or else one disposition at a time.
SignalSets currentSignalSets() {
  if (auto listed = listedSignalSets()) return *listed;
  SignalSets sets;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    KernelSigaction action{};
    if (rawSigaction(sig, nullptr, &action) != 0) continue;
    if (action.handler == SIG_IGN) {
      sets.ignored |= bit(sig);
    } else if (action.handler != SIG_DFL) {
      sets.caught |= bit(sig);
    }
  }
  return sets;
}

// The signals that this process started with ignored, captured before
// main() runs. An ignored signal stays ignored across exec, so whatever this
// process has ignored since then must be set back for a child; what it
// inherited ignored is passed on as it came.
const std::uint64_t kStartingIgnored = currentSignalSets().ignored;

// The signals the child must set to their default action: SIGPIPE always,
// since this process ignores it so that a write to a closed pipe fails
// instead of ending it; every signal ignored now but not at the start; and
// every signal with a handler, since the child shares the handler's memory
// until exec, which would reset it anyway. SIGKILL and SIGSTOP keep theirs.
std::uint64_t signalsToReset() {
  const SignalSets now = currentSignalSets();
  const std::uint64_t reset = bit(SIGPIPE) | (now.ignored & ~kStartingIgnored) | now.caught;
  return reset & ~(bit(SIGKILL) | bit(SIGSTOP));
}

// Everything the child needs, prepared by the parent, since the child may
// not allocate. `error` is where the child leaves the errno of its failed
// step; the parent reads it once the child has executed or exited.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;
  std::array<int, 3> sources;
  std::uint64_t resetSignals;
  int cgroupProcs;
  volatile int error;
};

// The child's code runs on its own stack in this process's memory, so it is
// kept free of sanitizer instrumentation, which would act on the parent's
// behalf (childFailed and childMain).

// Ends the child after a failed step, with its errno left for the parent.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void childFailed(
    ChildPlan& plan) noexcept {
  plan.error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child's steps, in this order: its cgroup, signal dispositions, session (and so
// process group), working directory, descriptors 0 to 2, signal mask, exec.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) noexcept {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // "0" names the writer itself. A refusal leaves the child where it was,
  // which the caller can see.
  if (plan.cgroupProcs >= 0) ::syscall(SYS_write, plan.cgroupProcs, "0", 1);
  KernelSigaction byDefault{};
  byDefault.handler = SIG_DFL;
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if ((plan.resetSignals & bit(sig)) != 0 && rawSigaction(sig, &byDefault, nullptr) != 0) {
      childFailed(plan);
    }
  }
  // A new session, led by the child, is also a new process group of which
  // it is the leader. Unlike a group alone, it takes the child away from
  // this process's controlling terminal: opening /dev/tty fails at once,
  // and no terminal stops it for reading or writing. A session leader
  // cannot move to another group, so the group kill always reaches it.
  if (::syscall(SYS_setsid) < 0) childFailed(plan);
  if (::syscall(SYS_chdir, plan.dir) != 0) childFailed(plan);
  for (int target = 0; target < 3; ++target) {
    if (::syscall(SYS_dup2, plan.sources[static_cast<std::size_t>(target)], target) < 0) {
      childFailed(plan);
    }
  }
  // An empty mask, whatever this process blocks around the start.
  const std::uint64_t mask = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kKernelSigsetSize) != 0) {
    childFailed(plan);
  }
  // No PATH search: the program path is executed as it is.
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  childFailed(plan);
}

// Owns the child's stack.
struct ChildStack {
  void* base = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  ~ChildStack() {
    if (base != MAP_FAILED) ::munmap(base, kChildStackSize);
  }
  // The stack grows down on x86-64: the child starts at the top.
  void* top() const { return static_cast<char*>(base) + kChildStackSize; }
};

// Blocks every signal, the C library's internal ones too, until it goes: set
// through the kernel directly, since pthread_sigmask leaves those unblocked.
struct EverySignalBlocked {
  std::uint64_t old = 0;
  EverySignalBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  }
  ~EverySignalBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  }
};

}  // namespace

Result<pid_t> spawnProcess(const Command& command, int in, int out, int err) {
  // A source below 3 would be overwritten by an earlier dup2 of the three
  // (it happens when this process was started with 0, 1 or 2 closed): move
  // such a source out of the way first.
  std::array<int, 3> sources{in, out, err};
  std::array<Fd, 3> moved;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] >= 0 && sources[i] < 3) {
      moved[i].reset(::fcntl(sources[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i]) return fail(lastError());
      sources[i] = moved[i].get();
    }
  }

  std::vector<char*> argv;
  for (const auto& a : command.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildStack stack;
  if (stack.base == MAP_FAILED) return fail(lastError());
  ChildPlan plan{command.Program.c_str(),
                 argv.data(),
                 envp.data(),
                 command.Dir.c_str(),
                 sources,
                 signalsToReset(),
                 command.CgroupProcs,
                 0};
  pid_t pid = -1;
  std::error_code cloneError;
  {
    const EverySignalBlocked blocked;
    // Returns once the child has executed the program or exited.
    pid = ::clone(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (pid < 0) cloneError = lastError();
  }
  if (pid < 0) return fail(cloneError);
  if (const int error = plan.error; error != 0) {
    // The child has exited already; collect it so that none remains.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail({error, std::system_category()});
  }
  return pid;
}

Result<Fd> openPidfd(pid_t pid) {
  // Through syscall(): not every C library this builds with wraps pidfd_open.
  // A pidfd is close-on-exec from the start.
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return fail(lastError());
  return fd;
}

}  // namespace connector
