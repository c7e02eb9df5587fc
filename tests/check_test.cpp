// vantorin-check through its built executable, on real files: for each
// mistake an agent's developer makes, what "files", "agent" and "state" say,
// beside what local-test itself does with the same files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "check/explain.hpp"
#include "records/violation.hpp"
#include "system/error.hpp"
#include "testutil.hpp"

namespace {

using testutil::Outcome;

void replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

const char kGoodAgent[] =
    "#!/bin/sh\n"
    "read line\n"
    "echo 'working on it' >&2\n"
    "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
    "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";

// One temporary folder with an agent, a workspace, the two files and a state
// directory (not created); each case changes what it needs before writing.
struct Scene {
  testutil::TempDir dir;
  std::string agentPath = dir.path("agent");
  std::string agent = kGoodAgent;
  mode_t agentMode = 0755;
  std::string configPath = dir.path("config.json");
  std::string jobPath = dir.path("job.json");
  std::string state = dir.path("state");
  std::string config =
      "{\n  \"accountId\": \"acct\",\n  \"deviceId\": \"dev\",\n  \"agentId\": \"agent\",\n"
      "  \"executable\": \"" +
      agentPath +
      "\",\n  \"arguments\": [],\n"
      "  \"workspace\": \"" +
      dir.path("work") + "\",\n  \"timeoutSeconds\": 20\n}\n";
  std::string job = jobText("job-1", 1);

  int heldLock = -1;  // the state directory's lock, when a case holds it

