#include "connector/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace connector {
namespace {

// What this process started with, captured before main() runs: the signal
// mask of the starting thread and the signals that were already ignored.
// An ignored signal stays ignored across exec, so whatever this process has
// ignored since then must be set back for a child; what it inherited ignored
// is passed on as it came.
struct StartingSignals {
  sigset_t mask;
  sigset_t ignored;

  StartingSignals() {
    sigemptyset(&mask);
    sigemptyset(&ignored);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action {};
      // Signals reserved by the C library refuse the query; they are not ours.
      if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        sigaddset(&ignored, sig);
      }
    }
  }
};

const StartingSignals kStarting;

// SIGPIPE always, since this process ignores it so that a write to a closed
// pipe fails instead of ending it; and every signal ignored now but not at
// the start. Caught signals need nothing: exec resets them by itself.
sigset_t changedSignals() {
  sigset_t changed;
  sigemptyset(&changed);
  sigaddset(&changed, SIGPIPE);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN &&
        sigismember(&kStarting.ignored, sig) != 1) {
      sigaddset(&changed, sig);
    }
  }
  return changed;
}

struct SpawnAttr {
  posix_spawnattr_t value;
  int rc = posix_spawnattr_init(&value);
  ~SpawnAttr() {
    if (rc == 0) posix_spawnattr_destroy(&value);
  }
};

struct FileActions {
  posix_spawn_file_actions_t value;
  int rc = posix_spawn_file_actions_init(&value);
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&value);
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

  SpawnAttr attr;
  FileActions actions;
  int rc = attr.rc != 0 ? attr.rc : actions.rc;
  auto check = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  const sigset_t defaults = changedSignals();
  check(posix_spawnattr_setsigdefault(&attr.value, &defaults));
  check(posix_spawnattr_setsigmask(&attr.value, &kStarting.mask));
  check(posix_spawnattr_setpgroup(&attr.value, 0));
  check(posix_spawnattr_setflags(
      &attr.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  // The child's steps run in this order: process group, working directory,
  // then descriptors 0 to 2, then exec.
  check(posix_spawn_file_actions_addchdir_np(&actions.value, command.Dir.c_str()));
  for (int target = 0; target < 3; ++target) {
    check(posix_spawn_file_actions_adddup2(&actions.value,
                                           sources[static_cast<std::size_t>(target)], target));
  }
  pid_t pid = -1;
  // glibc returns a failed chdir or exec here, after reaping the child. No
  // PATH search: posix_spawn, not posix_spawnp.
  if (rc == 0) {
    rc = posix_spawn(&pid, command.Program.c_str(), &actions.value, &attr.value, argv.data(),
                     envp.data());
  }
  if (rc != 0) return fail({rc, std::system_category()});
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
