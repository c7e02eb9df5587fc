// vantorin-check run and agent as an operator runs them: from cron, into a
// log or a pipe that may stall, stopped by signals, and killed. Through the
// built executable, with real agents, pipes, signals and locks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scene.hpp"
#include "testutil.hpp"

namespace {

using testutil::OrphanReaper;
using testutil::Outcome;
using testutil::Running;
using testutil::Scene;

constexpr int kYes = 0;
constexpr int kNo = 1;
constexpr int kUsage = 2;
constexpr int kBusy = 75;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits up to a minute for `path` to appear.
bool appears(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process id that an agent wrote into `path` with echo, once the whole
// line is there: the shell makes the file before it writes into it.
pid_t writtenPid(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string text = exists(path) ? testutil::readFile(path) : std::string();
    if (text.ends_with('\n')) return std::stoi(text);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The scratch state directory that agent's report names.
std::string scratchOf(const std::string& report) {
  static const std::regex named("scratch state directory, (/[^ ,]+),");
  std::smatch m;
  return std::regex_search(report, m, named) ? m[1].str() : std::string();
}

// Removes what a killed checker could not (its scratch state directory).
void removeLeftover(const std::string& path) {
  if (!path.empty()) testutil::runProgram({"/bin/rm", "-rf", "--", path});
}

// Takes the lock of state directory `state` as another connector would, and
// lets it go: the lock file is there, free.
void makeLockFile(const std::string& state) {
  ::mkdir(state.c_str(), 0700);
  ::mkdir((state + "/private-state").c_str(), 0700);
  const int fd =
      ::open((state + "/private-state/connector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// Whether another process holds the lock of state directory `state` now.
bool lockHeld(const std::string& state) {
  const int fd = ::open((state + "/private-state/connector.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Where the checker's standard output goes while nobody reads it.
enum class Reader {
  Pipe,      // a pipe whose reader does not read
  Terminal,  // a pseudo-terminal stopped with Ctrl-S (XOFF), as a user stops one
};

// The checker started with its standard output a pipe, or a terminal, that
// this test reads only when it chooses, and its standard error a file.
class Unread {
 public:
  Unread(const std::vector<std::string>& argv, const std::string& errPath,
         Reader reader = Reader::Pipe)
      : terminal(reader == Reader::Terminal) {
    int writeEnd = -1;
    if (terminal) {
      readEnd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (readEnd < 0 || ::grantpt(readEnd) != 0 || ::unlockpt(readEnd) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      writeEnd = ::open(::ptsname(readEnd), O_RDWR | O_NOCTTY | O_CLOEXEC);
      // Ctrl-S: the terminal's output stops until Ctrl-Q.
      if (writeEnd < 0 || ::write(readEnd, "\x13", 1) != 1) throw std::runtime_error("XOFF");
    } else {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      readEnd = fds[0];
      writeEnd = fds[1];
    }
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child = testutil::startChild(argv, {-1, writeEnd, errFd});
    ::close(writeEnd);
    ::close(errFd);
  }
  Unread(const Unread&) = delete;
  Unread& operator=(const Unread&) = delete;
  ~Unread() {
    if (readEnd >= 0) ::close(readEnd);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  pid_t pid() const { return child; }

  // Reads until `text` has come, or the output ends.
  bool readUntil(const std::string& text) {
    char chunk[4096];
    while (got.find(text) == std::string::npos) {
      const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
      if (n <= 0) return false;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads the rest (a terminal continued with Ctrl-Q, its line ends as
  // written), and collects the program: its status is 128 + the signal that
  // ended it.
  Outcome finish() {
    if (terminal && ::write(readEnd, "\x11", 1) != 1) ADD_FAILURE() << "XON";
    readUntil(std::string(1, '\0'));
    if (terminal) std::erase(got, '\r');
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    Outcome outcome;
    outcome.out = got;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

  const std::string& text() const { return got; }

 private:
  const bool terminal;
  int readEnd = -1;
  pid_t child = -1;
  std::string got;
};

// An agent that writes `bytes` of standard error in lines of 100, then
// sleeps far beyond any time-out. yes writes them at once, so that the flood
// fills the report's buffer well within the time-out on a loaded machine.
std::string floodingAgent(int bytes) {
  return "#!/bin/sh\necho $$ >agent.pid\nyes " + std::string(99, 'x') + " | head -c " +
         std::to_string(bytes) + " >&2\nsleep 60\n";
}

// With nobody reading its report, the checker still supervises: the agent
// that overruns its time-out is ended at the time-out, not once somebody
// reads; the report then says how many lines it left out, and ends as usual.
TEST(CheckRunTest, AReaderWhoNeverReadsHoldsUpNoSupervision) {
  for (const Reader reader : {Reader::Pipe, Reader::Terminal}) {
    for (const bool run : {true, false}) {
      SCOPED_TRACE(run ? "run" : "agent");
      SCOPED_TRACE(reader == Reader::Pipe ? "pipe" : "terminal");
      Scene scene;
      scene.agent = floodingAgent(4 << 20);
      // Seconds, not one: the flood must have come before the time-out.
      scene.config = testutil::configText(scene.agentPath, scene.work, 3);
      scene.write();
      const OrphanReaper reaper;
      std::vector<std::string> argv = {testutil::checkExe(), run ? "run" : "agent"};
      argv.insert(argv.end(), {"--stderr-limit", "64M", scene.configPath, scene.jobPath});
      if (run) argv.push_back(scene.state);
      Unread checker(argv, scene.dir.path("err"), reader);
      const pid_t group = writtenPid(scene.dir.path("work/agent.pid"));
      ASSERT_GT(group, 0);
      // Well before its sleep would end, yet not a measure of speed: without
      // supervision, it would never end while nobody reads.
      EXPECT_TRUE(OrphanReaper::groupEnds(group, std::chrono::seconds(30)));
      const Outcome got = checker.finish();
      EXPECT_EQ(got.status, kNo) << got.out.substr(got.out.size() - 2000);
      EXPECT_NE(got.out.find(" of this report left out here: standard output was not read"),
                std::string::npos);
      EXPECT_NE(got.out.find("time-out"), std::string::npos) << got.out.substr(0, 2000);
      // The last line is whole, after the count of what was left out.
      EXPECT_TRUE(got.out.ends_with(".\n")) << got.out.substr(got.out.size() - 2000);
      if (run) {
        EXPECT_NE(got.out.find("\nEnded: "), std::string::npos);
      } else {
        EXPECT_NE(got.out.find("\nOutcome: local-test would record FAILED"), std::string::npos);
      }
    }
  }
}

// A stop signal that comes once the job's record is final and delivered,
// while the report still waits for its reader, changes no status: exit 0, as
// local-test. One that cuts the work short ends the checker by that signal.
TEST(CheckRunTest, ASignalAfterTheJobFinishedChangesNoStatus) {
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "run" : "agent");
    Scene scene;
    // Enough standard error to fill the pipe, then the result.
    scene.agent =
        "#!/bin/sh\nread line\nhead -c 2000000 /dev/zero | tr '\\0' x | fold -w 99 >&2\n"
        "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\ntouch finished\n";
    scene.write();
    std::vector<std::string> argv = {testutil::checkExe(), run ? "run" : "agent"};
    argv.insert(argv.end(), {"--stderr-limit", "64M", scene.configPath, scene.jobPath});
    if (run) argv.push_back(scene.state);
    Unread checker(argv, scene.dir.path("err"));
    if (run) {
      // The RESULT is the job's second event; delivered, it ends the cycle.
      ASSERT_TRUE(appears(scene.relay() + "/event-2.json"));
      ASSERT_TRUE(appears(scene.dir.path("work/finished")));
    } else {
      // The scratch state directory is removed once the run is over.
      ASSERT_TRUE(checker.readUntil("which is removed afterwards."));
      const std::string scratch = scratchOf(checker.text());
      ASSERT_TRUE(appears(scene.dir.path("work/finished")));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (exists(scratch)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(checker.pid(), SIGTERM), 0);
    const Outcome got = checker.finish();
    EXPECT_EQ(got.status, kYes) << got.out.substr(0, 3000);
  }
}

// HUP (a closed terminal) and then TERM, the second ending the checker at
// once: the agent's scratch state directory is gone all the same.
TEST(CheckRunTest, AgentLeavesNoScratchBehindASecondSignal) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho $$ >agent.pid\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\nsleep 60\n";
  scene.write();
  const OrphanReaper reaper;
  for (const std::array<int, 2> signals : {std::array{SIGHUP, SIGTERM}, {SIGINT, SIGINT}}) {
    SCOPED_TRACE(signals[1]);
    Running checker({testutil::checkExe(), "agent", scene.configPath, scene.jobPath},
                    scene.dir.path("out"), scene.dir.path("err"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testutil::readFile(scene.dir.path("out")).find("line 1: accepted") ==
           std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string scratch = scratchOf(testutil::readFile(scene.dir.path("out")));
    ASSERT_FALSE(scratch.empty());
    ASSERT_EQ(::kill(checker.pid(), signals[0]), 0);
    ASSERT_EQ(::kill(checker.pid(), signals[1]), 0);
    const Outcome got = checker.wait();
    EXPECT_EQ(got.status, 128 + signals[1]) << got.out;
    EXPECT_FALSE(exists(scratch)) << scratch;
    removeLeftover(scratch);
  }
}

// A /dev/shm without room (any user can fill it) leaves agent usable: its
// scratch state directory is made in /tmp. Played in a mount namespace of
// its own, where a tiny /dev/shm stands over the machine's.
TEST(CheckRunTest, AgentMakesItsScratchInTmpWhenDevShmHasNoRoom) {
  Scene scene;
  scene.agent = "#!/bin/sh\nread l\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  const std::string out = scene.dir.path("out");
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  const std::string exe = testutil::checkExe();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: exit 97 says the namespace or the mount was refused.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) {
      ::_exit(97);
    }
    ::dup2(outFd, STDOUT_FILENO);
    const char* argv[] = {exe.c_str(), "agent", scene.configPath.c_str(), scene.jobPath.c_str(),
                          nullptr};
    ::execv(exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(98);
  }
  ::close(outFd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 97) GTEST_SKIP() << "a tmpfs cannot be mounted over /dev/shm here";
  const std::string report = testutil::readFile(out);
  EXPECT_EQ(WEXITSTATUS(status), kYes) << report;
  const std::string scratch = scratchOf(report);
  EXPECT_TRUE(scratch.starts_with("/tmp/vantorin-check-")) << report;
  EXPECT_FALSE(exists(scratch));
}

// agent on a state directory, SIGKILLed: its agent, which inherited the
// lock, keeps it until it ends, so that no local-test starts a second agent
// beside it.
TEST(CheckRunTest, AKilledAgentCommandLeavesTheLockWithItsAgent) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho $$ >agent.pid\nwhile [ ! -e go ]; do sleep 0.01; done\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  makeLockFile(scene.state);
  const OrphanReaper reaper;
  Running checker({testutil::checkExe(), "agent", scene.configPath, scene.jobPath, scene.state},
                  scene.dir.path("out"), scene.dir.path("err"));
  const pid_t group = writtenPid(scene.dir.path("work/agent.pid"));
  ASSERT_GT(group, 0);
  ASSERT_EQ(::kill(checker.pid(), SIGKILL), 0);
  const Outcome got = checker.wait();
  EXPECT_EQ(got.status, 128 + SIGKILL);
  EXPECT_TRUE(lockHeld(scene.state));
  const Outcome second = scene.localTest();
  EXPECT_EQ(second.status, 1) << second.out;

  testutil::writeFile(scene.dir.path("work/go"), "");
  EXPECT_TRUE(OrphanReaper::groupEnds(group));
  EXPECT_FALSE(lockHeld(scene.state));
  removeLeftover(scratchOf(got.out));
}

// run --quiet as cron runs it: no terminal, no session of the caller's,
// standard input /dev/null and a minimal environment. Nothing at all when the
// job finishes; the whole report, dated line first, when it does not.
TEST(CheckRunTest, QuietRunSaysNothingUnlessTheJobFailed) {
  struct Case {
    const char* name;
    const char* agent;
    bool holdLock;
    int status;
    const char* last;  // the report's last line begins so; nothing is written when null
  };
  const Case cases[] = {
      {"finished", "#!/bin/sh\nread l\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n", false,
       kYes, nullptr},
      {"failed", "#!/bin/sh\nread l\necho 'no luck' >&2\nexit 3\n", false, kNo, "Ended: FAILED: "},
      {"busy", "#!/bin/sh\nexit 0\n", true, kBusy, "Ended: busy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.agent = c.agent;
    scene.write();
    int held = -1;
    if (c.holdLock) {
      makeLockFile(scene.state);
      held = ::open((scene.journal() + "/connector.lock").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const Outcome got =
        testutil::runProgram({"/usr/bin/setsid", "--wait", "/usr/bin/env", "-i",
                              "PATH=/usr/bin:/bin", "HOME=/", "SHELL=/bin/sh", testutil::checkExe(),
                              "run", "--quiet", scene.configPath, scene.jobPath, scene.state});
    if (held >= 0) ::close(held);
    EXPECT_EQ(got.status, c.status) << got.out;
    EXPECT_EQ(got.err, "");
    if (c.last == nullptr) {
      EXPECT_EQ(got.out, "");
      continue;
    }
    static const std::regex dated(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ vantorin-check run: job \"job-1\" "
        "generation 1 on state directory \"[^\"]+\"\n");
    EXPECT_TRUE(std::regex_search(got.out, dated)) << got.out;
    const std::size_t last = got.out.rfind('\n', got.out.size() - 2);
    EXPECT_TRUE(got.out.substr(last + 1).starts_with(c.last)) << got.out;
    if (!c.holdLock) {
      EXPECT_NE(got.out.find("stderr: no luck"), std::string::npos) << got.out;
    }
  }
}

// The first line of every run names when it began, the job and STATE, even
// when the job cannot be read.
TEST(CheckRunTest, RunBeginsWithADatedLine) {
  Scene scene;
  scene.agent = "#!/bin/sh\nread l\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  const Outcome finished = testutil::runProgram(
      {testutil::checkExe(), "run", scene.configPath, scene.jobPath, scene.state});
  EXPECT_EQ(finished.status, kYes);
  const std::regex dated(
      "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ vantorin-check run: job \"job-1\" generation "
      "1 on state directory \"" +
      scene.state + "\"\n");
  EXPECT_TRUE(std::regex_search(finished.out, dated)) << finished.out;

  const Outcome unread = testutil::runProgram(
      {testutil::checkExe(), "run", scene.configPath, scene.dir.path("missing.json"), scene.state});
  EXPECT_EQ(unread.status, kUsage);
  const std::regex named(
      "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ vantorin-check run: the job "
      "of \"" +
      scene.dir.path("missing.json") + "\" on state directory");
  EXPECT_TRUE(std::regex_search(unread.out, named)) << unread.out;
}

// The agent's standard error is shown up to the limit in whole lines, the
// rest counted; outputs' texts are shown whole, with their length when long.
TEST(CheckRunTest, StandardErrorIsCappedAndTextsAreWhole) {
  const std::string longText(300, 'y');
  struct Case {
    const char* limit;  // nothing: the default
    int shown;          // of the ten lines of 100 bytes
  };
  const Case cases[] = {{nullptr, 10}, {"350", 3}, {"0", 0}, {"1K", 10}};
  Scene scene;
  scene.agent =
      "#!/bin/sh\nread l\nfor i in 0 1 2 3 4 5 6 7 8 9; do printf 'err%s%095d\\n' $i 0 "
      ">&2; done\necho '{\"kind\":\"RESULT\",\"text\":\"" +
      longText + "\"}'\n";
  scene.write();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit == nullptr ? "default" : c.limit);
    std::vector<std::string> argv = {testutil::checkExe(), "agent"};
    if (c.limit != nullptr) argv.insert(argv.end(), {"--stderr-limit", c.limit});
    argv.insert(argv.end(), {scene.configPath, scene.jobPath});
    const Outcome got = testutil::runProgram(argv);
    EXPECT_EQ(got.status, kYes) << got.out;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(got.out.find("stderr: err" + std::to_string(i)) != std::string::npos, i < c.shown)
          << i << "\n"
          << got.out;
    }
    const std::string note = "standard error: " + std::to_string(10 - c.shown) + " lines (" +
                             std::to_string(100 * (10 - c.shown)) + " bytes) left out";
    EXPECT_EQ(got.out.find(note) != std::string::npos, c.shown < 10) << got.out;
    EXPECT_NE(got.out.find("accepted RESULT \"" + longText + "\" (300 bytes)"), std::string::npos)
        << got.out;
  }
  // run and state, where the log and the record are the only copies.
  const Outcome run = testutil::runProgram(
      {testutil::checkExe(), "run", scene.configPath, scene.jobPath, scene.state});
  EXPECT_NE(run.out.find("accepted RESULT \"" + longText + "\" (300 bytes)"), std::string::npos)
      << run.out;
  const Outcome state = scene.stateReport();
  EXPECT_NE(state.out.find("\"" + longText + "\" (300 bytes)"), std::string::npos) << state.out;
}

TEST(CheckRunTest, OptionsItDoesNotKnowAreRefused) {
  Scene scene;
  scene.write();
  const std::vector<std::vector<std::string>> refused = {
      {"agent", "--quiet", scene.configPath, scene.jobPath},
      {"run", "--stderr-limit", "many", scene.configPath, scene.jobPath, scene.state},
      {"run", "--stderr-limit", scene.configPath, scene.jobPath, scene.state},
      {"run", "--loud", scene.configPath, scene.jobPath, scene.state},
  };
  for (std::vector<std::string> argv : refused) {
    argv.insert(argv.begin(), testutil::checkExe());
    const Outcome got = testutil::runProgram(argv);
    EXPECT_EQ(got.status, kUsage) << argv[2];
    EXPECT_TRUE(got.out.starts_with("usage: vantorin-check")) << got.out;
    EXPECT_FALSE(exists(scene.state));
  }
}

}  // namespace