  Scene() { ::mkdir(dir.path("work").c_str(), 0700); }
  ~Scene() {
    if (heldLock >= 0) ::close(heldLock);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Takes the state directory's lock as another connector would.
  void holdLock() {
    ::mkdir(state.c_str(), 0700);
    ::mkdir((state + "/private-state").c_str(), 0700);
    heldLock = ::open((state + "/private-state/connector.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(heldLock, 0);
    ASSERT_EQ(::flock(heldLock, LOCK_EX | LOCK_NB), 0);
  }

  static std::string jobText(const std::string& id, int generation) {
    return "{\n  \"jobId\": \"" + id + "\",\n  \"generation\": " + std::to_string(generation) +
           ",\n  \"accountId\": \"acct\",\n  \"deviceId\": \"dev\",\n  \"agentId\": \"agent\",\n"
           "  \"leaseId\": \"lease\",\n  \"leaseExpiresAt\": \"" +
           testutil::utcIn(3600) +
           "\",\n"
           "  \"taskTitle\": \"Title\",\n  \"taskNotes\": \"\",\n  \"instructions\": \"Do it\",\n"
           "  \"definitionOfDone\": \"Done\"\n}\n";
  }

  void write() const {
    testutil::writeFile(agentPath, agent, agentMode);
    testutil::writeFile(configPath, config);
    testutil::writeFile(jobPath, job);
  }

  // local-test on the state directory with another job file first.
  void runBefore(const std::string& otherJob) const {
    testutil::writeFile(dir.path("before.json"), otherJob);
    testutil::runProgram(
        {testutil::connectorExe(), "local-test", configPath, dir.path("before.json"), state});
  }

  Outcome files() const {
    return testutil::runProgram({testutil::checkExe(), "files", configPath, jobPath, state});
  }
  Outcome agentRun() const {
    return testutil::runProgram({testutil::checkExe(), "agent", configPath, jobPath});
  }
  Outcome localTest() const {
    return testutil::runProgram(
        {testutil::connectorExe(), "local-test", configPath, jobPath, state});
  }
  Outcome stateReport() const {
    return testutil::runProgram({testutil::checkExe(), "state", state});
  }
};

// What one command must print: its exit status and a text within its output.
struct Says {
  int status = -1;  // -1: the command is not run for this case
  std::string text;
};

struct Mistake {
  const char* name;
  std::function<void(Scene&)> make;  // before the files are written
  Says files;                        // on the state directory as local-test finds it
  Says agent;
  std::string state;  // within the "Meaning:" line after local-test
  bool localTestPasses = false;
  std::function<void(Scene&)> before = [](Scene&) {};  // after the files are written
};

void expectSays(const char* command, const Outcome& got, const Says& want) {
  SCOPED_TRACE(command);
  EXPECT_EQ(got.status, want.status) << got.out << got.err;
  EXPECT_NE(got.out.find(want.text), std::string::npos) << "wanted: " << want.text << "\ngot:\n"
                                                        << got.out << got.err;
}

// The line that starts with `prefix`, or nothing.
std::string lineStarting(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find("\n" + prefix);
  const std::size_t start = text.starts_with(prefix) ? 0 : at == std::string::npos ? at : at + 1;
  if (start == std::string::npos) return "";
  return text.substr(start, text.find('\n', start) - start);
}

// "files" first, on the state directory as local-test will find it; then
// local-test and "state" on what it left; then "agent", which needs no state.
void runMistake(const Mistake& m) {
  SCOPED_TRACE(m.name);
  Scene scene;
  m.make(scene);
  scene.write();
  m.before(scene);
  if (m.files.status >= 0) expectSays("files", scene.files(), m.files);
  const Outcome local = scene.localTest();
  EXPECT_EQ(local.status, m.localTestPasses ? 0 : 1) << local.out << local.err;
  const Outcome state = scene.stateReport();
  EXPECT_EQ(state.status, 0) << state.out;
  EXPECT_NE(lineStarting(state.out, "Meaning: ").find(m.state), std::string::npos)
      << "wanted: " << m.state << "\ngot:\n"
      << state.out;
  if (m.agent.status >= 0) expectSays("agent", scene.agentRun(), m.agent);
}

constexpr int kYes = 0;
constexpr int kNo = 1;

const char kNothing[] = "nothing was created";
const char kOnlyLock[] = "only the lock";
const char kAgentFailed[] = "run vantorin-check agent CONFIG JOB";
const char kFinished[] = "the job finished";

TEST(CheckTest, FilesMistakes) {
  const std::vector<Mistake> mistakes = {
      {"nothing wrong",
       [](Scene&) {},
       {kYes, "Verdict: local-test would start the agent."},
       {kYes, "would record FINISHED (the RESULT on line 2)"},
       kFinished,
       true},
      {"relative executable",
       [](Scene& s) { replace(s.config, s.agentPath, "agent"); },
       {kNo, "\"executable\" is \"agent\", a relative path"},
       {kNo, "Not run"},
       kNothing},
      {"unknown member",
       [](Scene& s) { replace(s.config, "timeoutSeconds", "timeout"); },
       {kNo, "unknown member \"timeout\" (did you mean \"timeoutSeconds\"?)"},
       {kNo, "Not run"},
       kNothing},
      {"misspelt member",
       [](Scene& s) { replace(s.config, "workspace", "workspce"); },
       {kNo, "unknown member \"workspce\" (did you mean \"workspace\"?)"},
       {},
       kNothing},
      {"time without its T",
       [](Scene& s) { replace(s.job, "T", " "); },
       {kNo, "\"leaseExpiresAt\" is \""},
       {},
       kNothing},
      {"time-out as a string",
       [](Scene& s) { replace(s.config, "20", "\"20\""); },
       {kNo, "\"timeoutSeconds\" holds a string; it must be a whole number"},
       {},
       kNothing},
      {"time-out left out",
       [](Scene& s) { replace(s.config, ",\n  \"timeoutSeconds\": 20", ""); },
       {kNo, "\"timeoutSeconds\" is 0; it must be 1 to 900 (a member left out counts as 0)"},
       {},
       kNothing},
      {"missing comma",
       [](Scene& s) { replace(s.config, "\"dev\",", "\"dev\""); },
       {kNo, "not valid JSON at line 4, column 3: expected a comma"},
       {},
       kNothing},
      {"workspace missing",
       [](Scene& s) { replace(s.config, s.dir.path("work"), s.dir.path("gone")); },
       {kNo, "cannot be found: No such file or directory"},
       {},
       kNothing},
      {"lease ended",
       [](Scene& s) { replace(s.job, testutil::utcIn(3600).substr(0, 4), "2020"); },
       {kNo, "leaseExpiresAt ended "},
       {kNo, "Not run: local-test would refuse the job"},
       kOnlyLock},
      {"deadline passed",
       [](Scene& s) {
         replace(s.job, "\n}", ",\n  \"deadlineAt\": \"" + testutil::utcIn(-180) + "\"\n}");
       },
       {kNo, "deadlineAt ended 3 min"},
       {kNo, "Not run"},
       kOnlyLock},
      {"identity differs",
       [](Scene& s) { replace(s.job, "\"agentId\": \"agent\"", "\"agentId\": \"Agent\""); },
       {kNo, "agentId differs: config \"agent\", job \"Agent\""},
       {kNo, "Not run"},
       kOnlyLock},
      {"STOP present",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::mkdir((s.state + "/fixture-relay").c_str(), 0700);
         testutil::writeFile(s.state + "/fixture-relay/STOP", "");
       },
       {kNo, "fixture-relay/STOP\" exists: it withdraws permission"},
       {kYes, "FINISHED"},
       kOnlyLock},
      {"no execute permission",
       [](Scene& s) { s.agentMode = 0644; },
       {kNo, "has no execute permission (mode 0644)"},
       {kNo, "the agent could not be started: Permission denied"},
       kAgentFailed},
      {"#! line ending in CR",
       [](Scene& s) {
         s.agent = "#!/bin/sh\r\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\r\n";
       },
       {kNo, "ends in a carriage return"},
       {kNo, "the agent could not be started"},
       kAgentFailed},
      {"interpreter outside /usr/bin:/bin",
       [](Scene& s) { s.agent = "#!/usr/bin/env vantorin-no-such-node\nconsole.log('x')\n"; },
       {kNo, "the agent's PATH is only /usr/bin:/bin and neither holds it"},
       {kNo, "status 127 (127: a program it runs was not found"},
       kAgentFailed},
      {"script without a #! line",
       [](Scene& s) { s.agent = "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n"; },
       {kNo, "Exec format error"},
       {kNo, "could not be started: Exec format error"},
       kAgentFailed},
      {"plain-text output",
       [](Scene& s) { s.agent = "#!/bin/sh\necho Done\n"; },
       {kYes, "would start the agent"},
       {kNo, "line 1 breaks the output rule: not valid JSON at column 1"},
       kAgentFailed},
      {"lower-case kind",
       [](Scene& s) { s.agent = "#!/bin/sh\necho '{\"kind\":\"result\",\"text\":\"Done\"}'\n"; },
       {kYes, ""},
       {kNo,
        "\"kind\" is \"result\"; it must be exactly PROGRESS, QUESTION or RESULT (letter "
        "case counts: write RESULT)"},
       kAgentFailed},
      {"unknown member in an output line",
       [](Scene& s) { s.agent = "#!/bin/sh\necho '{\"kind\":\"RESULT\",\"message\":\"Done\"}'\n"; },
       {kYes, ""},
       {kNo, "line 1 breaks the output rule: unknown member \"message\""},
       kAgentFailed},
      {"exit 1 after a RESULT",
       [](Scene& s) {
         s.agent = "#!/bin/sh\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\nexit 1\n";
       },
       {kYes, ""},
       {kNo,
        "ended with status 1; its RESULT on line 1 counts only when the agent exits with "
        "status 0"},
       kAgentFailed},
      {"no final output",
       [](Scene& s) {
         s.agent = "#!/bin/sh\necho '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n";
       },
       {kYes, ""},
       {kNo, "exited 0 without writing a RESULT or QUESTION"},
       kAgentFailed},
      {"a line too long",
       [](Scene& s) { s.agent = "#!/bin/sh\nhead -c 70000 /dev/zero | tr '\\0' a\n"; },
       {kYes, ""},
       {kNo, "a line that does not fit in 64000 bytes with its line end"},
       kAgentFailed},
      {"an output after the RESULT",
       [](Scene& s) {
         s.agent =
             "#!/bin/sh\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n"
             "echo '{\"kind\":\"QUESTION\",\"text\":\"And?\"}'\n";
       },
       {kYes, ""},
       {kNo, "line 2: a QUESTION after the RESULT or QUESTION"},
       kAgentFailed},
      {"time-out",
       [](Scene& s) {
         replace(s.config, "20", "1");
         s.agent = "#!/bin/sh\nexec sleep 30\n";
       },
       {kYes, ""},
       {kNo, "the time-out of 1 s struck"},
       kAgentFailed},
      {"background process holding standard output",
       [](Scene& s) {
         s.agent = "#!/bin/sh\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n(sleep 5 &)\n";
       },
       {kYes, ""},
       {kNo, "standard output was still open 1 s after the agent exited"},
       kAgentFailed},
      {"STOP during the run",
       [](Scene& s) {
         s.agent = "#!/bin/sh\nmkdir -p '" + s.state + "/fixture-relay'\ntouch '" + s.state +
                   "/fixture-relay/STOP'\nsleep 1\n"
                   "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
       },
       {kYes, ""},
       {},
       "or the STOP entry"},
  };
  for (const Mistake& m : mistakes) runMistake(m);
}

// Mistakes that lie in the state directory, left by an earlier run.
TEST(CheckTest, StateDirectoryMistakes) {
  const std::vector<Mistake> mistakes = {
      {"lock held by another process",
       [](Scene&) {},
       {kNo, "the state directory's lock is held by process " + std::to_string(::getpid())},
       {kYes, "FINISHED"},
       kOnlyLock,
       false,
       [](Scene& s) { s.holdLock(); }},
      {"a second job in the same state directory",
       [](Scene&) {},
       {kNo,
        "fixture-relay already holds event-1.json, event-2.json, event-3.json of job "
        "\"job-0\" generation 1"},
       {kYes, "FINISHED"},
       "the relay folder holds another job's events",
       false,
       [](Scene& s) { s.runBefore(Scene::jobText("job-0", 1)); }},
      {"a second generation in the same state directory",
       [](Scene& s) { s.job = Scene::jobText("job-1", 2); },
       {kNo, "of job \"job-1\" generation 1: this job's events would collide"},
       {kYes, ""},
       "INTERRUPTED with nothing delivered",
       false,
       [](Scene& s) { s.runBefore(Scene::jobText("job-1", 1)); }},
      {"a failed job run again after its agent was fixed",
       [](Scene&) {},
       {kNo, "exists, in phase FAILED with 2 events: this job generation never runs again"},
       {kYes, "would record FINISHED"},
       "never runs again",
       false,
       [](Scene& s) {
         testutil::writeFile(s.agentPath, "#!/bin/sh\nexit 1\n", 0755);
         s.runBefore(s.job);
         s.write();
       }},
      {"state directory of another user",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ASSERT_EQ(::chown(s.state.c_str(), 65534, 65534), 0);
       },
       {kNo, "\" belongs to user 65534, not to you (user " + std::to_string(::getuid()) +
                 "): the connector refuses it; make it yours: chown/chmod go-w, or choose a "
                 "directory under your home"},
       {},
       kNothing},
      {"state directory that others may write into",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::chmod(s.state.c_str(), 0775);
       },
       {kNo, "\" has mode 0775: its group or other users may write into it"},
       {},
       kNothing},
      {"relay folder that is a symbolic link",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::mkdir(s.dir.path("elsewhere").c_str(), 0700);
         ASSERT_EQ(::symlink(s.dir.path("elsewhere").c_str(), (s.state + "/fixture-relay").c_str()),
                   0);
       },
       {kNo, "fixture-relay\" is a symbolic link: the connector refuses it"},
       {},
       kOnlyLock},
      {"lock file that is a FIFO",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::mkdir((s.state + "/private-state").c_str(), 0700);
         ASSERT_EQ(::mkfifo((s.state + "/private-state/connector.lock").c_str(), 0600), 0);
       },
       {kNo, "is not a regular file (a FIFO, socket or device): the connector refuses it"},
       {},
       kOnlyLock},
      {"the same job after it finished",
       [](Scene&) {},
       {kNo, "local-test reports success again from the record"},
       {},
       kFinished,
       true,
       [](Scene& s) { s.runBefore(s.job); }},
  };
  for (const Mistake& m : mistakes) runMistake(m);
}

