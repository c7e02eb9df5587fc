// local-test in a terminal, as an operator runs it: an interactive bash with
// job control on a pseudo-terminal, which the test drives through the
// terminal's other side, typing commands and control characters (Ctrl-Z)
// and closing it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "records/json.hpp"
#include "records/records.hpp"
#include "scene.hpp"
#include "testutil.hpp"

namespace {

using namespace std::chrono_literals;

// An interactive bash on a new pseudo-terminal, which is its controlling
// terminal. What the terminal shows is collected as it comes, so that
// nothing that writes to it ever waits for room.
class Terminal {
 public:
  explicit Terminal(const std::string& home) {
    const std::string homeVariable = "HOME=" + home;
    const char* const argv[] = {"bash", "--norc", "--noprofile", "-i", nullptr};
    const char* const envp[] = {"PATH=/usr/bin:/bin", "TERM=dumb",          "PS1=$ ",
                                "HISTFILE=",          homeVariable.c_str(), nullptr};
    shell = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (shell < 0) throw std::runtime_error("forkpty failed");
    if (shell == 0) {
      ::execve("/bin/bash", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    hangUp();
    ::kill(shell, SIGKILL);
    while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Types `text`, as a user at the keyboard would.
  void type(const std::string& text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Closes the terminal, as closing its window does.
  void hangUp() {
    if (master >= 0) ::close(master);
    master = -1;
  }

  // Waits, within a generous bound, for `done`, collecting what the terminal
  // shows meanwhile.
  bool waitFor(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      pollfd p{master, POLLIN, 0};
      if (master >= 0 && ::poll(&p, 1, 10) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
      } else if (master < 0) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return true;
  }

  // The status that the shell printed as "end-<status>" after a command
  // (typed with `; echo end-$?`), once it has; the typed line itself shows
  // "end-$?", which is not taken for it.
  int awaitEnd() {
    int status = -1;
    waitFor([&] {
      const std::size_t at = shown.find("end-", from);
      if (at == std::string::npos || at + 4 >= shown.size() || !std::isdigit(shown[at + 4])) {
        if (at != std::string::npos && at + 4 < shown.size()) from = at + 4;
        return false;
      }
      status = std::stoi(shown.substr(at + 4));
      from = at + 4;
      return true;
    });
    return status;
  }

  const std::string& output() const { return shown; }

 private:
  int master = -1;
  pid_t shell = -1;
  std::string shown;
  std::size_t from = 0;
};

// One process's state letter from /proc (R, S, T...), or 0 once it is gone.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A local test laid out in a temporary folder; the agent is a shell script.
class TerminalTest : public ::testing::Test {
 protected:
  void agent(const std::string& body, int timeoutSeconds = 60) {
    std::filesystem::create_directory(work);
    testutil::writeFile(dir.path("agent.sh"), "#!/bin/sh\necho $PPID >connector.pid\n" + body,
                        0700);
    testutil::writeFile(dir.path("config.json"),
                        testutil::configText(dir.path("agent.sh"), work, timeoutSeconds));
    testutil::writeFile(dir.path("job.json"), testutil::jobText());
  }

  // The command line that runs local-test, then shows its status (awaitEnd).
  // A job stopped by Ctrl-Z counts as ended for the shell, which goes on with
  // the rest of the line: `echoesEnd` leaves that part out.
  std::string command(bool echoesEnd = true) const {
    return testutil::connectorExe() + " local-test " + dir.path("config.json") + " " +
           dir.path("job.json") + " " + state + (echoesEnd ? "; echo end-$?\n" : "\n");
  }

  pid_t pidIn(const std::string& name) const {
    const std::string path = work + "/" + name;
    if (!exists(path)) return -1;
    const std::string text = testutil::readFile(path);
    return text.ends_with('\n') ? std::stoi(text) : -1;
  }

  connector::Record record() const {
    for (const auto& name : testutil::entries(state + "/private-state")) {
      if (!name.ends_with(".json") || name.starts_with(".")) continue;
      connector::Record r;
      EXPECT_EQ(connector::DecodeStrict(testutil::readFile(state + "/private-state/" + name), r),
                std::error_code());
      return r;
    }
    ADD_FAILURE() << "no record";
    return {};
  }

  void expectAllDelivered(const connector::Record& r) const {
    EXPECT_EQ(r.DeliveredCount, static_cast<std::int64_t>(r.Events.size()));
    for (const auto& e : r.Events) {
      EXPECT_TRUE(exists(state + "/fixture-relay/event-" + std::to_string(e.Sequence) + ".json"));
    }
  }

  const testutil::OrphanReaper reaper;
  testutil::TempDir dir;
  std::string work = dir.path("work");
  std::string state = dir.path("state");
};

// Closing the terminal hangs up the shell, which hangs up its job, and the
// kernel hangs up the job's process group: the second hang-up is the same
// as the first, and the job ends as cleanly as after one, its record
// INTERRUPTED and delivered, and nothing of the agent's tree left.
TEST_F(TerminalTest, ClosingTheTerminalEndsTheJobCleanly) {
  const testutil::MarkedSleep sleeper(dir);
  agent(
      "read line\nsetsid \"$(dirname \"$PWD\")/marked-sleep\" 60 </dev/null >/dev/null 2>&1 &\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"p\"}'\nexec sleep 60\n");
  Terminal terminal(dir.path());
  terminal.type(command());
  ASSERT_TRUE(terminal.waitFor([&] { return exists(state + "/fixture-relay/event-2.json"); }))
      << terminal.output();
  const pid_t connector = pidIn("connector.pid");
  ASSERT_GT(connector, 0);

  terminal.hangUp();
  // Handed to this process once the shell has gone, or collected by it.
  ASSERT_TRUE(terminal.waitFor([&] {
    testutil::OrphanReaper::collect();
    const char now = stateOf(connector);
    return now == 0 || now == 'Z';
  }));
  EXPECT_TRUE(sleeper.running().empty());
  const connector::Record r = record();
  EXPECT_EQ(r.Phase, "INTERRUPTED");
  expectAllDelivered(r);
}

// Ctrl-Z stops the agent's processes with the connector, so that nothing
// works on unsupervised; fg continues both, and the job finishes.
TEST_F(TerminalTest, CtrlZStopsTheAgentAndFgContinuesIt) {
  agent(
      "read line\necho $$ >agent.pid.new && mv agent.pid.new agent.pid\n"
      "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! >helper.pid.new && mv helper.pid.new "
      "helper.pid\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"p\"}'\n"
      "until [ -e go ]; do sleep 0.05; done\nkill $(cat helper.pid)\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"r\"}'\n");
  Terminal terminal(dir.path());
  terminal.type(command(false));
  ASSERT_TRUE(terminal.waitFor([&] {
    return exists(state + "/fixture-relay/event-2.json") && pidIn("helper.pid") > 0;
  })) << terminal.output();
  const pid_t connector = pidIn("connector.pid");
  const pid_t agentPid = pidIn("agent.pid");
  const pid_t helper = pidIn("helper.pid");
  ASSERT_GT(connector, 0);

  terminal.type("\x1a");  // Ctrl-Z
  EXPECT_TRUE(terminal.waitFor([&] {
    return stateOf(connector) == 'T' && stateOf(agentPid) == 'T' && stateOf(helper) == 'T';
  })) << stateOf(connector)
      << stateOf(agentPid) << stateOf(helper) << "\n"
      << terminal.output();
  testutil::writeFile(work + "/go", "");

  terminal.type("fg; echo end-$?\n");
  EXPECT_EQ(terminal.awaitEnd(), 0) << terminal.output();
  EXPECT_NE(terminal.output().find(testutil::kLocalSuccess.substr(0, 20)), std::string::npos);
  const connector::Record r = record();
  EXPECT_EQ(r.Phase, "FINISHED");
  expectAllDelivered(r);
}

// The time-out counts the time the job spent stopped: continued past it, the
// job ends at once, FAILED, although its agent would wait for ever.
TEST_F(TerminalTest, AJobContinuedPastItsTimeOutEnds) {
  agent("read line\necho '{\"kind\":\"PROGRESS\",\"text\":\"p\"}'\nexec sleep 60\n", 1);
  Terminal terminal(dir.path());
  terminal.type(command(false));
  ASSERT_TRUE(terminal.waitFor([&] { return exists(state + "/fixture-relay/event-2.json"); }))
      << terminal.output();
  const auto started = std::chrono::steady_clock::now();
  const pid_t connector = pidIn("connector.pid");
  ASSERT_GT(connector, 0);

  terminal.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(terminal.waitFor([&] { return stateOf(connector) == 'T'; })) << terminal.output();
  // Stopped until the time-out has passed.
  ASSERT_TRUE(
      terminal.waitFor([&] { return std::chrono::steady_clock::now() > started + 1500ms; }));
  EXPECT_EQ(stateOf(connector), 'T');
  terminal.type("fg; echo end-$?\n");
  EXPECT_EQ(terminal.awaitEnd(), 1) << terminal.output();
  EXPECT_EQ(record().Phase, "FAILED");
}

// The agent has no terminal of its own: a prompt on /dev/tty fails at once,
// in a terminal as under cron, instead of showing on the operator's screen
// and stopping the agent until its time-out.
TEST_F(TerminalTest, AnAgentThatOpensTheTerminalFailsAtOnce) {
  agent(
      "read line\n"
      "if ( exec 3</dev/tty ) 2>/dev/null; then t=opened; else t='no terminal'; fi\n"
      "echo \"{\\\"kind\\\":\\\"PROGRESS\\\",\\\"text\\\":\\\"$t\\\"}\"\n"
      "printf 'Password: ' >/dev/tty\nread -r pw </dev/tty || exit 1\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"r\"}'\n");
  Terminal terminal(dir.path());
  terminal.type(command());
  EXPECT_EQ(terminal.awaitEnd(), 1) << terminal.output();
  EXPECT_EQ(terminal.output().find("Password:"), std::string::npos);
  const connector::Record r = record();
  EXPECT_EQ(r.Phase, "FAILED");
  ASSERT_GE(r.Events.size(), 2u);
  EXPECT_EQ(r.Events[1].Text, "no terminal");
}

}  // namespace
