// What vantorin-check shows an operator, through its built executables on
// real files: no text from outside acts on the terminal or passes for a line
// of the report; a live job under run or agent is named as the connector's;
// run's last line names a refusal in the words of files; and files foresees
// what local-test meets on the file systems it runs on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "check/explain.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/violation.hpp"
#include "scene.hpp"
#include "system/error.hpp"
#include "system/utf8.hpp"
#include "testutil.hpp"

namespace {

using testutil::Outcome;
using testutil::Scene;

constexpr int kYes = 0;
constexpr int kNo = 1;

const char kGoodAgent[] = "#!/bin/sh\nread line\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";

// The first place in `out` where a terminal would act on a byte or be
// misled by it, described; empty when there is none. A line feed is the
// report's own.
std::string rawControl(const std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t n = connector::utf8::sequenceLength(bytes + i, out.size() - i);
    if (n == 0) return "a byte that is not UTF-8 at " + std::to_string(i);
    const unsigned char c = bytes[i];
    if (n == 1 && ((c < 0x20 && c != '\n') || c == 0x7f)) {
      return "control " + std::to_string(c) + " at " + std::to_string(i);
    }
    if (n == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F) return "a C1 control at " + std::to_string(i);
    const std::string_view seq(out.data() + i, n);
    for (const std::string_view bidi :
         {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB",
          "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
          "\xE2\x81\xA8", "\xE2\x81\xA9"}) {
      if (seq == bidi) return "a bidirectional control at " + std::to_string(i);
    }
    i += n;
  }
  return "";
}

// The last line of `out`, without its line feed.
std::string lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t lf = text.rfind('\n');
  return lf == std::string::npos ? text : text.substr(lf + 1);
}

// The text of the first "PROBLEM" line of files' report, or empty.
std::string firstProblem(const std::string& out) {
  const std::string mark = "PROBLEM  ";
  const std::size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  return out.substr(from, out.find('\n', from) - from);
}

