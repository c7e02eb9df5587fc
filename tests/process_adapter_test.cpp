#include "adapter/process_adapter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/json.hpp"
#include "sample_values.hpp"
#include "system/fd.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testutil::openDescriptors;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// The descriptors of this process that a child would inherit.
std::set<int> inheritableDescriptors() {
  std::set<int> fds;
  for (int fd : openDescriptors()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// The only child of this process; the tests start one agent at a time.
pid_t onlyChild() {
  pid_t found = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found = std::stoi(name);
  }
  return found;
}

// The strings of a NUL-separated /proc file (cmdline, environ).
std::vector<std::string> nulSeparated(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : readFile(path)) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

// One field of /proc/<pid>/status as a number, e.g. "SigBlk" in hexadecimal.
unsigned long long statusMask(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ULL;
}

unsigned long long maskBit(int sig) { return 1ULL << (sig - 1); }

bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A process descriptor for any process: readable once it has ended.
Fd watchProcess(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool endsWithin(const Fd& pidfd, int ms) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

std::string line(const std::string& text, const std::string& kind = "PROGRESS") {
  return "{\"kind\":\"" + kind + "\",\"text\":\"" + text + "\"}";
}

// An output line's JSON of exactly `size` bytes: texts are limited in code
// points, so blanks inside the object make up the length.
std::string outputLine(std::size_t size, const std::string& text = "big") {
  std::string json = line(text);
  json.insert(json.size() - 1, size - json.size(), ' ');
  return json;
}

const std::error_code kRefused = std::make_error_code(std::errc::operation_not_permitted);

class ProcessAdapterTest : public ::testing::Test {
 protected:
  ProcessAdapterTest() {
    std::filesystem::create_directory(dir.path("ws"));
    config.Workspace = dir.path("ws");
  }

  // Makes the agent a shell script with `body`.
  void agent(const std::string& body) {
    writeFile(dir.path("agent.sh"), "#!/bin/sh\n" + body + "\n", 0755);
    config.Executable = dir.path("agent.sh");
  }

  // An agent that writes exactly `bytes` on its standard output and exits 0.
  void agentWriting(const std::string& bytes) {
    writeFile(dir.path("output"), bytes);
    agent("exec cat " + dir.path("output"));
  }

  std::error_code run(const Context& ctx = Context::Background()) {
    ProcessAdapter adapter(config, observer);
    return adapter.Run(
        ctx, assignment,
        [this] {
          ++heartbeats;
          return onHeartbeat ? onHeartbeat() : std::error_code();
        },
        [this](const Output& o) {
          emitted.push_back(o);
          return onEmit ? onEmit(o) : std::error_code();
        });
  }

  std::vector<std::string> emittedTexts() const {
    std::vector<std::string> texts;
    for (const auto& o : emitted) texts.push_back(o.Text);
    return texts;
  }

  TempDir dir;
  Config config = samples::sampleConfig();
  Assignment assignment = samples::sampleAssignment();
  int heartbeats = 0;
  std::vector<Output> emitted;
  std::function<std::error_code()> onHeartbeat;
  std::function<std::error_code(const Output&)> onEmit;
  RunObserver* observer = nullptr;
};

// What the agent gets, seen from outside while it runs: the working directory
// resolved, exactly two environment entries, argv as configured, descriptors
// 0 to 2 plus what this process leaves inheritable, its own process group,
// the starting signal mask and no ignored SIGPIPE.
TEST_F(ProcessAdapterTest, AgentStartsWithExactlyTheConfiguredSettings) {
  std::filesystem::create_directory(dir.path("real"));
  std::filesystem::create_directory_symlink(dir.path("real"), dir.path("link"));
  std::filesystem::create_directory(dir.path("bin"));
  std::filesystem::create_symlink("/bin/sh", dir.path("bin/agent"));
  config.Workspace = dir.path("link/.");
  config.Executable = dir.path("bin/agent");
  config.Arguments = {"-c", "sleep 30; :", "name", "two words", ""};

  // Stands in for the journal's lock file, which the agent must inherit.
  Fd inherited(::open(dir.path("lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(inherited);
  std::set<int> expectedFds = inheritableDescriptors();
  expectedFds.insert({0, 1, 2});

  // Changes that the agent must not see: a signal blocked and one ignored
  // by the thread that runs it.
  sigset_t startMask, block, old;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &startMask), 0);
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldUsr2 = std::signal(SIGUSR2, SIG_IGN);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

  pid_t pid = -1;
  std::vector<std::string> cmdline, env;
  std::string cwd;
  std::set<int> fds;
  pid_t pgid = -1;
  unsigned long long blocked = 0, ignored = 0;
  onHeartbeat = [&]() -> std::error_code {
    if (heartbeats == 1) return {};  // before the start
    pid = onlyChild();
    if (pid <= 0) return {};
    const std::string p = std::to_string(pid);
    cmdline = nulSeparated("/proc/" + p + "/cmdline");
    env = nulSeparated("/proc/" + p + "/environ");
    cwd = std::filesystem::read_symlink("/proc/" + p + "/cwd").string();
    fds = openDescriptors(p);
    pgid = ::getpgid(pid);
    blocked = statusMask(pid, "SigBlk");
    ignored = statusMask(pid, "SigIgn");
    return kRefused;
  };
  EXPECT_EQ(run(), kRefused);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGUSR2, oldUsr2);
  std::signal(SIGPIPE, oldPipe);

  ASSERT_GT(pid, 0);
  EXPECT_EQ(cmdline, (std::vector<std::string>{dir.path("bin/agent"), "-c", "sleep 30; :", "name",
                                               "two words", ""}));
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));
  EXPECT_EQ(cwd, std::filesystem::canonical(dir.path("real")).string());
  EXPECT_EQ(fds, expectedFds);
  EXPECT_EQ(pgid, pid);
  unsigned long long startBlocked = 0;
  for (int sig = 1; sig < 64; ++sig) {
    if (sigismember(&startMask, sig) == 1) startBlocked |= maskBit(sig);
  }
  EXPECT_EQ(blocked, startBlocked);
  EXPECT_EQ(ignored & (maskBit(SIGPIPE) | maskBit(SIGUSR2)), 0u);
  EXPECT_TRUE(noChildLeft());
}

