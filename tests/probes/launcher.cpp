// Starts a program the way an unusual parent would, for tests of what the
// connector does with the environment it is started in. A compiled program,
// so that no shell changes signals or descriptors on the way.
//
//   launcher [--ignore SIG]... [--block SIG]... [--close FD]... [--open FD=PATH]...
//   [--umask OCTAL] [--bind FILE=TARGET]... [--user UID] [--fsize BYTES] [--nproc COUNT]
//   [--cgroup DIR] -- PROGRAM ARG...
//
// Every signal is first set to its default action and unblocked (the raw
// system calls reach the C library's internal signals too, which a parent
// started through posix_spawn has ignored); then the options apply in order,
// and PROGRAM is executed with this process's environment. A descriptor
// opened with --open is not close-on-exec. --user drops every group and
// takes UID as the user and group id, real and effective, as an ordinary
// user's login would: a test running as root plays another user with it.
// --bind mounts FILE over TARGET in a mount namespace of this process's own,
// so that a test running as root can give the program other account files
// (/etc/passwd, /etc/group) without changing the machine's; it exits with
// status 4 where that is not permitted.
// --fsize sets the file size limit (ulimit -f), soft and hard, to BYTES.
// --nproc sets the limit of processes of the real user (ulimit -u), soft and
// hard, to COUNT; it binds only a user without CAP_SYS_RESOURCE, so give it
// before --user.
// --cgroup moves the launcher into the cgroup v2 directory DIR (writes 0 to
// its cgroup.procs), so that PROGRAM starts there.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

void setAction(int sig, void (*handler)(int)) {
  KernelSigaction action{};
  action.handler = handler;
  ::syscall(SYS_rt_sigaction, sig, &action, nullptr, 8);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: launcher [--ignore SIG|--block SIG|--close FD|--open FD=PATH|--umask OCTAL|--bind "
      "FILE=TARGET|--user UID|--fsize BYTES|--nproc COUNT|--cgroup DIR]... -- PROGRAM ARG...\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) setAction(sig, SIG_DFL);
  }
  std::uint64_t mask = 0;
  bool unshared = false;  // in a mount namespace of its own
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--ignore") {
      setAction(std::atoi(value), SIG_IGN);
    } else if (option == "--block") {
      mask |= std::uint64_t{1} << (std::atoi(value) - 1);
    } else if (option == "--close") {
      ::close(std::atoi(value));
    } else if (option == "--open") {
      const char* eq = std::strchr(value, '=');
      if (eq == nullptr) usage();
      const int target = std::atoi(value);
      const int fd = ::open(eq + 1, O_RDONLY);
      if (fd < 0 || (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0))) return 3;
    } else if (option == "--umask") {
      ::umask(static_cast<mode_t>(std::strtoul(value, nullptr, 8)));
    } else if (option == "--bind") {
      const char* eq = std::strchr(value, '=');
      if (eq == nullptr) usage();
      const std::string file(value, eq);
      if (!unshared && (::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        std::perror("launcher: --bind");
        return 4;
      }
      unshared = true;
      if (::mount(file.c_str(), eq + 1, nullptr, MS_BIND, nullptr) != 0) {
        std::perror("launcher: --bind");
        return 4;
      }
    } else if (option == "--user") {
      const auto id = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 3;
    } else if (option == "--fsize") {
      const rlimit limit{std::strtoul(value, nullptr, 10), std::strtoul(value, nullptr, 10)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    } else if (option == "--cgroup") {
      const int procs = ::open((std::string(value) + "/cgroup.procs").c_str(), O_WRONLY);
      if (procs < 0 || ::write(procs, "0", 1) != 1) {
        std::perror("launcher: --cgroup");
        return 3;
      }
      ::close(procs);
    } else if (option == "--nproc") {
      const rlimit limit{std::strtoul(value, nullptr, 10), std::strtoul(value, nullptr, 10)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
    } else {
      usage();
    }
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) usage();
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, 8);
  ::execv(argv[i + 1], argv + i + 1);
  std::perror("launcher: exec");
  return 127;
}