// The checker's own words for rules that the tables above do not reach.
TEST(CheckTest, DescribesEveryRuleInWords) {
  using connector::Rule;
  using connector::Violation;
  const Violation v{connector::ErrInvalid, Rule::OutputTooLarge, "", "", "1000001"};
  EXPECT_EQ(check::describe(v), "the output reached 1000001 bytes; it must stay below that");
  EXPECT_EQ(check::inQuotes("a\"b\r\n\x01"), "\"a\\\"b\\r\\n\\x01\"");
  EXPECT_EQ(check::inQuotes(std::string(70, 'x'), 60), "\"" + std::string(60, 'x') + "...\"");
  EXPECT_EQ(check::duration(std::chrono::milliseconds(1500)), "1.50 s");
  EXPECT_EQ(check::duration(std::chrono::seconds(185)), "3 min 5 s");
}

TEST(CheckTest, PassesTheAgentsStandardErrorThroughAndTellsEachLine) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho one >&2\necho\necho '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\r\n"
      "echo two >&2\necho '{\"kind\":\"RESULT\",\"text\":\"b\"}'\n";
  scene.write();
  const Outcome got = scene.agentRun();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "one\ntwo\n");
  EXPECT_NE(got.out.find("line 1: empty, skipped\nline 2: accepted PROGRESS \"a\"\nline 3: "
                         "accepted RESULT \"b\"\nExit: status 0 after "),
            std::string::npos)
      << got.out;
}

