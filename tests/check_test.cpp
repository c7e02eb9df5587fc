// vantorin-check through its built executable, on real files: for each
// mistake an agent's developer makes, what "files", "agent" and "state" say,
// beside what local-test itself does with the same files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "check/explain.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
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
       {kNo, "the agent's PATH is only /usr/bin:/bin and none of its directories holds it"},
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
       {kNo,
        "standard output was still open after the agent exited: a process it started holds it "
        "(close it, or end that process, before the agent exits); the connector waits up to 1 s "
        "after the exit for the agent's standard input and error, then 1 s more for its "
        "standard output, so such a run ends between 1 s and 2 s after the exit"},
       kAgentFailed},
      {"configuration saved with a byte order mark",
       [](Scene& s) { s.config = "\xEF\xBB\xBF" + s.config; },
       {kNo, "configuration file: it begins with a UTF-8 byte order mark (the bytes EF BB BF)"},
       {kNo, "Not run"},
       kNothing},
      {"job saved with a byte order mark",
       [](Scene& s) { s.job = "\xEF\xBB\xBF" + s.job; },
       {kNo, "job file: it begins with a UTF-8 byte order mark"},
       {},
       kNothing},
      {"output line with a byte order mark",
       [](Scene& s) {
         s.agent =
             "#!/bin/sh\nprintf '\\357\\273\\277{\"kind\":\"RESULT\",\"text\":\"Done\"}\\n'\n";
       },
       {kYes, ""},
       {kNo, "line 1 breaks the output rule: it begins with a UTF-8 byte order mark"},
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
       {kNo,
        "/state\" (owner nobody, group nogroup, mode 0700) belongs to user nobody, not to "
        "you (root): the connector refuses it; use a directory of your own, under your "
        "home or made by mktemp -d"},
       {},
       kNothing},
      {"state directory that others may write into",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::chmod(s.state.c_str(), 0757);
       },
       {kNo,
        "/state\" (owner root, group root, mode 0757): every user may write into it: they "
        "could rename what the connector keeps there, so that a finished job runs again; "
        "the connector refuses it; chmod go-w "},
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
       {kYes,
        "job \"job-1\" generation 1 is done: its record stands in FINISHED with 3 events, all "
        "delivered; local-test reports success again from the record, without running the "
        "agent. This job generation will not run again"},
       {},
       kFinished,
       true,
       [](Scene& s) { s.runBefore(s.job); }},
      {"the same job after it finished, its agent since removed",
       [](Scene&) {},
       {kYes,
        "Verdict: local-test would succeed without starting the agent: this job generation is "
        "done and will not run again."},
       {},
       kFinished,
       true,
       [](Scene& s) {
         s.runBefore(s.job);
         // The agent is not started again, so what would stop its start does not count.
         testutil::writeFile(s.agentPath, "#!/no/such/interpreter\n", 0644);
       }},
  };
  for (const Mistake& m : mistakes) runMistake(m);
}