TEST_F(ProcessAdapterTest, InputLineIsFedUpToItsLimit) {
  agent("cat > received\necho '" + line("read") + "'");
  auto base = ToJSON(AgentInput::From(assignment));
  ASSERT_TRUE(base);
  const std::size_t fill = 63999 - base->size();  // the JSON part of a 64000-byte line
  const std::string instructions = assignment.Instructions;

  for (const std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    std::filesystem::remove(dir.path("ws/received"));
    emitted.clear();
    heartbeats = 0;
    assignment.Instructions = instructions + std::string(fill + extra, 'a');
    auto json = ToJSON(AgentInput::From(assignment));
    ASSERT_TRUE(json);
    if (extra == 0) {
      EXPECT_EQ(run(), std::error_code());
      EXPECT_EQ(readFile(dir.path("ws/received")), *json + "\n");
      EXPECT_EQ(json->size() + 1, 64000u);
      EXPECT_EQ(emittedTexts(), std::vector<std::string>{"read"});
    } else {
      EXPECT_EQ(run(), ErrInvalid);
      EXPECT_FALSE(std::filesystem::exists(dir.path("ws/received")));
      EXPECT_EQ(heartbeats, 1);
    }
  }
}

TEST_F(ProcessAdapterTest, BadConfigurationAndFirstHeartbeatStopBeforeAnything) {
  agent("touch started");
  config.TimeoutSeconds = 0;
  EXPECT_EQ(run(), ErrInvalid);
  EXPECT_EQ(heartbeats, 0);

  config.TimeoutSeconds = 60;
  onHeartbeat = [] { return kRefused; };
  EXPECT_EQ(run(), kRefused);
  EXPECT_EQ(heartbeats, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path("ws/started")));
}

// An agent that never reads its input (and may have closed it before the
// write): no failure of its own, the exit status alone decides. Each run
// starts with SIGPIPE at its default action, as a caller may have set it back:
// a write that the agent's exit outraces must still not end this process.
TEST_F(ProcessAdapterTest, UnreadInputIsNoFailure) {
  assignment.Instructions = std::string(60000, 'a');
  for (const auto& [status, expected] :
       {std::pair{0, std::error_code()}, std::pair{3, make_error_code(ErrAdapterExited)}}) {
    SCOPED_TRACE(status);
    emitted.clear();
    std::signal(SIGPIPE, SIG_DFL);
    agent("exec 0<&-\necho '" + line("done", "RESULT") + "'\nexit " + std::to_string(status));
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(emittedTexts(), std::vector<std::string>{"done"});
  }
}

