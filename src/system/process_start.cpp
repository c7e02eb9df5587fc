#include "system/process_start.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace connector {
namespace {

// The highest descriptor number worth visiting when /proc cannot list them.
constexpr rlim_t kMaxScannedDescriptor = 1 << 20;

void fillStandardDescriptors() noexcept {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd` itself, since the
    // ones below it are open by now. Deliberately not close-on-exec: this is
    // a standard stream.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void markCloseOnExec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Older kernels (before 5.11) lack CLOSE_RANGE_CLOEXEC: visit what /proc
// lists, or failing that every number below the descriptor limit.
void markInheritedCloseOnExecSlowly() noexcept {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      markCloseOnExec(static_cast<int>(fd));
    }
    ::closedir(dir);
    return;
  }
  rlimit limit{};
  rlim_t top = kMaxScannedDescriptor;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = std::min(limit.rlim_cur, top);
  }
  for (rlim_t fd = 3; fd < top; ++fd) markCloseOnExec(static_cast<int>(fd));
}

void markInheritedCloseOnExec() noexcept {
  // Through syscall(): the C library's wrapper is younger than some that this builds with.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  markInheritedCloseOnExecSlowly();
}

void setAction(int sig, void (*handler)(int)) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void normalizeProcessStart() noexcept {
  fillStandardDescriptors();
  markInheritedCloseOnExec();
  // A fresh action also clears SA_NOCLDWAIT, which reaps children like SIG_IGN does.
  setAction(SIGCHLD, SIG_DFL);
  setAction(SIGPIPE, SIG_IGN);
  setAction(SIGXFSZ, SIG_IGN);
  // A signal blocked by whatever started the program would stay pending
  // forever: the stop signals would not stop it, nor SIGCHLD wake it.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGCONT}) {
    sigaddset(&handled, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

}  // namespace connector
