#pragma once

// Helpers shared by the tests: a fresh temporary directory per test, small
// file helpers, and a runner for real child processes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace testutil {

// Fixed texts of the program that several tests expect byte for byte. Written
// out here rather than taken from records/protocol.hpp, on purpose: a test that
// compared the code with itself could not catch a changed byte.
inline const std::string kDemoSuccess =
    "Local fixture passed: acknowledgment \xe2\x86\x92 progress \xe2\x86\x92 result. Duplicate "
    "claim reused saved result. No production connection or native task completion.\n";
inline const std::string kLocalSuccess =
    "Local test finished. No production connection or native task completion.\n";
inline constexpr const char* kAckText = "Assignment received by the desktop connector.";
inline constexpr const char* kAckFailedText =
    "Acknowledgment was not confirmed; no agent was started.";
inline constexpr const char* kAdapterFailedText =
    "The local adapter did not finish successfully. Check its configuration, permissions and "
    "lease before retrying.";
inline constexpr const char* kInterruptedText =
    "Connector interrupted during execution; review the local agent before an explicitly "
    "authorized new generation.";

// A directory made with mkdtemp for one test. It is removed when the test
// passes and kept, with its path printed, when it fails.
class TempDir {
 public:
  enum class Backing { Default, Memory };

  // Memory: in /dev/shm where it exists, for tests that make thousands of
  // durable writes and check what the program does, not what the disk keeps:
  // there every fsync returns at once.
  explicit TempDir(Backing backing = Backing::Default) {
    const bool memory = backing == Backing::Memory && std::filesystem::is_directory("/dev/shm");
    std::string pattern =
        ((memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
         "connector-test-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "kept test directory: %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  const std::string& path() const noexcept { return root; }
  std::string path(const std::string& name) const { return root + "/" + name; }

 private:
  std::string root;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write " + path);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);  // not subject to the creation mask
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_mode & 07777;
}

// Why this process cannot play another user, as a case does by chown to an
// unused uid (65534) or with a child that takes one (launcher --user): only
// root may. Nothing when it can. Such a case skips itself for an ordinary
// user, saying why:
//   if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
inline std::optional<std::string> cannotPlayAnotherUser() {
  if (::geteuid() == 0) return std::nullopt;
  return "plays another user (chown to an unused uid, or a child that takes one), which needs "
         "root: run it as root (see CONTRIBUTING.md, Tests that need root)";
}

// An operating-system failure, as the connector reports one.
inline std::error_code systemError(int value) { return {value, std::system_category()}; }

// The descriptor numbers open in process `pid` ("self" for this one), to
// catch one left behind.
inline std::set<int> openDescriptors(const std::string& pid = "self") {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// A setting that the build compiles into every test: CONNECTOR_TEST_EXE (the
// built executable), CONNECTOR_CHECK_EXE (the checker), CONNECTOR_TEST_DATA
// (tests/data), CONNECTOR_SOURCE_DIR, CONNECTOR_TEST_PROBE
// (tests/probes/agent_probe.cpp) or CONNECTOR_TEST_LAUNCHER
// (tests/probes/launcher.cpp).
inline std::string testSetting(std::string_view name) {
  if (name == "CONNECTOR_TEST_EXE") return CONNECTOR_TEST_EXE;
  if (name == "CONNECTOR_CHECK_EXE") return CONNECTOR_CHECK_EXE;
  if (name == "CONNECTOR_TEST_DATA") return CONNECTOR_TEST_DATA;
  if (name == "CONNECTOR_SOURCE_DIR") return CONNECTOR_SOURCE_DIR;
  if (name == "CONNECTOR_TEST_PROBE") return CONNECTOR_TEST_PROBE;
  if (name == "CONNECTOR_TEST_LAUNCHER") return CONNECTOR_TEST_LAUNCHER;
  throw std::runtime_error("unknown test setting " + std::string(name));
}

// RFC 3339 text of the wall clock moved by `seconds`, for a lease or deadline.
inline std::string utcIn(std::int64_t seconds) {
  const time_t t = ::time(nullptr) + seconds;
  struct tm parts {};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The built vantorin-connect executable.
inline std::string connectorExe() { return testSetting("CONNECTOR_TEST_EXE"); }

// The built vantorin-check executable.
inline std::string checkExe() { return testSetting("CONNECTOR_CHECK_EXE"); }

// Makes this process the reaper of the orphans of its descendants for its
// lifetime, so that a test can see a process group empty itself: a killed
// process whose parent has gone counts as the group's member until somebody
// collects it, and the init process of a container may never do that.
class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
  ~OrphanReaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    collect();
  }

  // Collects every child of this process that has ended.
  static void collect() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Whether process group `pgid` has no member left within `limit`, collecting
  // adopted orphans meanwhile: kill(-pgid, 0) fails with ESRCH.
  static bool groupEnds(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// Why another user cannot run the built programs here, if it cannot: it must
// be possible to play one, and every directory above the executables must be
// searchable by others.
inline std::optional<std::string> cannotRunProgramsAsAnotherUser() {
  if (auto why = cannotPlayAnotherUser()) return why;
  for (std::filesystem::path up = connectorExe(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.parent_path().c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return "another user cannot reach the built executable in " + up.parent_path().string();
    }
  }
  return std::nullopt;
}

// What a file of /proc holds; empty once its process has gone, even while it is read.
inline std::string procFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The processes, other than zombies, whose command line holds `marker`. A
// zombie counts as gone: whoever reaps it may do so late.
inline std::vector<pid_t> runningWith(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = procFile(e.path() / "cmdline");
    const std::string stat = procFile(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    const bool exited = close == std::string::npos || close + 2 >= stat.size() ||
                        stat[close + 2] == 'Z' || stat[close + 2] == 'X';
    if (!exited && args.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A sleep of the calling test's own: a symbolic link to sleep(1) in the
// test's folder, so that every process running it shows that path in its
// arguments. An agent's helpers run it, and the test finds them by a scan of
// /proc, wherever they went. Whatever still runs it is killed on destruction.
class MarkedSleep {
 public:
  explicit MarkedSleep(const TempDir& dir) : link(dir.path("marked-sleep")) {
    if (::symlink("/bin/sleep", link.c_str()) != 0) throw std::runtime_error("cannot link sleep");
  }
  MarkedSleep(const MarkedSleep&) = delete;
  MarkedSleep& operator=(const MarkedSleep&) = delete;
  ~MarkedSleep() {
    for (const pid_t pid : running()) ::kill(pid, SIGKILL);
  }

  const std::string& path() const noexcept { return link; }

  // The processes running it that have not exited.
  std::vector<pid_t> running() const { return runningWith(link); }

 private:
  std::string link;
};

// Starts `argv` (argv[0] is the program's path, which is not searched for)
// with the environment of the test, and `stdio[i]` as its descriptor i: -1
// stands for /dev/null. Returns its process id at once; throws when it cannot
// start. The caller collects it.
inline pid_t startChild(const std::vector<std::string>& argv,
                        std::array<int, 3> stdio = {-1, -1, -1}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio[fd] < 0) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal number
};

// Runs `argv` (argv[0] is the program path) with `input` on its standard
// input, and collects its standard output and standard error.
inline Outcome runProgram(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = -1;
  try {
    pid = startChild(argv, {in[0], out[1], err[1]});
  } catch (...) {
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// What the compiled probe agent (tests/probes/agent_probe.cpp) wrote about
// its own start: its ignored and blocked signals, its session, and its
// descriptors.
struct ProbeReport {
  std::uint64_t ignored = ~std::uint64_t{0};
  std::uint64_t blocked = ~std::uint64_t{0};
  pid_t pid = -1;
  pid_t sid = -2;
  std::map<int, std::string> fds;  // number -> what it refers to
};

inline ProbeReport readProbeReport(const std::string& path) {
  ProbeReport report;
  std::istringstream in(readFile(path));
  for (std::string key; in >> key;) {
    if (key == "SigIgn" || key == "SigBlk") {
      std::string hex;
      in >> hex;
      (key == "SigIgn" ? report.ignored : report.blocked) = std::stoull(hex, nullptr, 16);
    } else if (key == "pid" || key == "sid") {
      in >> (key == "pid" ? report.pid : report.sid);
    } else if (key == "fd") {
      int fd = -1;
      std::string target;
      in >> fd >> target;
      report.fds[fd] = target;
    }
  }
  return report;
}

// A program started in the background, with /dev/null as its standard input
// and its standard output and error written to `outPath` and `errPath`, for
// tests that act on it while it runs (a signal, a look at its files). Killed
// and collected on destruction if the test did not wait for it.
class Running {
 public:
  Running(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath)
      : out(outPath), err(errPath) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create " + out + " or " + err);
    try {
      child = startChild(argv, {-1, outFd, errFd});
    } catch (...) {
      ::close(outFd);
      ::close(errFd);
      throw;
    }
    ::close(outFd);
    ::close(errFd);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return child; }

  // Waits for the program to end; its status is 128 + the signal that ended it.
  Outcome wait() {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    Outcome outcome;
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  std::string out, err;
  pid_t child = -1;
};

}  // namespace testutil