TEST_F(ProcessAdapterTest, OutputLinesAreSplitAndCheckedByTheProtocol) {
  const std::string tooLong = outputLine(64000);
  struct Case {
    const char* name;
    std::string bytes;
    std::error_code result;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"empty and CR-only lines skipped, CR removed, last line without LF",
       "\n\r\n" + line("a") + "\r\n\n" + line("b", "RESULT") + "\r",
       {},
       {"a", "b"}},
      {"blank line", line("a") + "\n \t\n" + line("b") + "\n", ErrInvalid, {"a"}},
      {"bad line ends the reading",
       line("a") + "\n" + line("b", "DONE") + "\n" + line("c") + "\n",
       ErrInvalid,
       {"a"}},
      {"not JSON", line("a") + "\nnot json\n" + line("c") + "\n", ErrInvalid, {"a"}},
      {"63999 bytes and LF", outputLine(63999) + "\n" + line("z") + "\n", {}, {"big", "z"}},
      {"63998 bytes, CR and LF", outputLine(63998) + "\r\n", {}, {"big"}},
      {"63999 bytes at end of input", line("a") + "\n" + outputLine(63999), {}, {"a", "big"}},
      {"64000 bytes and LF",
       line("a") + "\n" + tooLong + "\n" + line("z") + "\n",
       ErrInvalid,
       {"a"}},
      {"63999 bytes, CR and LF", outputLine(63999) + "\r\n", ErrInvalid, {}},
      {"64000 bytes at end of input", tooLong, ErrInvalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitted.clear();
    agentWriting(c.bytes);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(emittedTexts(), c.texts);
  }
}

// 10,000 lines of 100 bytes make 1,000,000 bytes, the most an agent may
// write. One byte more is a breach, but what came before it is handed over,
// including a last line that the limit cuts right before its line feed.
TEST_F(ProcessAdapterTest, OutputStopsAtItsByteLimit) {
  std::string million;
  for (int i = 0; i < 10000; ++i) {
    million += outputLine(99, std::to_string(i));
    million += '\n';
  }
  ASSERT_EQ(million.size(), 1000000u);
  std::string over =
      million.substr(0, 999900) + outputLine(101, "cut") + "\n" + line("after") + "\n";

  agentWriting(million);
  EXPECT_EQ(run(), std::error_code());
  ASSERT_EQ(emitted.size(), 10000u);
  EXPECT_EQ(emitted.back().Text, "9999");

  emitted.clear();
  agentWriting(over);
  EXPECT_EQ(run(), ErrInvalid);
  ASSERT_EQ(emitted.size(), 10000u);
  EXPECT_EQ(emitted[9998].Text, "9998");
  EXPECT_EQ(emitted.back().Text, "cut");
}

TEST_F(ProcessAdapterTest, ResultThenFailedExitIsAnUnsuccessfulAgent) {
  agent("echo '" + line("answer", "RESULT") + "'\nexit 7");
  const std::error_code ec = run();
  EXPECT_EQ(ec, ErrAdapterExited);
  EXPECT_EQ(ec.message(), "local adapter exited unsuccessfully");
  EXPECT_EQ(emittedTexts(), std::vector<std::string>{"answer"});
}

// The agent exits successfully but leaves a process holding one of its
// streams. Holding the output: the reading is cut 1 s after the exit, a
// breach. Holding standard error: the drainer is given up 1 s after the exit,
// which makes the agent's run unsuccessful. Either way Run neither returns
// before that second nor waits for what was left behind.
TEST_F(ProcessAdapterTest, ProcessLeftHoldingAStreamIsGivenUpOneSecondAfterTheExit) {
  struct Case {
    const char* name;
    const char* redirect;  // the streams the left process does not hold
    std::error_code result;
  };
  const Case cases[] = {
      {"holds standard output", "2>/dev/null", ErrInvalid},
      {"holds standard error", ">/dev/null", ErrAdapterExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitted.clear();
    agent(std::string("sleep 30 ") + c.redirect +
          " &\necho \"{\\\"kind\\\":\\\"PROGRESS\\\",\\\"text\\\":\\\"$!\\\"}\"\necho '" +
          line("done", "RESULT") + "'");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), c.result);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].Text, "done");
  }
}

