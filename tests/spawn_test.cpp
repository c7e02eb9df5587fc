// The start path on its own: spawnProcess starting the compiled probe agent,
// with no adapter, engine or executable around it. The probe waits for a line
// on its standard input, so what the kernel shows of it (/proc) is read while
// it runs; then it reports its signals and descriptors from inside.

#include "system/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/fd.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::readFile;
using testutil::systemError;
using testutil::TempDir;
using testutil::testSetting;
using testutil::writeFile;

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// SigIgn or SigBlk of /proc/<pid>/status.
std::uint64_t signalSet(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  for (std::string key; in >> key;) {
    if (key == field + ":") {
      std::string hex;
      in >> hex;
      return std::stoull(hex, nullptr, 16);
    }
  }
  return ~std::uint64_t{0};
}

// This test program's own start, read before main() changes anything: what a
// child must start with, apart from what spawnProcess sets back.
struct StartingSignals {
  std::uint64_t ignored = signalSet(readFile("/proc/self/status"), "SigIgn");
};
const StartingSignals kStarting;

// The strings of a NUL-separated /proc file (cmdline, environ).
std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    parts.push_back(text.substr(from, nul - from));
  }
  return parts;
}

// What a descriptor of process `pid` refers to, as /proc names it.
std::string target(const std::string& pid, int fd) {
  return std::filesystem::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd)).string();
}

using testutil::ProbeReport;

struct Pipe {
  Fd read, write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

void writeAll(int fd, const std::string& data) {
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int waitStatus(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits, within a generous bound, until the kernel shows the arguments of
// the program that `pid` executes.
bool startedUp(pid_t pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int i = 0; i < 2000; ++i) {
    if (!readFile(cmdline).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True when this process has no child at all, running or exited.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Sets this process's signals as a caller may have them, and puts them back.
struct ChangedSignals {
  struct sigaction oldPipe {
  }, oldUsr1{}, oldUsr2{};
  sigset_t oldMask{};
  ChangedSignals() {
    struct sigaction ignore {
    }, handle{};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGUSR1, &handle, &oldUsr1);
    ::sigaction(SIGUSR2, &ignore, &oldUsr2);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &block, &oldMask);
  }
  ~ChangedSignals() {
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  }
};

class SpawnTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string probe = testSetting("CONNECTOR_TEST_PROBE");
};

// Every setting is the caller's: the program by its path, the whole argument
// vector and environment, the working directory, descriptors 0 to 2, a new
// session, the signal dispositions this process started with, whatever it
// has changed since, and no signal blocked.
TEST_F(SpawnTest, StartsTheProgramWithEverySettingGivenAndNothingElse) {
  std::filesystem::create_directory(dir.path("work"));
  const std::string work = std::filesystem::canonical(dir.path("work")).string();
  Pipe in, out;
  Fd err(::open(dir.path("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(err);
  const std::string errPath = std::filesystem::canonical(dir.path("stderr")).string();
  // An inheritable descriptor reaches the child; a close-on-exec one does not.
  Fd inheritable(::open("/dev/null", O_RDONLY));
  Fd closeOnExec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(inheritable && closeOnExec);
  std::set<int> wantFds = {0, 1, 2};
  for (int fd : testutil::openDescriptors()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd >= 3 && flags >= 0 && (flags & FD_CLOEXEC) == 0) wantFds.insert(fd);
  }
  ASSERT_EQ(wantFds.count(inheritable.get()), 1u);

  Command command;
  command.Program = probe;
  command.Argv = {"not-the-program-name", "two words", ""};
  command.Env = {"ONLY=this", "EMPTY="};
  command.Dir = work;
  Result<pid_t> started;
  {
    const ChangedSignals changed;
    started = spawnProcess(command, in.read.get(), out.write.get(), err.get());
  }
  ASSERT_TRUE(started) << started.error().message();
  const pid_t pid = *started;
  const std::string id = std::to_string(pid);
  in.read.reset();
  out.write.reset();
  err.reset();

  // The probe waits for its input line: seen from outside while it does.
  // spawnProcess returns once the kernel has taken over the child's memory,
  // before the arguments are laid out in the new program's.
  EXPECT_TRUE(startedUp(pid));
  EXPECT_EQ(nulSeparated(readFile("/proc/" + id + "/cmdline")), command.Argv);
  EXPECT_EQ(nulSeparated(readFile("/proc/" + id + "/environ")), command.Env);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + id + "/exe").string(),
            std::filesystem::canonical(probe).string());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + id + "/cwd").string(), work);
  // The leader of a new session, and so of a new process group.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  const std::string inTarget = target("self", in.write.get());  // the same pipe as the child's end
  const std::string outTarget = target("self", out.read.get());

