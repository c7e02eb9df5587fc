// vantorin-check through its built executable, on real files: for each
// mistake an agent's developer makes, what "files", "agent" and "state" say,
// beside what local-test itself does with the same files.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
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
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "check/explain.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/violation.hpp"
#include "scene.hpp"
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

// The local test of every case here: the good agent, and the lock of the
// state directory taken as another connector would, or a job run before.
struct Scene : testutil::Scene {
  Scene() { agent = kGoodAgent; }
  ~Scene() {
    if (heldLock >= 0) ::close(heldLock);
  }

  // Takes the state directory's lock as another connector would.
  void holdLock() {
    ::mkdir(state.c_str(), 0700);
    ::mkdir(journal().c_str(), 0700);
    heldLock = ::open((journal() + "/connector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(heldLock, 0);
    ASSERT_EQ(::flock(heldLock, LOCK_EX | LOCK_NB), 0);
  }

  // local-test on the state directory with another job file first.
  void runBefore(const std::string& otherJob) const {
    testutil::writeFile(dir.path("before.json"), otherJob);
    testutil::runProgram(
        {testutil::connectorExe(), "local-test", configPath, dir.path("before.json"), state});
  }

  int heldLock = -1;  // the state directory's lock, when a case holds it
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

// This user's and group's names, as the account files give them, for the
// checker's words about a directory of one's own.
std::string ownName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::getuid());
}
std::string ownGroupName() {
  const group* entry = ::getgrgid(::getgid());
  return entry != nullptr ? entry->gr_name : std::to_string(::getgid());
}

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

// `ascii` in UTF-16, little-endian or big-endian, with or without its byte order mark.
std::string utf16(const std::string& ascii, bool little, bool mark) {
  std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (const char c : ascii) {
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

const char kNothing[] = "nothing was created";
const char kStopsAtState[] = "local-test stops at the state directory and creates nothing";
const char kOnlyLock[] = "only the lock";
const char kAgentFailed[] = "run the next job with vantorin-check run, which says why it ends";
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
      {"configuration saved in UTF-16 with its byte order mark",
       [](Scene& s) { s.config = utf16(s.config, true, true); },
       {kNo,
        "configuration file: it is saved in UTF-16 (little-endian, its byte order mark FF FE), "
        "which JSON text must not be: save it as UTF-8"},
       {kNo, "Not run"},
       kNothing},
      {"job saved in UTF-16 without a byte order mark",
       [](Scene& s) { s.job = utf16(s.job, false, false); },
       {kNo, "job file: it is saved in UTF-16 (big-endian: a byte 0 before every character)"},
       {},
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
       [](Scene& s) { s.runBefore(testutil::jobText("job-0", 1)); }},
      {"a second generation in the same state directory",
       [](Scene& s) { s.job = testutil::jobText("job-1", 2); },
       {kNo, "of job \"job-1\" generation 1: this job's events would collide"},
       {kYes, ""},
       "INTERRUPTED with nothing delivered",
       false,
       [](Scene& s) { s.runBefore(testutil::jobText("job-1", 1)); }},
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
      {"state directory that others may write into",
       [](Scene& s) {
         ::mkdir(s.state.c_str(), 0700);
         ::chmod(s.state.c_str(), 0757);
       },
       {kNo, "/state\" (owner " + ownName() + ", group " + ownGroupName() +
                 ", mode 0757): every user may write into it: they "
                 "could rename what the connector keeps there, so that a finished job runs again; "
                 "the connector refuses it; chmod go-w "},
       {},
       kStopsAtState},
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

TEST(CheckTest, StateDirectoryOfAnotherUser) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  runMistake({"state directory of another user",
              [](Scene& s) {
                ::mkdir(s.state.c_str(), 0700);
                ASSERT_EQ(::chown(s.state.c_str(), 65534, 65534), 0);
              },
              {kNo,
               "/state\" (owner nobody, group nogroup, mode 0700) belongs to user nobody, not to "
               "you (root): the connector refuses it; use a directory of your own, under your "
               "home or made by mktemp -d"},
              {},
              kStopsAtState});
}

// A lock file or record that the user can no longer open as the connector
// must (left by an older build under a strict creation mask, or set so by
// hand) stops every local-test: the checker names it with its mode and the
// chmod that mends it, and never calls the lock free.
TEST(CheckTest, AFileTheUserCannotOpenIsNamedWithTheChmodThatMendsIt) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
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
      // The walk that refuses it names the part at fault and the rule it breaks.
      {"a state directory every user may write into",
       [](const std::string& state) {
         ::mkdir(state.c_str(), 0700);
         ::chmod(state.c_str(), 0777);
       },
       "mode 0777): every user may write into it: they could rename what the connector keeps "
       "there, so that a finished job runs again; the connector refuses it; chmod go-w ",
       "Meaning: local-test stops at the state directory and creates nothing."},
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
                         "agent's whole tree was ended."),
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
       "Ended: stopped by you (SIGINT) while the agent ran, and its whole tree was ended; "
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
  EXPECT_EQ(scene.localTest(other).status, 0);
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
       "device; the file system that holds the state directory has 0 bytes"},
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
                          : scene.localTest(state);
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
  // agent is a connector on STATE: the process to end is its own.
  EXPECT_NE(lineStarting(busy.out,
                         "Ended: busy: the state directory's lock is held by the connector, "
                         "process " +
                             std::to_string(running.pid()) + ": "),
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

// The user every test runs the checker as where permission bits must stop
// it: this user, or, for root, whom they stop nothing, an unused one.
constexpr uid_t kOtherUser = 65534;

bool isRoot() { return ::geteuid() == 0; }

// `argv` as a user whom permission bits stop: as it is for an ordinary user,
// through setpriv as kOtherUser for root.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  if (!isRoot()) return argv;
  const std::string id = std::to_string(kOtherUser);
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

// Gives every file under `dir`, and `dir`, to the user that unprivileged()
// runs as.
void giveToUnprivileged(const std::string& dir) {
  if (!isRoot()) return;
  ASSERT_EQ(::lchown(dir.c_str(), kOtherUser, kOtherUser), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
  }
}

// A private-state, or a STATE, that its own user may not enter is named as
// the operating system names it, with status 1, in "state" and in "files":
// the checker cannot see what local-test would find there.
TEST(CheckTest, WhatCannotBeReadIsNamedWithTheSystemsReason) {
  if (isRoot() && !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "root needs setpriv to run the checker as a user whom permissions stop";
  }
  const struct {
    const char* name;
    const char* path;  // made unreadable
    mode_t mode;
    const char* said;
  } cases[] = {
      {"private-state without any permission", "/private-state", 0000,
       "private-state\" cannot be read: Permission denied (its mode is 0000; local-test sets "
       "it to 0700 and goes on"},
      {"STATE that may be listed, not entered", "", 0600,
       "state\" cannot be read: Permission denied (its mode is 0600: you may list it but not "
       "enter it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.write();
    scene.runBefore(scene.job);
    giveToUnprivileged(scene.dir.path());
    ASSERT_EQ(::chmod((scene.state + c.path).c_str(), c.mode), 0);
    const Outcome state =
        testutil::runProgram(unprivileged({testutil::checkExe(), "state", scene.state}));
    EXPECT_EQ(state.status, kNo) << state.out;
    EXPECT_NE(state.out.find(c.said), std::string::npos) << state.out;
    EXPECT_EQ(state.out.find("does not exist"), std::string::npos) << state.out;
    const Outcome files = testutil::runProgram(unprivileged(
        {testutil::checkExe(), "files", scene.configPath, scene.jobPath, scene.state}));
    expectSays("files", files, {kNo, std::string("PROBLEM  \"") + scene.state});
    EXPECT_NE(files.out.find(c.said), std::string::npos) << files.out;
    ASSERT_EQ(::chmod((scene.state + c.path).c_str(), 0700), 0);
  }
}

// A finished job whose lease has since ended: local-test validates the claim
// before it looks at the record, and so fails; "files" and "state" say so,
// and that the job did finish.
TEST(CheckTest, AFinishedJobWhoseLeaseEndedGetsTheVerdictOfLocalTest) {
  Scene scene;
  scene.write();
  ASSERT_EQ(scene.localTest().status, 0);
  // The lease ends, for the job file and in the record that stored it.
  const std::string ended = testutil::utcIn(-120);
  replace(scene.job, testutil::utcIn(3600).substr(0, 13), ended.substr(0, 13));
  scene.write();
  connector::Assignment job;
  ASSERT_FALSE(connector::DecodeStrict(scene.job, job));
  const std::string record = scene.state + "/private-state/" + connector::RecordFileName(job);
  connector::Record stored;
  ASSERT_FALSE(connector::DecodeStrict(testutil::readFile(record), stored));
  stored.Assignment.LeaseExpiresAt = job.LeaseExpiresAt;
  testutil::writeFile(record, connector::ToJSON(stored).value());

  const Outcome local = scene.localTest();
  EXPECT_EQ(local.status, 1);
  const Outcome files = scene.files();
  expectSays("files", files,
             {kNo,
              "Verdict: local-test would fail: it refuses the job (see above) before it "
              "looks at the job generation's record, and leaves it as it is; the job did "
              "finish"});
  EXPECT_NE(files.out.find("PROBLEM  job: leaseExpiresAt ended"), std::string::npos) << files.out;
  const Outcome state = scene.stateReport();
  EXPECT_EQ(state.status, kYes);
  EXPECT_EQ(lineStarting(state.out, "Meaning: ")
                .find("Meaning: the job finished, but its lease "
                      "ended "),
            0u)
      << state.out;
  EXPECT_NE(state.out.find("local-test with the job file that made it now fails at the lease"),
            std::string::npos)
      << state.out;
}

// An agent left running by a connector killed with SIGKILL holds the lock:
// "files" and "state" name it, its group and how to end it. Once it has
// ended, "state" and "state --follow" say that the connector was cut off.
TEST(CheckTest, NamesTheOrphanedAgentThatHoldsTheLock) {
  Scene scene;
  scene.agent =
      "#!/bin/sh\necho $$ >agent.pid\necho '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\n"
      "exec sleep 600\n";
  scene.write();
  const testutil::OrphanReaper reaper;
  testutil::Running local(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state},
      scene.dir.path("local-out"), scene.dir.path("local-err"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(scene.state + "/fixture-relay/event-2.json")) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(local.pid(), SIGKILL), 0);
  local.wait();
  const pid_t agent = std::stoi(testutil::readFile(scene.dir.path("work/agent.pid")));
  const std::string named = "process " + std::to_string(agent) + " (group " +
                            std::to_string(::getpgid(agent)) + "): \"sleep 600\"";
  const std::string ending = "kill -- -" + std::to_string(::getpgid(agent));

  const Outcome files = scene.files();
  expectSays("files", files, {kNo, "the state directory's lock is held by " + named});
  EXPECT_NE(files.out.find(ending), std::string::npos) << files.out;
  const Outcome state = scene.stateReport();
  EXPECT_NE(state.out.find("connector.lock: held by " + named), std::string::npos) << state.out;
  EXPECT_NE(lineStarting(state.out, "Meaning: ")
                .find("the connector was cut off while the agent ran, and what it started still "
                      "runs and holds the lock: " +
                      named),
            std::string::npos)
      << state.out;
  EXPECT_NE(state.out.find(ending), std::string::npos) << state.out;

  ASSERT_EQ(::kill(-::getpgid(agent), SIGKILL), 0);
  ASSERT_TRUE(testutil::OrphanReaper::groupEnds(agent));
  const Outcome after = scene.stateReport();
  EXPECT_NE(lineStarting(after.out, "Meaning: ")
                .find("the connector was cut off while the agent ran; the next local-test "
                      "records it INTERRUPTED"),
            std::string::npos)
      << after.out;
  const Outcome follow =
      testutil::runProgram({testutil::checkExe(), "state", "--follow", scene.state});
  EXPECT_EQ(follow.status, kNo);
  EXPECT_NE(follow.out.find("no process holds the lock: the connector was cut off; the next "
                            "local-test closes it."),
            std::string::npos)
      << follow.out;
}

// Fills the file at `path` until the file system that holds it is full.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// A full file system is named, before a run ("files": the first save fails)
// and after one that it cut off ("state": a record left RUNNING with the lock
// free), and local-test fails on it as said.
TEST(CheckTest, NamesAFullFileSystem) {
  if (!isRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Scene scene;
  const SmallFileSystem fs(scene.dir.path("fs"));
  if (!fs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << fs.why;
  scene.state = scene.dir.path("fs/state");
  ASSERT_EQ(::mkdir(scene.dir.path("fs/work").c_str(), 0700), 0);
  replace(scene.config, scene.dir.path("work"), scene.dir.path("fs/work"));
  // The agent fills the file system between two outputs.
  scene.agent =
      "#!/bin/sh\necho '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\nsleep 0.2\n"
      "head -c 1000000 /dev/zero >fill 2>/dev/null\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"b\"}'\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();

  // Full before the start.
  fill(scene.dir.path("fs/filler"));
  const Outcome before = scene.files();
  expectSays("files", before, {kNo, "it would fail with \"No space left on device\""});
  EXPECT_NE(before.out.find("Verdict: local-test would fail: the file system that holds the "
                            "state directory has no room"),
            std::string::npos)
      << before.out;
  EXPECT_EQ(scene.localTest().status, 1);
  EXPECT_NE(lineStarting(scene.stateReport().out, "Meaning: ")
                .find("only the lock, and the file system that holds the state directory has 0 "
                      "bytes"),
            std::string::npos);

  // Full during the run: the record stays RUNNING, the lock is free.
  std::filesystem::remove_all(scene.dir.path("fs/state"));
  std::filesystem::remove(scene.dir.path("fs/filler"));
  EXPECT_EQ(scene.localTest().status, 1);
  const Outcome state = scene.stateReport();
  EXPECT_NE(state.out.find("phase RUNNING"), std::string::npos) << state.out;
  EXPECT_NE(lineStarting(state.out, "Meaning: ")
                .find("the connector was cut off while the agent ran; the file system that "
                      "holds the state directory has 0 bytes"),
            std::string::npos)
      << state.out;
  EXPECT_NE(state.out.find("Most likely a save failed for want of room"), std::string::npos)
      << state.out;
  expectSays("files", scene.files(), {kNo, "it would fail with \"No space left on device\""});
}

// Run by root on a state directory that another user prepared, the checker
// follows none of the links the connector refuses and reads nothing the
// connector would not: neither a root-only directory linked in as
// private-state nor a root-only JSON file linked in as an event file.
TEST(CheckTest, ReadsNothingThatTheConnectorWouldNotRead) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  Scene scene;
  scene.write();
  const std::string secret = scene.dir.path("root-only");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  testutil::writeFile(secret + "/secret-name.json", "{\"phase\":\"secret-value\"}");
  testutil::writeFile(scene.dir.path("secret.json"), "{\"eventId\":\"secret-value\"}");
  const auto prepare = [&](uid_t stateOwner) {
    std::filesystem::remove_all(scene.state);
    ASSERT_EQ(::mkdir(scene.state.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (scene.state + "/private-state").c_str()), 0);
    ASSERT_EQ(::mkdir((scene.state + "/fixture-relay").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(scene.dir.path("secret.json").c_str(),
                        (scene.state + "/fixture-relay/event-1.json").c_str()),
              0);
    ASSERT_EQ(::lchown((scene.state + "/fixture-relay").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::lchown(scene.state.c_str(), stateOwner, stateOwner), 0);
  };
  const struct {
    const char* name;
    uid_t owner;
    const char* said;
  } cases[] = {
      // Words that other reports share; the owner may be named by number or name.
      {"another user's state directory", kOtherUser, "the connector refuses it"},
      {"root's own, with another user's relay folder", 0, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.owner);
    for (const Outcome& got : {scene.stateReport(), scene.files()}) {
      EXPECT_NE(got.out.find(c.said), std::string::npos) << got.out;
      EXPECT_EQ(got.out.find("secret"), std::string::npos) << got.out;
    }
  }
}

// "state --follow" trusts nothing of a record before the connector's own
// checks: a delivered count above the events ends it with the rule named,
// not by reading past them. A relative STATE is refused, as local-test
// refuses it.
TEST(CheckTest, FollowingJudgesEveryRecordFirst) {
  Scene scene;
  scene.write();
  ASSERT_EQ(scene.localTest().status, 0);
  connector::Assignment job;
  ASSERT_FALSE(connector::DecodeStrict(scene.job, job));
  const std::string record = scene.state + "/private-state/" + connector::RecordFileName(job);
  connector::Record stored;
  ASSERT_FALSE(connector::DecodeStrict(testutil::readFile(record), stored));
  stored.DeliveredCount = 9;
  testutil::writeFile(record, connector::ToJSON(stored).value());
  const Outcome got =
      testutil::runProgram({testutil::checkExe(), "state", "--follow", scene.state});
  EXPECT_EQ(got.status, kNo);
  EXPECT_NE(got.out.find("Final: local-test refuses this record: \"deliveredCount\" is 9; it must "
                         "be 0 to 3; nothing more comes of it."),
            std::string::npos)
      << got.out;

  const Outcome relative =
      testutil::runProgram({testutil::checkExe(), "state", "--follow", "relative/state"});
  EXPECT_EQ(relative.status, kNo);
  EXPECT_NE(relative.out.find("local-test needs absolute paths: STATE \"relative/state\" is "
                              "relative"),
            std::string::npos)
      << relative.out;
}

}  // namespace
