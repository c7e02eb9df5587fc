// vantorin-check through its built executable, on real files: for each
// mistake an agent's developer makes, what "files", "agent" and "state" say,
// beside what local-test itself does with the same files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
  Outcome localTestOn(const std::string& stateDir) const {
    return testutil::runProgram(
        {testutil::connectorExe(), "local-test", configPath, jobPath, stateDir});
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

// The scratch state directory that agent names in its report.
std::string scratchOf(const std::string& report) {
  static const std::regex named("scratch state directory, (/[^ ]+), which is removed afterwards");
  std::smatch found;
  return std::regex_search(report, found, named) ? found[1].str() : "";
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
  // The start and the exit are in the same column, and the exit's time is
  // the one the exit line gives: both count from the agent's start.
  EXPECT_EQ(lines.size(), 8u) << got.out;
  EXPECT_TRUE(lines.front().starts_with("started: process ")) << got.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exited: status 0"), lines.end()) << got.out;
  static const std::regex exited("\\n\\+([0-9.]+ m?s) +exited: status 0\\n");
  static const std::regex exitLine("\\nExit: status 0 after ([0-9.]+ m?s)\\.\\n");
  std::smatch atExit, said;
  ASSERT_TRUE(std::regex_search(got.out, atExit, exited)) << got.out;
  ASSERT_TRUE(std::regex_search(got.out, said, exitLine)) << got.out;
  EXPECT_EQ(atExit[1], said[1]);
  // The run's scratch state directory is removed once it is over.
  const std::string scratch = scratchOf(got.out);
  ASSERT_FALSE(scratch.empty()) << got.out;
  EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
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
  // The scratch state directory is gone too.
  const std::string scratch = scratchOf(got.out);
  ASSERT_FALSE(scratch.empty()) << got.out;
  EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
}

// The files of a state directory's journal and relay folder, by name, with
// the times in them blanked: what run and local-test must leave alike, byte
// for byte apart from times.
std::map<std::string, std::string> filesWithoutTimes(const std::string& state) {
  std::map<std::string, std::string> files;
  for (const char* dir : {"private-state", "fixture-relay"}) {
    const std::string path = state + "/" + dir;
    if (!std::filesystem::is_directory(path)) continue;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      std::string text = testutil::readFile(e.path());
      for (const std::string member : {"\"createdAt\":\"", "\"leaseExpiresAt\":\""}) {
        for (std::size_t at = text.find(member); at != std::string::npos;
             at = text.find(member, at + member.size())) {
          const std::size_t from = at + member.size();
          text.erase(from, text.find('"', from) - from);
        }
      }
      files[std::string(dir) + "/" + e.path().filename().string()] = text;
    }
  }
  return files;
}

