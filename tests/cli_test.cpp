/*
 * Runs the connector executable as a child process and compares its output, errors and exit status
 * exactly with fixed texts or, for fixture-agent, with a plain run. Ordinary cases go through
 * runConnector and expectOutcome; those with a failing output stream call testutil::startChild
 * directly, to hand the child descriptors of their own. Bad argument lists run inside a watched
 * working directory, which shows that a refusal came before any file was touched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace {

// The three escaped bytes are an em dash in UTF-8. A hex escape runs on through any hex digits
// after it, so the blank after \x94 also ends the escape.
const std::string kBanner =
    "Vantorin Connector \xE2\x80\x94 local developer preview\n"
    "version | status | demo NEW_ABSOLUTE_FOLDER | local-test CONFIG JOB STATE\n"
    "No production pairing or relay. No listener or startup service.\n";
const std::string kVersionLine = "Vantorin Connector 0.2.0-preview (linux/amd64)\n";
const std::string kStatusLine =
    "Not connected. Production pairing and relay are unavailable. This is a local developer "
    "preview.\n";
// The same line stands for every refusal here, so a test sees that a command was refused but not
// why.
const std::string kFailureLine =
    "Connector operation failed; retained state may contain details. No production connection "
    "was made.\n";

// Takes the arguments by value because the executable's path goes in front as argv[0]; an empty
// list thus runs the program without a command word.
testutil::Outcome runConnector(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), testutil::connectorExe());
  return testutil::runProgram(args, input);
}

// EXPECT rather than ASSERT, so one run reports all three differences. Failures point at these
// lines, which is why callers in loops add a SCOPED_TRACE.
void expectOutcome(const testutil::Outcome& got, const std::string& out, const std::string& err,
                   int status) {
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, err);
  EXPECT_EQ(got.status, status);
}

void expectRejected(const testutil::Outcome& got) { expectOutcome(got, "", kFailureLine, 1); }

// Changes the test's working directory for one scope, so that a child started
// in it resolves relative paths there.
class WorkingDirectory {
 public:
  // The old directory is saved before the change. If chdir fails, the constructor throws and no
  // destructor runs, which is right as nothing has changed.
  explicit WorkingDirectory(const std::string& dir)
      : previous(std::filesystem::current_path().string()) {
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
  }
  // A copy would change the directory back a second time, at the end of its own scope.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { [[maybe_unused]] const int rc = ::chdir(previous.c_str()); }

 private:
  std::string previous;
};

// Records every access to the entries of one directory, by any process: an
// open, a read, a creation, a change of attributes. Events are read only after
// the child has ended, so nothing waits on them.
class DirectoryWatch {
 public:
  // Without IN_NONBLOCK the last read in touched() would wait forever on an empty queue;
  // IN_CLOEXEC keeps the descriptor out of the child.
  explicit DirectoryWatch(const std::string& dir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_ALL_EVENTS) < 0) {
      throw std::runtime_error("cannot watch " + dir);
    }
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch() { ::close(fd); }

  // Names of the entries touched so far ("." for the directory itself).
  std::vector<std::string> touched() {
    std::vector<std::string> names;
    // The kernel writes inotify_event records here, so the buffer needs their alignment. It must
    // also hold the longest possible name, or read fails with EINVAL.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // An empty queue ends the loop here: read returns -1 with EAGAIN.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // len counts the padding of null bytes after the name, so the string is built up to the
        // first null and not from len.
        names.push_back(ev->len > 0 ? std::string(ev->name) : ".");
        // Records vary in size: with a 16-byte header and a name padded to 16 bytes, the next one
        // starts at offset 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd;
};

TEST(CliTest, InformationalCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Words after version or status are ignored, even an empty one or another command's name:
  // "version --verbose '' demo" must not start a demo.
  const Case cases[] = {
      {{}, kBanner},
      {{"version"}, kVersionLine},
      {{"version", "--verbose", "", "demo"}, kVersionLine},
      {{"status"}, kStatusLine},
      {{"status", "extra", "/abs"}, kStatusLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expectOutcome(runConnector(c.args), c.out, "", 0);
  }
}

TEST(CliTest, CommandWordMustMatchExactly) {
  const std::vector<std::string> words = {
      "Version",
      "VERSION",
      "STATUS",
      "Status",
      "Demo",
      "LOCAL-TEST",
      "",
      "unknown",
      "help",
      "--help",
      "-h",
      "--version",
      " status",
      "status ",
      "version\n",
      "local_test",
      "fixture_agent",
      "Fixture-Agent",
      "demo/",
      "localtest",
      "v",
      "FIXTURE-AGENT",
  };
  for (const auto& word : words) {
    SCOPED_TRACE("\"" + word + "\"");
    expectRejected(runConnector({word}));
    // With a plausible path behind it, a word such as "Demo" must still be refused, so the refusal
    // does not hang on a missing argument.
    expectRejected(runConnector({word, "/tmp"}));
  }
}

// Bad argument lists for the two working commands: each is refused with the
// failure line, and nothing in the directory where the paths point (which is
// also the working directory, for the relative ones) is created, opened or read.
class CliArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inputs exist, so opening one too early shows up as an event.
    testutil::writeFile(dir.path("config.json"), "{}");
    testutil::writeFile(dir.path("job.json"), "{}");
  }

  void expectRejectedUntouched(const std::vector<std::vector<std::string>>& cases) {
    const WorkingDirectory cwd(dir.path());
    for (const auto& args : cases) {
      SCOPED_TRACE(::testing::PrintToString(args));
      // A new watch for each case, made before the child starts, ties the events to that case
      // alone.
      DirectoryWatch watch(dir.path());
      expectRejected(runConnector(args));
      // Must come before the listing below, which opens the directory and would itself be recorded
      // as ".".
      EXPECT_EQ(watch.touched(), std::vector<std::string>{});
      EXPECT_EQ(testutil::entries(dir.path()),
                (std::vector<std::string>{"config.json", "job.json"}));
    }
  }

  std::string path(const std::string& name) const { return dir.path(name); }

  testutil::TempDir dir;
};

TEST_F(CliArgumentTest, DemoArgumentsAreCheckedFirst) {
  // Wrong counts first, then paths that do not begin with a slash. "relative/" joined to an
  // absolute path is still relative, and a tilde is refused, not expanded.
  expectRejectedUntouched({
      {"demo"},
      {"demo", path("a"), path("b")},
      {"demo", path("a"), ""},
      {"demo", "relative"},
      {"demo", "./relative"},
      {"demo", "relative/" + path("a")},
      {"demo", ""},
      {"demo", " /leading-space"},
      {"demo", "~/home"},
  });
}

TEST_F(CliArgumentTest, LocalTestArgumentsAreCheckedFirst) {
  const std::string config = path("config.json");
  const std::string job = path("job.json");
  const std::string state = path("state");
  // Counts of 0, 1, 2 and 4 where three are needed, then one bad path at a time among good ones,
  // so each position is tested by itself. The last case names existing files, but relatively.
  expectRejectedUntouched({
      {"local-test"},
      {"local-test", config},
      {"local-test", config, job},
      {"local-test", config, job, state, path("extra")},
      {"local-test", config, job, "state"},
      {"local-test", config, job, ""},
      {"local-test", config, "job.json", state},
      {"local-test", config, "", state},
      {"local-test", "config.json", job, state},
      {"local-test", "", job, state},
      {"local-test", "./config.json", "./job.json", "./state"},
  });
}

TEST(CliTest, FixtureAgentIgnoresFurtherArguments) {
  // Whatever the agent does with an input, extra arguments change nothing.
  const std::string inputs[] = {
      "",
      "{\"jobId\":\"job-1\",\"generation\":1,\"taskTitle\":\"Title\",\"taskNotes\":\"\","
      "\"instructions\":\"Do it.\",\"definitionOfDone\":\"Done.\"}\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    // The plain run is the yardstick, so the test holds whatever the agent answers to this input.
    const auto plain = runConnector({"fixture-agent"}, input);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"x"}, {"--help", "", "/abs"}, {"version"}}) {
      std::vector<std::string> args = {"fixture-agent"};
      args.insert(args.end(), extra.begin(), extra.end());
      expectOutcome(runConnector(args, input), plain.out, plain.err, plain.status);
    }
  }
}

TEST(CliTest, FixtureAgentWritesNothingOfItsOwnOnBadInput) {
  expectRejected(runConnector({"fixture-agent"}, "not json"));
}

// Runs the executable with standard output on `stdoutFd` and returns its exit
// status and what it wrote to standard error.
testutil::Outcome runWithStdout(int stdoutFd, const std::vector<std::string>& args) {
  int err[2];
  // Close-on-exec keeps stray copies of both pipe ends out of the child; a stray write end could
  // hold off the end of file awaited below.
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {testutil::connectorExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The descriptors are for standard input, output and error, in that order.
  const pid_t pid = testutil::startChild(argv, {-1, stdoutFd, err[1]});
  ::close(err[1]);
  testutil::Outcome outcome;
  char buf[4096];
  // Reading comes before waitpid: a child blocked on a full pipe would never exit. End of file
  // needs the parent's write end closed, as done above.
  for (;;) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal maps above 128, as in a shell: SIGPIPE, number 13, gives 141 and cannot pass
  // for the 0 or 1 the tests expect.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(CliTest, FailedWritesToStandardOutputChangeNothing) {
  // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closedPipe[2];
  ASSERT_EQ(::pipe2(closedPipe, O_CLOEXEC), 0);
  ::close(closedPipe[0]);  // A write to it fails with EPIPE, or kills by SIGPIPE.
  const std::pair<const char*, int> outputs[] = {{"/dev/full", full},
                                                 {"pipe without reader", closedPipe[1]}};
  for (const auto& [name, fd] : outputs) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"version"}, {"status"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      // Losing the text is no failure for these commands: status 0 and nothing on standard error,
      // with either kind of broken output.
      const auto got = runWithStdout(fd, args);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
    }
    // A refusal must still reach standard error with status 1 when standard output is broken.
    const auto bad = runWithStdout(fd, {"Version"});
    EXPECT_EQ(bad.err, kFailureLine);
    EXPECT_EQ(bad.status, 1);
  }
  ::close(full);
  ::close(closedPipe[1]);
}

TEST(CliTest, FailedWriteOfTheFailureLineKeepsStatusOne) {
  // Standard error on /dev/full: the line is lost, the status is not.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const pid_t pid = testutil::startChild({testutil::connectorExe(), "unknown"}, {-1, -1, full});
  ::close(full);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