// A lock file or record that the user can no longer open as the connector
// must (left by an older build under a strict creation mask, or set so by
// hand) stops every local-test: the checker names it with its mode and the
// chmod that mends it, and never calls the lock free.
TEST(CheckTest, AFileTheUserCannotOpenIsNamedWithTheChmodThatMendsIt) {
  if (::getuid() != 0) GTEST_SKIP() << "plays another user with setuid, which needs root";
  for (std::filesystem::path up = testutil::checkExe(); up != up.root_path();
       up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.parent_path().c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << "another user cannot reach the built executables in " << up.parent_path();
    }
  }
  constexpr uid_t kUser = 65534;  // nobody
  Scene scene;
  scene.write();
  ASSERT_EQ(::chown(scene.dir.path().c_str(), kUser, kUser), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(scene.dir.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
  }
  const auto asUser = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{testutil::testSetting("CONNECTOR_TEST_LAUNCHER"), "--user",
                                  std::to_string(kUser), "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runProgram(argv);
  };
  const Outcome first = asUser(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string journal = scene.state + "/private-state";
  const std::string lock = journal + "/connector.lock";
  std::string record;
  for (const std::string& name : testutil::entries(journal)) {
    if (name.ends_with(".json")) record = journal + "/" + name;
  }

  const struct {
    const char* name;
    std::string file;
    mode_t mode;
    std::string files;  // within what files says
    std::string state;  // within what state says
  } cases[] = {
      {"a lock file its owner may only read", lock, 0400,
       "PROBLEM  the lock file \"" + lock +
           "\" (owner nobody, mode 0400) does not let you read and write it, as the connector "
           "must: local-test fails at once (Permission denied); chmod 600 " +
           lock + " mends it",
       "  connector.lock: cannot be taken: \"" + lock + "\" (owner nobody, mode 0400)"},
      {"a record its owner may only write", record, 0200,
       "PROBLEM  the job's record file \"" + record +
           "\" (owner nobody, mode 0200) does not let you read it, as the connector must: "
           "local-test fails at once (Permission denied); chmod 600 " +
           record + " mends it",
       "    \"" + record + "\" (owner nobody, mode 0200) does not let you read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    const Outcome files =
        asUser({testutil::checkExe(), "files", scene.configPath, scene.jobPath, scene.state});
    EXPECT_EQ(files.status, kNo);
    EXPECT_NE(files.out.find(c.files), std::string::npos) << "wanted: " << c.files << "\n"
                                                          << files.out;
    const Outcome state = asUser({testutil::checkExe(), "state", scene.state});
    EXPECT_EQ(state.status, kYes);
    EXPECT_NE(state.out.find(c.state), std::string::npos) << "wanted: " << c.state << "\n"
                                                          << state.out;
    if (c.file == lock) {
      EXPECT_EQ(state.out.find(": free"), std::string::npos) << state.out;
    }
    const Outcome local = asUser(
        {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state});
    EXPECT_EQ(local.status, 1);
    ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
  }
  const Outcome mended = asUser(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state});
  EXPECT_EQ(mended.status, 0) << mended.err;
}

// The checker's own words for rules that the tables above do not reach.
TEST(CheckTest, DescribesEveryRuleInWords) {
  using connector::Rule;
  using connector::Violation;
  const Violation v{
      .failure = connector::ErrInvalid, .rule = Rule::OutputTooLarge, .wanted = "1000001"};
  EXPECT_EQ(check::describe(v), "the output reached 1000001 bytes; it must stay below that");
  EXPECT_EQ(check::inQuotes("a\"b\r\n\x01"), "\"a\\\"b\\r\\n\\x01\"");
  EXPECT_EQ(check::inQuotes(std::string(70, 'x'), 60), "\"" + std::string(60, 'x') + "...\"");
  EXPECT_EQ(check::duration(std::chrono::milliseconds(1500)), "1.50 s");
  EXPECT_EQ(check::duration(std::chrono::milliseconds(2000)), "2 s");
  EXPECT_EQ(check::duration(std::chrono::seconds(185)), "3 min 5 s");
}

// The report's lines without their time column ("+12.5 ms    "), which every
// line of the agent's output and error begins with.
std::vector<std::string> withoutTimes(const std::string& out) {
  static const std::regex time("^\\+[0-9.]+ (ms|s) +");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string line = out.substr(start, lf - start);
    if (std::regex_search(line, time)) lines.push_back(std::regex_replace(line, time, ""));
  }
  return lines;
}

// `want` appear in `lines` in this order, with others between them.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const std::string& line : want) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "wanted, in order: " << line;
  }
}