// Waits until `path` exists; false after a minute.
bool appears(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Takes the lock of state directory `state` as another connector would; the
// descriptor holds it until closed.
int holdLockOf(const std::string& state) {
  std::filesystem::create_directories(state + "/private-state");
  const int fd =
      ::open((state + "/private-state/connector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock");
  return fd;
}

// One cause of a job's end, met by run on one state directory and by
// local-test on another, from the same files.
struct Cause {
  const char* name;
  std::function<void(Scene&)> make;  // before the files are written
  // Before each of the two runs, with the state directory it runs on.
  std::function<void(Scene&, const std::string&)> before;
  int runStatus;
  std::string reason;  // within run's "Ended:" line
  int localStatus;
  bool interrupted = false;  // SIGINT once the agent's progress is delivered
};

// Runs `argv`, and for an interrupted cause sends SIGINT once the agent's
// PROGRESS is delivered to `state`'s relay folder.
Outcome runCause(const Cause& c, const Scene& scene, const std::vector<std::string>& argv,
                 const std::string& state) {
  if (!c.interrupted) return testutil::runProgram(argv);
  testutil::Running running(argv, scene.dir.path("out"), scene.dir.path("err"));
  if (!appears(state + "/fixture-relay/event-2.json")) return {};
  ::kill(running.pid(), SIGINT);
  return running.wait();
}

// run is local-test watched: for each cause of a job's end, it says what
// ended the job and why, exits with the status of its kind, and leaves the
// very files that local-test leaves.
TEST(CheckTest, RunEndsAsLocalTestDoesAndSaysWhy) {
  const auto nothing = [](Scene&, const std::string&) {};
  const auto agent = [](const std::string& script) {
    return [script](Scene& s) { s.agent = "#!/bin/sh\n" + script; };
  };
  int held = -1;
  const std::vector<Cause> causes = {
      {"finished", [](Scene&) {}, nothing, 0,
       "Ended: FINISHED: the agent exited 0 after the RESULT on line 2.", 0},
      {"the lock busy", [](Scene&) {},
       [&held](Scene&, const std::string& state) {
         if (held >= 0) ::close(held);
         held = holdLockOf(state);
       },
       75,
       "Ended: busy: the state directory's lock is held by process " + std::to_string(::getpid()) +
           " (",
       1},
      {"an ended lease",
       [](Scene& s) { replace(s.job, testutil::utcIn(3600).substr(0, 4), "2020"); }, nothing, 2,
       "Ended: the agent was not started: the job's leaseExpiresAt ended ", 1},
      {"a lease that ends while the agent runs",
       agent("echo '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\nsleep 30\n"),
       [](Scene& s, const std::string&) {
         // Written afresh for each run: the lease ends two seconds after its start.
         std::string job = s.job;
         const std::string member = "\"leaseExpiresAt\": \"";
         const std::size_t at = job.find(member) + member.size();
         job.replace(at, job.find('"', at) - at, testutil::utcIn(2));
         testutil::writeFile(s.jobPath, job);
       },
       1, "Ended: FAILED: the job's leaseExpiresAt ended ", 1},
      {"STOP before the start", [](Scene&) {},
       [](Scene&, const std::string& state) {
         std::filesystem::create_directories(state + "/fixture-relay");
         testutil::writeFile(state + "/fixture-relay/STOP", "");
       },
       2, "Ended: the agent was not started: a STOP entry in ", 1},
      {"STOP while the agent runs",
       agent("read state <target\ntouch \"$state/fixture-relay/STOP\"\nsleep 30\n"),
       [](Scene& s, const std::string& state) {
         testutil::writeFile(s.dir.path("work/target"), state);
       },
       1, "/fixture-relay withdrew permission, while the agent ran", 1},
      {"a time-out",
       [](Scene& s) {
         replace(s.config, "20", "1");
         s.agent = "#!/bin/sh\nexec sleep 30\n";
       },
       nothing, 1, "Ended: FAILED: the time-out of 1 s struck", 1},
      {"a broken line", agent("echo '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\necho oops\n"),
       nothing, 1, "Ended: FAILED: line 2 breaks the output rule: not valid JSON at column 1", 1},
      {"exit 1", agent("echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\nexit 1\n"), nothing, 1,
       "Ended: FAILED: the agent ended with status 1; its RESULT on line 1 counts only", 1},
      {"SIGINT", agent("echo '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\nexec sleep 30\n"), nothing,
       128 + SIGINT,
       "Ended: stopped by you (SIGINT) while the agent ran, and its process group was killed; "
       "the job is INTERRUPTED.",
       128 + SIGINT, true},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.make(scene);
    scene.write();
    const std::string watched = scene.dir.path("watched"), local = scene.dir.path("local");
    c.before(scene, watched);
    const Outcome run = runCause(
        c, scene, {testutil::checkExe(), "run", scene.configPath, scene.jobPath, watched}, watched);
    c.before(scene, local);
    const Outcome plain = runCause(
        c, scene, {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, local},
        local);
    EXPECT_EQ(run.status, c.runStatus) << run.out << run.err;
    EXPECT_NE(lineStarting(run.out, "Ended: ").find(c.reason), std::string::npos)
        << "wanted: " << c.reason << "\ngot:\n"
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(plain.status, c.localStatus) << plain.out << plain.err;
    EXPECT_EQ(filesWithoutTimes(watched), filesWithoutTimes(local));
  }
  if (held >= 0) ::close(held);
}

// run and local-test keep one journal: a job that one finished is finished
// for the other, and its agent is not started again by either.
TEST(CheckTest, RunAndLocalTestShareOneJournal) {
  Scene scene;
  scene.agent = std::string(kGoodAgent) + "echo ran >>runs\n";
  scene.write();
  const std::vector<std::string> run = {testutil::checkExe(), "run", scene.configPath,
                                        scene.jobPath, scene.state};
  Outcome first = testutil::runProgram(run);
  EXPECT_EQ(first.status, kYes) << first.out;
  EXPECT_EQ(scene.localTest().status, 0);

  const std::string other = scene.dir.path("other");
  EXPECT_EQ(scene.localTestOn(other).status, 0);
  Outcome second =
      testutil::runProgram({testutil::checkExe(), "run", scene.configPath, scene.jobPath, other});
  EXPECT_EQ(second.status, kYes) << second.out;
  EXPECT_EQ(lineStarting(second.out, "Ended: "),
            "Ended: FINISHED: this job generation had finished already; its success is reported "
            "again from its record, and the agent is not started again.");
  EXPECT_EQ(testutil::readFile(scene.dir.path("work/runs")), "ran\nran\n");
}

// A small file system of its own, mounted for one test and unmounted after
// it; only root may mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : path(dir) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0) {
      mounted = true;
    } else {
      why = std::strerror(errno);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }

  bool mounted = false;
  std::string why;

 private:
  std::string path;
};