  writeAll(in.write.get(), "{}\n");
  in.write.reset();
  EXPECT_EQ(readToEnd(out.read.get()), "{\"kind\":\"RESULT\",\"text\":\"probed\"}\n");
  const int status = waitStatus(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const ProbeReport report = testutil::readProbeReport(work + "/probe.txt");
  const std::uint64_t setBack = bit(SIGPIPE) | bit(SIGUSR1) | bit(SIGUSR2);
  EXPECT_EQ(report.ignored, kStarting.ignored & ~setBack) << std::hex << report.ignored;
  // No signal blocked, though the caller blocks SIGTERM while it starts it.
  EXPECT_EQ(report.blocked, 0u) << std::hex << report.blocked;
  std::set<int> gotFds;
  for (const auto& [fd, what] : report.fds) gotFds.insert(fd);
  EXPECT_EQ(gotFds, wantFds);
  if (report.fds.count(0) == 1 && report.fds.count(1) == 1 && report.fds.count(2) == 1) {
    EXPECT_EQ(report.fds.at(0), inTarget);
    EXPECT_EQ(report.fds.at(1), outTarget);
    EXPECT_EQ(report.fds.at(2), errPath);
  }
  EXPECT_TRUE(noChildLeft());
}

// Descriptors to become 0 to 2 may be among 0 to 2 themselves, swapped: each
// still lands where it was asked for.
TEST_F(SpawnTest, DescriptorsBelowThreeLandWhereTheyAreAsked) {
  std::filesystem::create_directory(dir.path("work"));
  Pipe in;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  const std::string onOne = base + "/one", onTwo = base + "/two";
  Fd one(::open(onOne.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  Fd two(::open(onTwo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(one && two);
  Command command{probe, {probe}, {}, dir.path("work")};

  // This process's own 1 and 2 lead to the two files while the child starts.
  Fd savedOne(::fcntl(1, F_DUPFD_CLOEXEC, 3)), savedTwo(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedOne && savedTwo);
  ::dup2(one.get(), 1);
  ::dup2(two.get(), 2);
  const Result<pid_t> started = spawnProcess(command, in.read.get(), 2, 1);
  ::dup2(savedOne.get(), 1);
  ::dup2(savedTwo.get(), 2);
  ASSERT_TRUE(started) << started.error().message();
  in.read.reset();
  writeAll(in.write.get(), "{}\n");
  in.write.reset();
  const int status = waitStatus(*started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The child's standard output is this process's 2, its standard error 1.
  EXPECT_EQ(readFile(onTwo), "{\"kind\":\"RESULT\",\"text\":\"probed\"}\n");
  EXPECT_EQ(readFile(onOne), "");
  const ProbeReport report = testutil::readProbeReport(dir.path("work/probe.txt"));
  if (report.fds.count(1) == 1 && report.fds.count(2) == 1) {
    EXPECT_EQ(report.fds.at(1), onTwo);
    EXPECT_EQ(report.fds.at(2), onOne);
  }
}

// A step that fails in the child is the call's failure, with the system's
// reason, and no child remains, running or exited.
TEST_F(SpawnTest, AFailedStepIsTheSystemsFailureAndLeavesNoChild) {
  std::filesystem::create_directory(dir.path("work"));
  std::filesystem::create_directory(dir.path("folder"));
  writeFile(dir.path("file"), "");
  writeFile(dir.path("not-executable"), "#!/bin/sh\n", 0644);
  writeFile(dir.path("no-format"), "no program\n", 0755);
  // Above every descriptor open here, so that none of the cases opens it.
  const int closedNumber = *testutil::openDescriptors().rbegin() + 100;
  const struct {
    const char* name;
    std::string program;
    std::string workDir;
    int in;
    int error;
  } cases[] = {
      {"no working directory", probe, dir.path("missing"), -2, ENOENT},
      {"a file as working directory", probe, dir.path("file"), -2, ENOTDIR},
      {"no program", dir.path("missing"), dir.path("work"), -2, ENOENT},
      // No search of PATH, even one in the given environment.
      {"a bare name", "sh", dir.path("work"), -2, ENOENT},
      {"a directory as program", dir.path("folder"), dir.path("work"), -2, EACCES},
      // Even for root, exec needs an execute bit.
      {"no execute bit", dir.path("not-executable"), dir.path("work"), -2, EACCES},
      {"no executable format", dir.path("no-format"), dir.path("work"), -2, ENOEXEC},
      {"a closed descriptor", probe, dir.path("work"), closedNumber, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    const Command command{c.program, {c.program}, {"PATH=/usr/bin:/bin"}, c.workDir};
    const Result<pid_t> started =
        spawnProcess(command, c.in == -2 ? in.read.get() : c.in, out.write.get(), out.write.get());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), systemError(c.error)) << started.error().message();
    EXPECT_TRUE(noChildLeft());
  }
}

}  // namespace
}  // namespace connector