// Waits until the file at `path` holds `text`; false after a minute.
bool shows(const std::string& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testutil::readFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(CheckWordsTest, EscapesWhatATerminalWouldActOn) {
  const struct {
    const char* name;
    std::string text;
    std::string quoted;  // inQuotes(); escaped() is the same without the marks, `"` left alone
  } cases[] = {
      {"screen clear and title", "a\x1b[2J\x1b]0;t\x07z", "a\\x1b[2J\\x1b]0;t\\x07z"},
      {"carriage return, backspace, DEL", "x\ry\bz\x7f", "x\\ry\\x08z\\x7f"},
      {"tab and line feed", "a\tb\nc", "a\\tb\\nc"},
      {"C1 controls", "\xC2\x80 \xC2\x9B 2J \xC2\x9F", "\\u0080 \\u009b 2J \\u009f"},
      {"bidirectional controls",
       "\xD8\x9C \xE2\x80\x8E \xE2\x80\x8F \xE2\x80\xAA \xE2\x80\xAE \xE2\x81\xA6 \xE2\x81\xA9",
       "\\u061c \\u200e \\u200f \\u202a \\u202e \\u2066 \\u2069"},
      {"byte order mark", "\xEF\xBB\xBF{}", "\\ufeff{}"},
      {"not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate",
       "\xFF \xE2\x80 \xC0\xAF \xED\xA0\x80", "\\xff \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"a backslash, so that no escape can be forged", "\\x1b", "\\\\x1b"},
      {"ordinary text beyond ASCII stays as it is",
       "caf\xC3\xA9 \xC2\xA0 \xE2\x9C\x93 \xF0\x9F\x99\x82",
       "caf\xC3\xA9 \xC2\xA0 \xE2\x9C\x93 \xF0\x9F\x99\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check::inQuotes(c.text, 200), "\"" + c.quoted + "\"");
    EXPECT_EQ(check::escaped(c.text), c.quoted);
    EXPECT_EQ(rawControl(check::inQuotes(c.text, 200)), "");
  }
  EXPECT_EQ(check::inQuotes("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(check::escaped("say \"hi\""), "say \"hi\"");
  // The limit counts characters, so a cut never splits one, valid or not.
  EXPECT_EQ(check::inQuotes("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\"\xC3\xA9\xC3\xA9...\"");
  EXPECT_EQ(check::inQuotes("\xFF\xFF\xFF", 2), "\"\\xff\\xff...\"");
  // A value in its JSON form keeps the JSON's own escapes, and loses the rest.
  const std::string described = check::describe({.failure = connector::ErrInvalid,
                                                 .rule = connector::Rule::OtherAssignment,
                                                 .member = "taskTitle",
                                                 .found = "\"a\\\\b \\u001b \xC2\x9B\"",
                                                 .wanted = "\"\xE2\x80\xAE\""});
  EXPECT_EQ(described.substr(0, described.find(" in the job")),
            "\"taskTitle\" is \"a\\\\b \\u001b \\u009b\" in the record and \"\\u202e\"");
}

// Hostile bytes in every text from outside: the agent's standard error and
// output, a record's texts, kind and phase, the names of files in the state
// directory, and the state directory's own path. No command writes a raw
// control byte, and no line of the agent passes for a line of the report.
TEST(CheckWordsTest, NoTextFromOutsideReachesTheTerminalRaw) {
  const std::string hostile =
      "\x1b[2J\x1b]0;owned\x07\r\b\xC2\x9B"
      "31m\xE2\x80\xAE\xFF";
  Scene scene;
  scene.state = scene.dir.path("state" + hostile);
  scene.agent =
      "#!/bin/sh\nread line\n"
      "printf '\\033[2J\\rOutcome: local-test would record FINISHED (forged)\\n' >&2\n"
      "printf 'Ended: FINISHED: forged\\r\\033]0;title\\007 \\302\\233 \\342\\200\\256 "
      "\\377\\n' >&2\n"
      "printf '{\"kind\":\"PROGRESS\",\"text\":\"\\\\u001b[2J \\302\\233 \\342\\200\\256\"}\\n'\n"
      "printf '{\"kind\":\"PROGRESS\",\"text\":\"\\377\"}\\n'\n";
  scene.write();
  const std::vector<std::string> run = {testutil::checkExe(), "run", scene.configPath,
                                        scene.jobPath, scene.state};
  const std::vector<std::string> agent = {testutil::checkExe(), "agent", scene.configPath,
                                          scene.jobPath};
  for (const auto& argv : {run, agent}) {
    const Outcome got = testutil::runProgram(argv);
    SCOPED_TRACE(argv[1]);
    EXPECT_EQ(rawControl(got.out), "") << got.out;
    EXPECT_NE(got.out.find("stderr: \\x1b[2J\\rOutcome: local-test would record FINISHED"),
              std::string::npos)
        << got.out;
    // Each line of the agent keeps its label: none begins as a report's line.
    std::size_t at = 0;
    while ((at = got.out.find("forged", at)) != std::string::npos) {
      const std::size_t start = got.out.rfind('\n', at) + 1;
      EXPECT_NE(got.out.substr(start, at - start).find("stderr: "), std::string::npos)
          << got.out.substr(start, at - start);
      ++at;
    }
  }

  // A record whose phase, kind and texts another hand wrote, and files of
  // names no connector gives.
  connector::Assignment job;
  ASSERT_FALSE(connector::DecodeStrict(scene.job, job));
  const std::string recordPath = scene.journal() + "/" + connector::RecordFileName(job);
  connector::Record record;
  ASSERT_FALSE(connector::DecodeStrict(testutil::readFile(recordPath), record));
  record.Phase = "\x1b[2J\xC2\x9B\xE2\x80\xAE";
  record.Events.back().Kind = "\x1b[31mRESULT\xC2\x9B";
  record.Events.back().Text = "\x1b]0;t\x07\xE2\x81\xA6";
  testutil::writeFile(recordPath, connector::ToJSON(record).value());
  testutil::writeFile(scene.journal() + "/" + hostile, "");
  testutil::writeFile(scene.journal() + "/.pending-" + hostile, "");
  testutil::writeFile(scene.relay() + "/" + hostile, "");

  const Outcome outcomes[] = {
      scene.stateReport(),
      testutil::runProgram({testutil::checkExe(), "state", "--follow", scene.state}),
      scene.files(),
  };
  for (const Outcome& got : outcomes) {
    EXPECT_EQ(rawControl(got.out), "") << got.out;
    EXPECT_NE(got.out.find("\\x1b[2J"), std::string::npos) << got.out;
  }
  EXPECT_NE(outcomes[0].out.find("\\x1b[31mRESULT\\u009b"), std::string::npos) << outcomes[0].out;
  EXPECT_NE(outcomes[0].out.find("\\x1b[2J\\x1b]0;owned\\x07\\r\\x08\\u009b31m\\u202e\\xff: not "
                                 "the connector's"),
            std::string::npos)
      << outcomes[0].out;
}

// A record file whose phase and kind break the rules, written whole by hand:
// the rules are named with the values shown escaped.
TEST(CheckWordsTest, ValuesInTheRulesBrokenAreShownEscaped) {
  Scene scene;
  scene.agent = kGoodAgent;
  scene.write();
  ASSERT_EQ(scene.localTest().status, 0);
  connector::Assignment job;
  ASSERT_FALSE(connector::DecodeStrict(scene.job, job));
  const std::string recordPath = scene.journal() + "/" + connector::RecordFileName(job);
  std::string text = testutil::readFile(recordPath);
  // A member that no record has, named in the refusal.
  text.insert(1, "\"\\u001b[2J\\u009b\":1,");
  testutil::writeFile(recordPath, text);
  // Following waits for a record that does not read to be mended: stopped
  // once it has said why it does not.
  testutil::Running following({testutil::checkExe(), "state", "--follow", scene.state},
                              scene.dir.path("out"), scene.dir.path("err"));
  ASSERT_TRUE(shows(scene.dir.path("out"), "unknown member"));
  ASSERT_EQ(::kill(following.pid(), SIGINT), 0);
  for (const Outcome& got : {scene.stateReport(), following.wait(), scene.files()}) {
    EXPECT_EQ(rawControl(got.out), "") << got.out;
    EXPECT_NE(got.out.find("unknown member \"\\x1b[2J\\u009b\""), std::string::npos) << got.out;
  }
}

// While run, or agent given the state directory, works on a job, running or
// paused with SIGSTOP, state names it as the connector, says the job is
// running, and advises no kill; files names the connector's own process to
// end, never the group of whatever started it (here, this test's).
TEST(CheckWordsTest, ALiveRunIsTheConnector) {
  for (const char* command : {"run", "agent"}) {
    SCOPED_TRACE(command);
    Scene scene;
    scene.agent =
        "#!/bin/sh\nread line\necho '{\"kind\":\"PROGRESS\",\"text\":\"a\"}'\n"
        "while [ ! -e go ]; do sleep 0.01; done\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
    scene.write();
    // agent takes the lock of a state directory that has a lock file.
    if (std::string(command) == "agent") {
      std::filesystem::create_directories(scene.journal());
      ::chmod(scene.state.c_str(), 0700);
      ::chmod(scene.journal().c_str(), 0700);
      testutil::writeFile(scene.journal() + "/connector.lock", "");
    }
    testutil::Running running(
        {testutil::checkExe(), command, scene.configPath, scene.jobPath, scene.state},
        scene.dir.path("out"), scene.dir.path("err"));
    // Under way: the agent's PROGRESS is shown.
    ASSERT_TRUE(shows(scene.dir.path("out"), "accepted PROGRESS"));
    const std::string connector = "the connector, process " + std::to_string(running.pid()) + ": ";
    for (const bool paused : {false, true}) {
      SCOPED_TRACE(paused ? "paused" : "running");
      if (paused) {
        ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
      }
      const Outcome state = scene.stateReport();
      EXPECT_NE(state.out.find("connector.lock: held by " + connector), std::string::npos)
          << state.out;
      EXPECT_EQ(state.out.find("cut off"), std::string::npos) << state.out;
      EXPECT_EQ(state.out.find("kill --"), std::string::npos) << state.out;
      EXPECT_EQ(state.out.find("to end"), std::string::npos) << state.out;
      EXPECT_EQ(paused, state.out.find(", stopped (Ctrl-Z or SIGSTOP)") != std::string::npos)
          << state.out;
      // agent keeps its records in a scratch directory: STATE holds none.
      const std::string meaning = std::string(command) == "run"
                                      ? "Meaning: the job is running now: its lock is held by "
                                      : "Meaning: no record, and the lock is held by ";
      EXPECT_NE(state.out.find(meaning + connector), std::string::npos) << state.out;
      const Outcome files = scene.files();
      EXPECT_EQ(files.status, kNo);
      EXPECT_NE(files.out.find("or end it (kill " + std::to_string(running.pid()) + ")"),
                std::string::npos)
          << files.out;
      EXPECT_EQ(files.out.find("kill -- -" + std::to_string(::getpgrp())), std::string::npos)
          << files.out;
    }
    ASSERT_EQ(::kill(running.pid(), SIGCONT), 0);
    testutil::writeFile(scene.dir.path("work/go"), "");
    EXPECT_EQ(running.wait().status, kYes);
  }
}

// For each refusal that files names, run's last line names it in the same
// words, and local-test fails on it too.
TEST(CheckWordsTest, RunsLastLineNamesTheRefusalAsFilesDoes) {
  int held = -1;
  const struct {
    const char* name;
    std::function<void(Scene&)> make;
    int runStatus;
    const char* within;  // a part of files' words
  } cases[] = {
      {"a state directory that every user may write into",
       [](Scene& s) {
         ASSERT_EQ(::mkdir(s.state.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(s.state.c_str(), 0777), 0);
       },
       2, "(owner "},
      {"a journal folder that is a symbolic link",
       [](Scene& s) {
         ASSERT_EQ(::mkdir(s.state.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(s.dir.path("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(s.dir.path("elsewhere").c_str(), s.journal().c_str()), 0);
       },
       2, "private-state\" is a symbolic link"},
      {"a lock file that is a directory",
       [](Scene& s) { std::filesystem::create_directories(s.journal() + "/connector.lock"); }, 2,
       "connector.lock\" is not a regular file (a directory)"},
      {"the lock held",
       [&held](Scene& s) {
         std::filesystem::create_directories(s.journal());
         held =
             ::open((s.journal() + "/connector.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       75, "the state directory's lock is held by process"},
      {"a relay folder with another job's events",
       [](Scene& s) {
         s.write();
         ASSERT_EQ(s.localTest(s.dir.path("other")).status, 0);
         std::filesystem::create_directories(s.relay());
         std::filesystem::copy_file(s.dir.path("other/fixture-relay/event-1.json"),
                                    s.relay() + "/event-1.json");
         std::string job = s.job;
         job.replace(job.find("job-1"), 5, "job-2");
         testutil::writeFile(s.jobPath, job);
       },
       2, "fixture-relay already holds event-1.json of job \"job-1\" generation 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.agent = kGoodAgent;
    scene.write();
    c.make(scene);
    const Outcome files = scene.files();
    const std::string words = firstProblem(files.out);
    EXPECT_EQ(files.status, kNo) << files.out;
    EXPECT_NE(words.find(c.within), std::string::npos) << files.out;
    const Outcome run = testutil::runProgram(
        {testutil::checkExe(), "run", scene.configPath, scene.jobPath, scene.state});
    EXPECT_EQ(run.status, c.runStatus) << run.out;
    const std::string last = lastLine(run.out);
    EXPECT_TRUE(last.starts_with(c.runStatus == 75 ? "Ended: busy: "
                                                   : "Ended: the agent was not started: "))
        << last;
    EXPECT_NE(last.find(words), std::string::npos) << "files: " << words << "\nrun: " << last;
    EXPECT_EQ(scene.localTest().status, 1);
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// A tmpfs of its own, mounted with `flags` (MS_NOEXEC) and `options` for one
// test and unmounted after it; only root may mount one.
class Mounted {
 public:
  Mounted(const std::string& dir, unsigned long flags, const std::string& options) : path(dir) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted = true;
    } else {
      why = std::strerror(errno);
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Makes it read-only.
  bool readOnly() const {
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  bool mounted = false;
  std::string why;

 private:
  std::string path;
};

// files on the file systems that local-test meets: it says "would start"
// only where local-test starts the agent, and names the mount that stops it.
TEST(CheckWordsTest, FilesForeseesTheFileSystem) {
  const struct {
    const char* name;
    unsigned long flags;
    const char* options;
    bool readOnly;    // remounted read-only once local-test has finished the job there
    bool agentThere;  // the agent is copied onto it
    bool stateThere;  // the state directory lies on it
    int filesStatus;
    std::string said;  // within files' report
    int localStatus;
  } cases[] = {
      {"a finished STATE on a read-only mount", 0, "size=256k,mode=0700", true, false, true, kNo,
       "is on a file system mounted read-only (mounted on ", 1},
      {"a missing STATE on a read-only mount", 0, "size=256k,mode=0700", true, false, false, kNo,
       "does not exist, and local-test cannot create \"", 1},
      {"an agent on a noexec mount", MS_NOEXEC, "size=256k,mode=0700", false, true, false, kNo,
       "lies on a file system mounted noexec (on ", 1},
      // Its directories take no pages: the job's files fit.
      {"a STATE on a tmpfs of 20 KiB", 0, "size=20k,mode=0700", false, false, true, kYes,
       "Verdict: local-test would start the agent.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string disk = scene.dir.path("disk");
    const Mounted fs(disk, c.flags, c.options);
    if (!fs.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << fs.why;
    scene.agent = kGoodAgent;
    if (c.agentThere) {
      scene.agentPath = disk + "/agent";
      scene.config = testutil::configText(scene.agentPath, scene.work);
    }
    scene.state = disk + (c.stateThere ? "/state" : "/new/state");
    scene.write();
    if (c.readOnly) {
      if (c.stateThere) {
        ASSERT_EQ(scene.localTest().status, 0);
      }
      ASSERT_TRUE(fs.readOnly()) << std::strerror(errno);
    }
    const Outcome files = scene.files();
    EXPECT_EQ(files.status, c.filesStatus) << files.out;
    EXPECT_NE(files.out.find(c.said), std::string::npos) << files.out;
    if (c.agentThere) {
      EXPECT_EQ(files.out.find("chmod +x"), std::string::npos) << files.out;
    }
    if (c.readOnly || c.agentThere) {
      EXPECT_NE(files.out.find(disk + ")"), std::string::npos) << files.out;
    }
    EXPECT_EQ(scene.localTest().status, c.localStatus);
  }
}

// A missing STATE whose parent the user may not write into: local-test
// cannot create it, and files says so. Root, whom permission bits do not
// stop, runs both as another user.
TEST(CheckWordsTest, FilesForeseesAStateThatCannotBeCreated) {
  const bool root = ::geteuid() == 0;
  if (root && !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "root needs setpriv to run the checker as a user whom permissions stop";
  }
  constexpr uid_t kOtherUser = 65534;
  Scene scene;
  scene.agent = kGoodAgent;
  const std::string locked = scene.dir.path("locked");
  scene.state = locked + "/state";
  scene.write();
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  if (root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(scene.dir.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::lchown(scene.dir.path().c_str(), kOtherUser, kOtherUser), 0);
  }
  const auto asOther = [root](std::vector<std::string> argv) {
    if (!root) return argv;
    const std::string id = std::to_string(kOtherUser);
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
  };
  const Outcome files = testutil::runProgram(
      asOther({testutil::checkExe(), "files", scene.configPath, scene.jobPath, scene.state}));
  EXPECT_EQ(files.status, kNo) << files.out;
  EXPECT_NE(files.out.find("does not exist, and local-test cannot create it: \"" + locked +
                           "\" does not let you create anything in it (Permission denied)"),
            std::string::npos)
      << files.out;
  const Outcome local = testutil::runProgram(asOther(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state}));
  EXPECT_EQ(local.status, 1);
  ::chmod(locked.c_str(), 0755);
}

// The interpreter that env finds under the agent's PATH is named, with the
// other one that the caller's PATH finds first, and how to use that one.
TEST(CheckWordsTest, NamesTheInterpreterTheAgentGets) {
  Scene scene;
  scene.agent = "#!/usr/bin/env sh\nread line\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  scene.write();
  const std::string own = scene.dir.path("bin");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  testutil::writeFile(own + "/sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
  const auto filesWithPath = [&](const std::string& path) {
    return testutil::runProgram({"/usr/bin/env", "PATH=" + path, testutil::checkExe(), "files",
                                 scene.configPath, scene.jobPath, scene.state});
  };
  const Outcome other = filesWithPath(own + ":/usr/bin:/bin");
  EXPECT_EQ(other.status, kYes) << other.out;
  EXPECT_NE(
      other.out.find("note     your PATH finds \"sh\" at " + own + "/sh, but the agent gets /"),
      std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find("write its full path in the #! line: #!" + own + "/sh"),
            std::string::npos)
      << other.out;
  // The same program by another directory of the system is not another one.
  const Outcome same = filesWithPath("/bin:/usr/bin");
  EXPECT_EQ(same.out.find("your PATH finds"), std::string::npos) << same.out;
}

}  // namespace