TEST(CheckTest, ShowsEachLineOfOutputAndErrorWithItsTime) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho one >&2\necho\necho '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\r\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"b\"}' >&2\n"
      "printf two >&2\necho '{\"kind\":\"RESULT\",\"text\":\"b\"}'\n";
  scene.write();
  const Outcome got = scene.agentRun();
  EXPECT_EQ(got.status, 0);
  // Standard error is part of the report, in its place among the output lines.
  EXPECT_EQ(got.err, "");
  const std::vector<std::string> lines = withoutTimes(got.out);
  expectInOrder(lines, {"line 1: empty, skipped", "line 2: accepted PROGRESS \"a\"",
                        "line 3: accepted RESULT \"b\""});
  // The last piece, without a line feed, counts as a line too.
  expectInOrder(lines,
                {"stderr: one", "stderr: {\"kind\":\"RESULT\",\"text\":\"b\"}", "stderr: two"});
  EXPECT_NE(got.out.find("stderr: {\"kind\":\"RESULT\",\"text\":\"b\"}\n"
                         "            (an output line on standard error: the connector reads "
                         "outputs only from standard output, and throws standard error away)\n"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(lines.size(), 6u) << got.out;
  EXPECT_NE(got.out.find("\nExit: status 0 after "), std::string::npos) << got.out;
}

// local-test refuses relative paths before it reads anything; the checker
// says so in the same words, and "agent" does not run the agent either.
TEST(CheckTest, RelativePathsAreRefusedAsLocalTestRefusesThem) {
  Scene scene;
  scene.agent = "#!/bin/sh\ntouch ran\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  // Relative to the tests' working directory, where the programs start too:
  // the same files, reached another way.
  const auto relative = [](const std::string& path) {
    return std::filesystem::relative(path, std::filesystem::current_path()).string();
  };
  const std::string config = relative(scene.configPath), job = relative(scene.jobPath);
  ASSERT_FALSE(config.starts_with("/"));
  const struct {
    const char* name;
    std::string config, job, said;
  } cases[] = {
      {"CONFIG", config, scene.jobPath,
       "local-test needs absolute paths: CONFIG \"" + config + "\" is relative"},
      {"JOB", scene.configPath, job,
       "local-test needs absolute paths: JOB \"" + job + "\" is relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome local = testutil::runProgram(
        {testutil::connectorExe(), "local-test", c.config, c.job, scene.state});
    EXPECT_EQ(local.status, 1);
    const Outcome files =
        testutil::runProgram({testutil::checkExe(), "files", c.config, c.job, scene.state});
    expectSays("files", files, {kNo, "PROBLEM  " + c.said});
    const Outcome agent = testutil::runProgram({testutil::checkExe(), "agent", c.config, c.job});
    expectSays("agent", agent, {kNo, "PROBLEM  " + c.said});
    EXPECT_NE(agent.out.find("Not run: local-test would stop at the files"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(scene.dir.path("work/ran")));
  }
}

TEST(CheckTest, UsageAndWhatAStateDirectoryWithoutARecordMeans) {
  const Outcome usage = testutil::runProgram({testutil::checkExe(), "file", "a", "b"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("usage: vantorin-check files CONFIG JOB [STATE]"), std::string::npos);
  EXPECT_NE(usage.out.find("vantorin-check state --follow STATE"), std::string::npos);

  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string listed, meaning;
  } cases[] = {
      {"missing", [](const std::string&) {}, " does not exist.", "Meaning: nothing was created"},
      {"an empty private-state",
       [](const std::string& state) {
         ::mkdir(state.c_str(), 0700);
         ::mkdir((state + "/private-state").c_str(), 0700);
       },
       "  no lock file\n",
       "Meaning: private-state holds no lock file: no local-test took the lock here"},
      {"only the lock",
       [](const std::string& state) {
         ::mkdir(state.c_str(), 0700);
         ::mkdir((state + "/private-state").c_str(), 0700);
         testutil::writeFile(state + "/private-state/connector.lock", "");
       },
       "  connector.lock: free\n", "Meaning: only the lock: local-test stopped after taking it"},
      {"a record that does not read",
       [](const std::string& state) {
         ::mkdir(state.c_str(), 0700);
         ::mkdir((state + "/private-state").c_str(), 0700);
         testutil::writeFile(state + "/private-state/connector.lock", "");
         testutil::writeFile(state + "/private-state/" + std::string(64, 'a') + ".json", "{");
       },
       ".json: does not read: not valid JSON",
       "Meaning: a record file does not read (see above): local-test fails at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    c.make(dir.path("state"));
    const Outcome got = testutil::runProgram({testutil::checkExe(), "state", dir.path("state")});
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find(c.listed), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(c.meaning), std::string::npos) << got.out;
  }

  testutil::TempDir dir;
  testutil::writeFile(dir.path("file"), "");
  EXPECT_EQ(testutil::runProgram({testutil::checkExe(), "state", dir.path("file")}).status, 1);
}

// The #! line taken apart as the kernel and env take it; no file is looked at.
TEST(CheckTest, TakesTheInterpreterLineApart) {
  const struct {
    const char* line;
    bool carriageReturn;
    const char* interpreter;
    const char* argument;
    bool viaEnv, unsplit;
    const char* program;
  } cases[] = {
      {"#!/bin/sh", false, "/bin/sh", "", false, false, ""},
      {"#! /bin/bash  -e -u \t", false, "/bin/bash", "-e -u", false, false, ""},
      {"#!/bin/sh\r", true, "", "", false, false, ""},
      {"#!", false, "", "", false, false, ""},
      {"#!python3", false, "python3", "", false, false, ""},
      {"#!/usr/bin/env python3", false, "/usr/bin/env", "python3", true, false, "python3"},
      {"#!/usr/bin/env python3 -u", false, "/usr/bin/env", "python3 -u", true, true, "python3"},
      {"#!/usr/bin/env -S python3 -u", false, "/usr/bin/env", "-S python3 -u", true, false,
       "python3"},
      {"#!/usr/bin/env -Snode --flag", false, "/usr/bin/env", "-Snode --flag", true, false, "node"},
      {"#!/usr/bin/env -S A=1 -i node", false, "/usr/bin/env", "-S A=1 -i node", true, false,
       "node"},
      {"#!/usr/bin/env", false, "/usr/bin/env", "", true, false, ""},
      {"#!/usr/bin/env /opt/node/bin/node", false, "/usr/bin/env", "/opt/node/bin/node", true,
       false, "/opt/node/bin/node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const check::InterpreterLine got = check::parseInterpreterLine(c.line);
    EXPECT_EQ(got.carriageReturn, c.carriageReturn);
    EXPECT_EQ(got.interpreter, c.interpreter);
    EXPECT_EQ(got.argument, c.argument);
    EXPECT_EQ(got.viaEnv, c.viaEnv);
    EXPECT_EQ(got.unsplit, c.unsplit);
    EXPECT_EQ(got.program, c.program);
  }
}

// Started before the state directory exists, "state --follow" waits for it,
// shows each event as local-test saves and delivers it, and ends once the
// job's phase is final and everything is delivered.
TEST(CheckTest, FollowsARunUntilItsPhaseIsFinal) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
      "while [ ! -e go ]; do sleep 0.01; done\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  testutil::Running follow({testutil::checkExe(), "state", "--follow", scene.state},
                           scene.dir.path("out"), scene.dir.path("err"));
  const auto shows = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testutil::readFile(scene.dir.path("out")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  ASSERT_TRUE(shows("waiting for " + scene.state + " to appear"));
  // Nothing is made while it waits.
  EXPECT_FALSE(std::filesystem::exists(scene.state));

  testutil::Running local(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state},
      scene.dir.path("local-out"), scene.dir.path("local-err"));
  // The progress shows while the agent still runs.
  EXPECT_TRUE(shows("    2   PROGRESS      "));
  testutil::writeFile(scene.dir.path("work/go"), "");
  EXPECT_EQ(local.wait().status, 0);

  const Outcome got = follow.wait();
  EXPECT_EQ(got.status, 0) << got.out;
  const std::string text = got.out;
  std::vector<std::string> lines;
  for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    std::string line = text.substr(start, lf - start);
    // The columns of time and text vary; the order of kinds and steps is what counts.
    if (line.starts_with("    ") && line.size() > 55)
      line = line.substr(0, 22) + line.substr(55, 9);
    lines.push_back(line);
  }
  // Each event is saved before it is delivered, and the phase is final before the result is.
  expectInOrder(lines, {"    1   ACKNOWLEDGED  saved    ", "    2   PROGRESS      saved    ",
                        "    3   RESULT        saved    ", "    phase FINISHED",
                        "    3   RESULT        delivered",
                        "Final: phase FINISHED, 3 events, all delivered."});
  expectInOrder(lines, {"    1   ACKNOWLEDGED  saved    ", "    1   ACKNOWLEDGED  delivered",
                        "    2   PROGRESS      delivered", "    3   RESULT        delivered"});
  expectInOrder(lines, {"    phase RUNNING", "    3   RESULT        saved    "});
  EXPECT_EQ(testutil::entries(scene.state),
            (std::vector<std::string>{"fixture-relay", "private-state"}));
}

// A stop signal (Ctrl-C, kill) ends the following at once, says so, and the
// checker ends by that signal, as the connector does. SIGTERM, which a shell
// never ignores in what it starts in the background.
TEST(CheckTest, FollowingStopsOnAStopSignal) {
  testutil::TempDir dir;
  testutil::Running follow({testutil::checkExe(), "state", "--follow", dir.path("state")},
                           dir.path("out"), dir.path("err"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testutil::readFile(dir.path("out")).find("waiting for") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(follow.pid(), SIGTERM), 0);
  const Outcome got = follow.wait();
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_NE(got.out.find("\nStopped by you (SIGTERM) while following; the state directory is as "
                         "it was.\n"),
            std::string::npos)
      << got.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path("state")));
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

}  // namespace