// The agent leaves a helper in its process group, and the run fails once
// the agent has exited: the agent process stays a zombie until the group is
// killed, so nothing the agent left there outlives a failed run. After a
// successful run, a helper that has let go of the run's pipes goes on.
TEST_F(ProcessAdapterTest, FailedRunEndsWhatTheAgentLeftInItsGroup) {
  const std::string helper = "sleep 30 ";
  const std::string reports =
      "&\necho \"{\\\"kind\\\":\\\"PROGRESS\\\",\\\"text\\\":\\\"$$ $!\\\"}\"\n";
  struct Case {
    const char* name;
    std::string body;
    std::error_code result;
  };
  const std::string detached = helper + "</dev/null >/dev/null 2>&1 ";
  const Case cases[] = {
      {"helper holds standard output",
       helper + "2>/dev/null " + reports + "echo '" + line("r", "RESULT") + "'", ErrInvalid},
      {"helper holds standard error",
       helper + ">/dev/null " + reports + "echo '" + line("r", "RESULT") + "'", ErrAdapterExited},
      {"exit status 1", detached + reports + "echo '" + line("r", "RESULT") + "'\nexit 1",
       ErrAdapterExited},
      {"a line after the final output",
       detached + reports + "echo '" + line("r", "RESULT") + "'\necho '" + line("late") + "'",
       ErrInvalid},
      {"success", detached + reports + "echo '" + line("r", "RESULT") + "'", {}},
  };
  const testutil::OrphanReaper reaper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitted.clear();
    bool afterFinal = false;
    // As the engine's emit does: nothing is accepted after a final output.
    onEmit = [&](const Output& o) -> std::error_code {
      if (afterFinal) return ErrInvalid;
      afterFinal = o.Kind == "RESULT";
      return {};
    };
    agent(c.body);
    EXPECT_EQ(run(), c.result);
    ASSERT_FALSE(emitted.empty());
    std::istringstream ids(emitted[0].Text);
    pid_t agentPid = -1, helperPid = -1;
    ids >> agentPid >> helperPid;
    ASSERT_GT(helperPid, 0);
    if (c.result) {
      EXPECT_TRUE(testutil::OrphanReaper::groupEnds(agentPid));
    } else {
      EXPECT_EQ(::kill(helperPid, 0), 0);
      EXPECT_EQ(::kill(helperPid, SIGKILL), 0);
      EXPECT_TRUE(testutil::OrphanReaper::groupEnds(agentPid));
    }
  }
}

// The agent leads a session of its own, so it cannot move to another
// process group (here it tries the test's): the cancellation's group kill
// always reaches it.
TEST_F(ProcessAdapterTest, AgentCannotLeaveItsProcessGroup) {
  agent(
      "exec perl -e '$| = 1; my $moved = setpgrp(0, getpgrp(getppid())) ? q(moved) : 0 + $!; "
      "print qq({\"kind\":\"PROGRESS\",\"text\":\"$$ $moved\"}\\n); sleep 60'");
  const Context caller = Context::WithCancel(Context::Background());
  pid_t pid = -1;
  std::string moved;
  pid_t pgid = -1, sid = -1;
  onEmit = [&](const Output& o) {
    std::istringstream(o.Text) >> pid >> moved;
    pgid = ::getpgid(pid);
    sid = ::getsid(pid);
    caller.Cancel();
    return std::error_code();
  };
  EXPECT_EQ(run(caller), ErrCancelled);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(moved, std::to_string(EPERM));
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_TRUE(noChildLeft());
}

// What an observer learns of the end of the agent's tree.
struct TreeObserver final : RunObserver {
  void Started(int, std::chrono::steady_clock::time_point) override {}
  void OutputLine(std::string_view, const Violation&) override {}
  void OutputStopped(const Violation&) override {}
  void ErrorOutput(std::string_view) override {}
  void Exited(int, std::chrono::steady_clock::time_point) override {}
  void TreeEnded(const TreeEnd& end) override {
    ++calls;
    ended = end.ended;
    complete = end.complete;
  }
  int calls = 0;
  std::size_t ended = 0;
  bool complete = false;
};