// Stopped by the user while the agent runs, as local-test would be: the
// agent's process group is killed, the report says so, and the checker ends
// by the same signal.
TEST(CheckTest, StoppedAgentRunEndsWithItsProcessGroup) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho $$ >agent.pid\nsleep 60 &\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\nwait\n";
  scene.write();
  const testutil::OrphanReaper reaper;
  testutil::Running checker({testutil::checkExe(), "agent", scene.configPath, scene.jobPath},
                            scene.dir.path("out"), scene.dir.path("err"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testutil::readFile(scene.dir.path("out")).find("line 1: accepted") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t group = std::stoi(testutil::readFile(scene.dir.path("work/agent.pid")));

  ASSERT_EQ(::kill(checker.pid(), SIGINT), 0);
  const Outcome got = checker.wait();
  EXPECT_EQ(got.status, 128 + SIGINT);
  EXPECT_NE(got.out.find("Outcome: stopped by you (SIGINT) before the run was over, and the "
                         "agent's process group was killed."),
            std::string::npos)
      << got.out;
  EXPECT_TRUE(testutil::OrphanReaper::groupEnds(group));
}

TEST(CheckTest, UsageAndAMissingStateDirectory) {
  const Outcome usage = testutil::runProgram({testutil::checkExe(), "file", "a", "b"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("usage: vantorin-check files CONFIG JOB [STATE]"), std::string::npos);

  testutil::TempDir dir;
  const Outcome missing = testutil::runProgram({testutil::checkExe(), "state", dir.path("none")});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("Meaning: nothing was created"), std::string::npos);

  testutil::writeFile(dir.path("file"), "");
  EXPECT_EQ(testutil::runProgram({testutil::checkExe(), "state", dir.path("file")}).status, 1);
}

}  // namespace