// A file system that fills up while the agent runs, and one full before the
// start: run names the operating system's "No space left on device" and the
// step it stopped, and leaves what local-test leaves. The agent fills its
// workspace, which is the state directory's file system.
TEST(CheckTest, RunNamesAFullFileSystem) {
  Scene scene;
  const std::string disk = scene.dir.path("disk");
  const SmallFileSystem small(disk);
  if (!small.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << small.why;
  replace(scene.config, scene.dir.path("work"), disk);
  const struct {
    const char* name;
    std::string agent;
    bool fullBefore;
    int runStatus;
    std::string reason;
  } cases[] = {
      {"filled while the agent runs",
       "#!/bin/sh\ncat /dev/zero >fill 2>/dev/null\n"
       "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n",
       false, 1,
       "Ended: RUNNING: saving the output of line 1 failed: No space left on device; then saving "
       "the record's phase FAILED failed: No space left on device; the record stays RUNNING"},
      {"full before the start", kGoodAgent, true, 2,
       "Ended: the agent was not started: saving the job's new record failed: No space left on "
       "device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene.agent = c.agent;
    scene.write();
    std::map<std::string, std::string> left[2];
    Outcome outcome[2];
    for (int i = 0; i < 2; ++i) {
      const std::string state = disk + (i == 0 ? "/watched" : "/local");
      if (c.fullBefore) {
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        testutil::runProgram({"/bin/sh", "-c", "cat /dev/zero >" + disk + "/fill 2>/dev/null"});
      }
      outcome[i] = i == 0 ? testutil::runProgram({testutil::checkExe(), "run", scene.configPath,
                                                  scene.jobPath, state})
                          : scene.localTestOn(state);
      std::filesystem::remove(disk + "/fill");
      left[i] = filesWithoutTimes(state);
      std::filesystem::remove_all(state);
    }
    EXPECT_EQ(outcome[0].status, c.runStatus) << outcome[0].out;
    EXPECT_NE(lineStarting(outcome[0].out, "Ended: ").find(c.reason), std::string::npos)
        << "wanted: " << c.reason << "\ngot:\n"
        << outcome[0].out;
    EXPECT_EQ(outcome[1].status, 1);
    EXPECT_EQ(left[0], left[1]);
  }
}

// Given the job's state directory, agent takes its lock for the run: it
// starts no agent while another process holds it, and while its agent runs,
// no local-test or run starts a second one in the same workspace.
TEST(CheckTest, AgentHoldsTheLockOfTheStateDirectoryItIsGiven) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\ntouch started\nwhile [ ! -e go ]; do sleep 0.01; done\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  const std::vector<std::string> agent = {testutil::checkExe(), "agent", scene.configPath,
                                          scene.jobPath, scene.state};
  {
    const int held = holdLockOf(scene.state);
    const Outcome refused = testutil::runProgram(agent);
    ::close(held);
    EXPECT_EQ(refused.status, kNo);
    EXPECT_NE(refused.out.find("Not run: the lock of " + scene.state + " is held by process " +
                               std::to_string(::getpid()) + " ("),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(scene.dir.path("work/started")));
  }

  testutil::Running running(agent, scene.dir.path("out"), scene.dir.path("err"));
  ASSERT_TRUE(appears(scene.dir.path("work/started")));
  const Outcome busy = testutil::runProgram(
      {testutil::checkExe(), "run", scene.configPath, scene.jobPath, scene.state});
  EXPECT_EQ(busy.status, 75) << busy.out;
  EXPECT_NE(lineStarting(busy.out, "Ended: busy: the state directory's lock is held by process " +
                                       std::to_string(running.pid()) + " ("),
            "")
      << busy.out;
  testutil::writeFile(scene.dir.path("work/go"), "");
  const Outcome got = running.wait();
  EXPECT_EQ(got.status, kYes) << got.out;
  EXPECT_NE(got.out.find("ok       holding the lock of " + scene.state + " while the agent runs"),
            std::string::npos)
      << got.out;
  // Nothing of the agent's scratch run is left in the state directory.
  EXPECT_EQ(testutil::entries(scene.state), std::vector<std::string>{"private-state"});
  EXPECT_EQ(testutil::entries(scene.state + "/private-state"),
            std::vector<std::string>{"connector.lock"});
}

}  // namespace