// The agent starts five helpers, four of which leave its process group: a
// new session, a daemon's double fork (its parent ends at once), and a
// helper in a new session with a helper of its own. Each is handed to this
// process when its parent ends. A failed run ends all five, each collected,
// and tells the observer so; a successful run leaves them running, and
// collects a helper handed over that has exited by then.
TEST_F(ProcessAdapterTest, FailedRunEndsEveryProcessTheAgentStarted) {
  const testutil::MarkedSleep sleeper(dir);
  writeFile(dir.path("helpers.sh"),
            "S=" + sleeper.path() +
                "\n"
                "\"$S\" 30 </dev/null >/dev/null 2>&1 &\n"
                "setsid \"$S\" 30 </dev/null >/dev/null 2>&1 &\n"
                "sh -c 'setsid \"$0\" 30 </dev/null >/dev/null 2>&1 &' \"$S\"\n"
                "setsid sh -c '\"$0\" 30 & : >helped; exec \"$0\" 30' \"$S\" </dev/null "
                ">/dev/null 2>&1 &\n"
                // A daemon that exits by itself, once handed over: its id, then
                // waiting until it has exited, uncollected.
                "sh -c 'setsid sh -c \"echo \\$\\$ >short\" </dev/null >/dev/null 2>&1 &'\n"
                "until [ -s short ] && [ -e helped ]; do sleep 0.01; done\n"
                "until grep -q ') Z' /proc/$(cat short)/stat; do sleep 0.01; done\n");
  for (const int status : {1, 0}) {
    SCOPED_TRACE(status);
    std::filesystem::remove(dir.path("ws/helped"));
    std::filesystem::remove(dir.path("ws/short"));
    agent(". " + dir.path("helpers.sh") + "\necho '" + line("r", "RESULT") + "'\nexit " +
          std::to_string(status));
    TreeObserver tree;
    observer = &tree;
    EXPECT_EQ(run(), status == 0 ? std::error_code() : make_error_code(ErrAdapterExited));
    const pid_t shortLived = std::stoi(readFile(dir.path("ws/short")));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shortLived)))
        << "an exited helper was not collected";
    if (status == 0) {
      EXPECT_EQ(tree.calls, 0);
      EXPECT_EQ(sleeper.running().size(), 5u);
      // All of them are this process's children by now, or become so as
      // their parents die.
      for (const pid_t pid : sleeper.running()) ::kill(pid, SIGKILL);
      while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
      }
    } else {
      EXPECT_EQ(tree.calls, 1);
      EXPECT_EQ(tree.ended, 5u);
      EXPECT_TRUE(tree.complete);
      EXPECT_TRUE(sleeper.running().empty());
      EXPECT_TRUE(noChildLeft());
    }
  }
}

TEST_F(ProcessAdapterTest, AgentWithClosedOutputStillGetsHeartbeats) {
  agent("exec >&-\nwhile [ ! -e stop ]; do sleep 0.05; done");
  onHeartbeat = [this] {
    if (heartbeats == 4) writeFile(dir.path("ws/stop"), "");  // after three ticks
    return std::error_code();
  };
  EXPECT_EQ(run(), std::error_code());
  EXPECT_GE(heartbeats, 5);
  EXPECT_TRUE(emitted.empty());
}

// The agent starts two background processes in its group and reports them;
// each way of failing must end all three.
TEST_F(ProcessAdapterTest, FailuresKillTheWholeProcessGroup) {
  const std::string startsTwo =
      "for i in 1 2; do sleep 30 & echo "
      "\"{\\\"kind\\\":\\\"PROGRESS\\\",\\\"text\\\":\\\"$!\\\"}\"; "
      "done\nwait";
  enum class Trigger { Heartbeat, Emit, TimeOut, CallerCancels };
  struct Case {
    const char* name;
    Trigger trigger;
    std::error_code result;
  };
  const Case cases[] = {
      {"heartbeat fails on a tick", Trigger::Heartbeat, kRefused},
      {"emit fails", Trigger::Emit, kRefused},
      {"time-out", Trigger::TimeOut, ErrTimedOut},
      {"the caller's context is cancelled", Trigger::CallerCancels, ErrCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent(startsTwo);
    config.TimeoutSeconds = c.trigger == Trigger::TimeOut ? 1 : 60;
    const Context caller = Context::WithCancel(Context::Background());
    emitted.clear();
    heartbeats = 0;
    std::vector<Fd> watched;
    onEmit = [&](const Output& o) -> std::error_code {
      watched.push_back(watchProcess(std::stoi(o.Text)));
      if (emitted.size() == 2 && c.trigger == Trigger::CallerCancels) caller.Cancel();
      return c.trigger == Trigger::Emit && emitted.size() == 2 ? kRefused : std::error_code();
    };
    onHeartbeat = [&]() -> std::error_code {
      return c.trigger == Trigger::Heartbeat && emitted.size() == 2 ? kRefused : std::error_code();
    };
    EXPECT_EQ(run(caller), c.result);
    EXPECT_TRUE(noChildLeft());
    ASSERT_EQ(watched.size(), 2u);
    for (const auto& w : watched) {
      ASSERT_TRUE(w);
      EXPECT_TRUE(endsWithin(w, 30000));
    }
  }
}

// Outputs read in one piece are handed over one at a time, each perhaps
// with a slow save: once the run context has ended (its deadline, or the
// caller's cancellation), not one more is handed over, and the agent is
// killed within a tick of the end, not after the burst.
TEST_F(ProcessAdapterTest, NoOutputIsHandedOverOnceTheRunContextHasEnded) {
  std::string burst;
  for (int i = 0; i < 98; ++i) {
    std::string text = "p";
    text += std::to_string(i);
    burst += line(text) + "\n";
  }
  writeFile(dir.path("burst"), burst);
  agent("sleep 0.3; cat " + dir.path("burst") + "; sleep 30");

  enum class End { Deadline, CancelledInFifthEmit };
  for (const End end : {End::Deadline, End::CancelledInFifthEmit}) {
    SCOPED_TRACE(end == End::Deadline ? "deadline" : "cancelled in the fifth emit");
    emitted.clear();
    const Context parent = end == End::Deadline ? Context::WithTimeout(Context::Background(), 500ms)
                                                : Context::WithCancel(Context::Background());
    int afterEnd = 0;
    onEmit = [&](const Output&) {
      if (parent.Err()) ++afterEnd;
      std::this_thread::sleep_for(20ms);  // a slow save
      if (end == End::CancelledInFifthEmit && emitted.size() == 5) parent.Cancel();
      return std::error_code();
    };
    const std::error_code got = run(parent);
    EXPECT_EQ(got, end == End::Deadline ? std::error_code(ErrTimedOut) : ErrCancelled);
    EXPECT_EQ(afterEnd, 0);
    EXPECT_LT(emitted.size(), 98u);
    if (end == End::CancelledInFifthEmit) {
      EXPECT_EQ(emitted.size(), 5u);
    }
    EXPECT_TRUE(noChildLeft());
  }
}

TEST_F(ProcessAdapterTest, NothingIsCalledAfterAFailure) {
  agent("echo '" + line("one") + "'\necho '" + line("two") + "'\nexec sleep 30");
  int heartbeatsAtFailure = -1;
  onEmit = [&](const Output&) {
    heartbeatsAtFailure = heartbeats;
    return kRefused;
  };
  EXPECT_EQ(run(), kRefused);
  EXPECT_EQ(emittedTexts(), std::vector<std::string>{"one"});
  EXPECT_EQ(heartbeats, heartbeatsAtFailure);
}

TEST_F(ProcessAdapterTest, LastHeartbeatDecidesAfterASuccessfulRun) {
  agent("echo '" + line("answer", "RESULT") + "'");
  onHeartbeat = [this] { return emitted.empty() ? std::error_code() : kRefused; };
  EXPECT_EQ(run(), kRefused);
  EXPECT_EQ(emittedTexts(), std::vector<std::string>{"answer"});
}

TEST_F(ProcessAdapterTest, FailedStartLeavesNoProcessAndNoDescriptor) {
  writeFile(dir.path("not-executable"), "#!/bin/sh\ntouch started\n", 0644);
  writeFile(dir.path("agent.sh"), "#!/bin/sh\ntouch started\n", 0755);
  // What becomes of the workspace after the configuration check.
  enum class Workspace { Kept, Removed, ReplacedByFile };
  struct Case {
    const char* name;
    std::string executable;
    Workspace workspace;
    std::error_code result;
  };
  const Case cases[] = {
      {"program not executable",
       dir.path("not-executable"),
       Workspace::Kept,
       {EACCES, std::system_category()}},
      {"workspace removed after the check",
       dir.path("agent.sh"),
       Workspace::Removed,
       {ENOENT, std::system_category()}},
      // Resolves, but the child cannot change into it.
      {"workspace not enterable",
       dir.path("agent.sh"),
       Workspace::ReplacedByFile,
       {ENOTDIR, std::system_category()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path("ws"));
    std::filesystem::create_directory(dir.path("ws"));
    config.Executable = c.executable;
    onHeartbeat = [&] {
      if (c.workspace != Workspace::Kept) std::filesystem::remove_all(dir.path("ws"));
      if (c.workspace == Workspace::ReplacedByFile) writeFile(dir.path("ws"), "");
      return std::error_code();
    };
    const std::set<int> before = openDescriptors();
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(noChildLeft());
    EXPECT_FALSE(std::filesystem::exists(dir.path("started")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("ws/started")));
  }
}

}  // namespace
}  // namespace connector
