// "demo" and "local-test" end to end: the built executable on temporary
// folders, with real agents (shell scripts written here, the built-in fixture
// agent, and the examples shipped with the project).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.hpp"
#include "driver/execute.hpp"
#include "records/json.hpp"
#include "records/records.hpp"
#include "sample_values.hpp"
#include "scene.hpp"
#include "system/error.hpp"
#include "system/time.hpp"
#include "testutil.hpp"

namespace {

namespace fs = std::filesystem;
using testutil::Outcome;

using testutil::kDemoSuccess;
using testutil::kInterruptedText;
using testutil::kLocalSuccess;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits, within a generous bound, for something another process does.
bool waitUntil(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a temporary file of an interrupted write may lie in the directory.
enum class Leftovers { Forbidden, Allowed };

// The one record file of a journal directory, read strictly.
connector::Record loadRecord(const std::string& journalDir,
                             Leftovers leftovers = Leftovers::Forbidden) {
  std::vector<std::string> records;
  for (const auto& name : testutil::entries(journalDir)) {
    if (name == "connector.lock") continue;
    if (leftovers == Leftovers::Allowed && name.starts_with(".pending-")) continue;
    records.push_back(name);
  }
  EXPECT_EQ(records.size(), 1u) << "in " << journalDir;
  connector::Record record;
  if (records.empty()) return record;
  const std::string& name = records.front();
  EXPECT_EQ(name.size(), 64u + 5u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(connector::DecodeStrict(testutil::readFile(journalDir + "/" + name), record),
            std::error_code());
  return record;
}

std::vector<std::string> kindsOf(const connector::Record& record) {
  std::vector<std::string> kinds;
  for (const auto& e : record.Events) kinds.push_back(e.Kind);
  return kinds;
}

// Every event of the record is in the relay folder, byte for byte its JSON form,
// and nothing else is.
void expectAllDelivered(const connector::Record& record, const std::string& relayDir) {
  EXPECT_EQ(record.DeliveredCount, static_cast<std::int64_t>(record.Events.size()));
  std::vector<std::string> expected;
  for (const auto& e : record.Events) {
    const std::string name = "event-" + std::to_string(e.Sequence) + ".json";
    expected.push_back(name);
    EXPECT_EQ(testutil::readFile(relayDir + "/" + name), connector::ToJSON(e).value()) << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testutil::entries(relayDir), expected);
}

// A local test whose agent script counts its starts, its files written at
// once; the state directory is not created.
struct Scene : testutil::Scene {
  explicit Scene(const std::string& agentBody, std::int64_t timeoutSeconds = 30) {
    agentPath = dir.path("agent.sh");
    agent = "#!/bin/sh\necho started >>'" + startsPath + "'\n" + agentBody;
    agentMode = 0700;
    config = configJSON(timeoutSeconds);
    write();
  }

  std::string configJSON(std::int64_t timeoutSeconds) const {
    return testutil::configText(agentPath, work, timeoutSeconds);
  }

  static std::string jobJSON(std::int64_t leaseSeconds = 3600) {
    return testutil::jobText("job-1", 1, leaseSeconds);
  }

  int starts() const {
    if (!exists(startsPath)) return 0;
    const std::string text = testutil::readFile(startsPath);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string startsPath = dir.path("starts");
};

const char kGoodAgent[] =
    "read line\n"
    "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
    "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";

void expectFailureLine(const Outcome& got) {
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, cli::kFailureLine);
}

TEST(Demo, RunsTheWholePathAndLeavesItsState) {
  testutil::TempDir dir;
  const std::string folder = dir.path("demo");
  const connector::Time before = connector::Now();
  const Outcome got = testutil::runProgram({testutil::connectorExe(), "demo", folder});
  const connector::Time after = connector::Now();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kDemoSuccess);
  EXPECT_EQ(got.err, "");

  EXPECT_EQ(testutil::entries(folder),
            (std::vector<std::string>{"fixture-relay", "private-state"}));
  for (const auto& path : {folder, folder + "/private-state", folder + "/fixture-relay"}) {
    EXPECT_EQ(testutil::modeOf(path), 0700u) << path;
  }
  EXPECT_EQ(fs::file_size(folder + "/private-state/connector.lock"), 0u);

  const connector::Record record = loadRecord(folder + "/private-state");
  EXPECT_EQ(record.Phase, "FINISHED");
  EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "RESULT"}));
  ASSERT_EQ(record.Events.size(), 3u);
  EXPECT_EQ(record.Events[0].Text, "Assignment received by the desktop connector.");
  EXPECT_EQ(record.Events[1].Text, "Local fixture received task context.");
  EXPECT_EQ(record.Events[2].Text,
            "Fixture result for: Prove local task delivery. Local delivery proof, not AI "
            "execution.");
  expectAllDelivered(record, folder + "/fixture-relay");

  const connector::Assignment& a = record.Assignment;
  EXPECT_EQ(a.JobID.size(), 32u);
  EXPECT_EQ(a.JobID.find_first_not_of("0123456789abcdef"), std::string::npos) << a.JobID;
  EXPECT_EQ(a.Generation, 1);
  EXPECT_EQ(a.AccountID, "local-demo-owner");
  EXPECT_EQ(a.DeviceID, "local-demo-computer");
  EXPECT_EQ(a.AgentID, "fixture-agent");
  EXPECT_EQ(a.LeaseID, "fixture-only");
  EXPECT_EQ(a.LeaseExpiresAt.offsetMinutes, 0);
  EXPECT_FALSE(isLater(connector::addSeconds(before, 300), a.LeaseExpiresAt));
  EXPECT_FALSE(isLater(a.LeaseExpiresAt, connector::addSeconds(after, 300)));
  EXPECT_EQ(a.TaskTitle, "Prove local task delivery");
  EXPECT_EQ(a.TaskNotes, "");
  EXPECT_EQ(a.Instructions, "Return a fixture result");
  EXPECT_EQ(a.DefinitionOfDone, "Result for owner review; do not complete a native task");
  EXPECT_FALSE(a.DeadlineAt.has_value());
}

TEST(Demo, DrawsAFreshJobEachTime) {
  testutil::TempDir dir;
  std::vector<std::string> jobs;
  for (const char* name : {"one", "two"}) {
    const std::string folder = dir.path(name);
    ASSERT_EQ(testutil::runProgram({testutil::connectorExe(), "demo", folder}).status, 0);
    jobs.push_back(loadRecord(folder + "/private-state").Assignment.JobID);
  }
  EXPECT_NE(jobs[0], jobs[1]);
}

TEST(Demo, RefusesAFolderThatExistsAndLeavesItAsItWas) {
  testutil::TempDir dir;
  const std::string empty = dir.path("empty");
  const std::string full = dir.path("full");
  ::mkdir(empty.c_str(), 0755);
  ::mkdir(full.c_str(), 0755);
  testutil::writeFile(full + "/note.txt", "mine");
  for (const auto& folder : {empty, full}) {
    SCOPED_TRACE(folder);
    const auto before = testutil::entries(folder);
    expectFailureLine(testutil::runProgram({testutil::connectorExe(), "demo", folder}));
    EXPECT_EQ(testutil::entries(folder), before);
    EXPECT_EQ(testutil::modeOf(folder), 0755u);
  }
  EXPECT_EQ(testutil::readFile(full + "/note.txt"), "mine");
}

TEST(Demo, SecondRunOnTheSameFolderChangesNothing) {
  testutil::TempDir dir;
  const std::string folder = dir.path("demo");
  ASSERT_EQ(testutil::runProgram({testutil::connectorExe(), "demo", folder}).status, 0);
  const connector::Record first = loadRecord(folder + "/private-state");
  expectFailureLine(testutil::runProgram({testutil::connectorExe(), "demo", folder}));
  EXPECT_EQ(loadRecord(folder + "/private-state"), first);
  EXPECT_EQ(testutil::entries(folder + "/fixture-relay"),
            (std::vector<std::string>{"event-1.json", "event-2.json", "event-3.json"}));
}

TEST(Demo, CreatesNothingAboveTheFolder) {
  testutil::TempDir dir;
  expectFailureLine(
      testutil::runProgram({testutil::connectorExe(), "demo", dir.path("missing/demo")}));
  EXPECT_TRUE(testutil::entries(dir.path()).empty());
}

TEST(LocalTest, SucceedsWhenTheAgentDeliversAResult) {
  Scene scene(kGoodAgent);
  // The state directory is cleaned lexically: "missing/.." need not exist.
  const Outcome got = scene.localTest(scene.dir.path("missing/../state//."));
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kLocalSuccess);
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(exists(scene.dir.path("missing")));
  EXPECT_EQ(scene.starts(), 1);

  const connector::Record record = loadRecord(scene.journal());
  EXPECT_EQ(record.Phase, "FINISHED");
  EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "RESULT"}));
  expectAllDelivered(record, scene.relay());
}

// A job that does not end "FINISHED" fails the command; its events, the
// closing "FAILED" one included, have been delivered all the same.
TEST(LocalTest, FailsWhenTheAgentDoesNotFinish) {
  const struct {
    const char* name;
    std::string agent;
    std::int64_t timeoutSeconds;
  } cases[] = {
      {"no terminal output", "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n", 30},
      {"non-zero exit after its result",
       "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
       "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\nexit 3\n",
       30},
      {"outlives its time-out",
       "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\nexec sleep 120\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.agent, c.timeoutSeconds);
    expectFailureLine(scene.localTest());
    EXPECT_EQ(scene.starts(), 1);
    const connector::Record record = loadRecord(scene.journal());
    EXPECT_EQ(record.Phase, "FAILED");
    EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "FAILED"}));
    expectAllDelivered(record, scene.relay());
  }
}

TEST(LocalTest, SecondRunReusesTheFinishedRecordWithoutStartingTheAgent) {
  Scene scene(kGoodAgent);
  ASSERT_EQ(scene.localTest().status, 0);
  const std::string recordFile = [&] {
    for (const auto& name : testutil::entries(scene.journal())) {
      if (name != "connector.lock") return scene.journal() + "/" + name;
    }
    return std::string();
  }();
  const std::string saved = testutil::readFile(recordFile);

  const Outcome again = scene.localTest();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kLocalSuccess);
  EXPECT_EQ(scene.starts(), 1);
  EXPECT_EQ(testutil::readFile(recordFile), saved);
}

TEST(LocalTest, StateDirectoryHeldByAnotherConnectorIsRefused) {
  Scene scene(kGoodAgent);
  ASSERT_EQ(::mkdir(scene.state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scene.journal().c_str(), 0700), 0);
  const std::string lockPath = scene.journal() + "/connector.lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  expectFailureLine(scene.localTest());
  ::close(lock);
  EXPECT_EQ(scene.starts(), 0);
  EXPECT_EQ(testutil::entries(scene.journal()), std::vector<std::string>{"connector.lock"});
  EXPECT_FALSE(exists(scene.relay()));
}

// A state directory that another user owns or may write into, or a
// directory, link or lock file put inside it in the connector's place, is
// refused before the agent starts; what was refused is left as it was. 65534
// plays another user and, as nobody's primary group, a group shared with
// that user.
TEST(LocalTest, RefusesStateThatAnotherUserCouldRedirect) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  const uid_t other = 65534;
  const struct {
    const char* name;
    std::function<void(Scene&)> make;  // runs with the state directory made 0700
    const char* untouched;             // within the test folder
  } cases[] = {
      {"state directory of another user",
       [&](Scene& s) { ASSERT_EQ(::chown(s.state.c_str(), other, other), 0); }, "state"},
      {"state directory writable by a group with another member",
       [&](Scene& s) {
         ASSERT_EQ(::chown(s.state.c_str(), ::getuid(), other), 0);
         ASSERT_EQ(::chmod(s.state.c_str(), 0770), 0);
       },
       "state"},
      {"journal directory writable by others",
       [](Scene& s) {
         ASSERT_EQ(::mkdir(s.journal().c_str(), 0700), 0);
         ASSERT_EQ(::chmod(s.journal().c_str(), 0777), 0);
       },
       "state/private-state"},
      {"shared state directory", [](Scene& s) { ASSERT_EQ(::chmod(s.state.c_str(), 01777), 0); },
       "state"},
      {"journal directory of another user",
       [&](Scene& s) {
         ASSERT_EQ(::mkdir(s.journal().c_str(), 0755), 0);
         ASSERT_EQ(::chown(s.journal().c_str(), other, other), 0);
       },
       "state/private-state"},
      {"relay folder of another user",
       [&](Scene& s) {
         ASSERT_EQ(::mkdir(s.relay().c_str(), 0700), 0);
         ASSERT_EQ(::chmod(s.relay().c_str(), 0777), 0);
         ASSERT_EQ(::chown(s.relay().c_str(), other, other), 0);
       },
       "state/fixture-relay"},
      {"relay folder that is a symbolic link",
       [](Scene& s) {
         ASSERT_EQ(::mkdir(s.dir.path("elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(::symlink(s.dir.path("elsewhere").c_str(), s.relay().c_str()), 0);
       },
       "elsewhere"},
      {"lock file that is a FIFO",
       [](Scene& s) {
         ASSERT_EQ(::mkdir(s.journal().c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo((s.journal() + "/connector.lock").c_str(), 0600), 0);
       },
       "state/private-state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(kGoodAgent);
    ASSERT_EQ(::mkdir(scene.state.c_str(), 0700), 0);
    c.make(scene);
    const std::string untouched = scene.dir.path(c.untouched);
    const mode_t mode = testutil::modeOf(untouched);
    const auto held = testutil::entries(untouched);

    expectFailureLine(scene.localTest());
    EXPECT_EQ(scene.starts(), 0);
    EXPECT_EQ(testutil::modeOf(untouched), mode);
    EXPECT_EQ(testutil::entries(untouched), held);
    if (exists(scene.journal() + "/connector.lock")) {
      // Refused after the lock was taken: no record was made.
      EXPECT_EQ(testutil::entries(scene.journal()), std::vector<std::string>{"connector.lock"});
    }
  }
}

// An ordinary user (65534, nobody) that a test running as root plays: the
// scene's folder and all in it are handed to the user, and the programs run
// as the user under the creation mask `mask`.
struct OrdinaryUser {
  static constexpr uid_t kId = 65534;
  mode_t mask;

  // Why the user cannot run the built executable, if it cannot.
  static std::optional<std::string> unable() { return testutil::cannotRunProgramsAsAnotherUser(); }

  static void own(const Scene& scene) {
    testutil::writeFile(scene.startsPath, "");  // a mask would make a new one unwritable
    for (const auto& e : fs::recursive_directory_iterator(scene.dir.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kId, kId), 0) << e.path();
    }
    ASSERT_EQ(::chown(scene.dir.path().c_str(), kId, kId), 0);
  }

  // The connector with `args`, as the user.
  Outcome run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{testutil::connectorExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv);
  }

  // The program `argv` (argv[0] is its path), as the user.
  Outcome start(const std::vector<std::string>& argv) const {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
    std::vector<std::string> all{testutil::testSetting("CONNECTOR_TEST_LAUNCHER"),
                                 "--umask",
                                 octal,
                                 "--user",
                                 std::to_string(kId),
                                 "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return testutil::runProgram(all);
  }
};

// What the connector leaves in a state directory, whatever the mask: every
// directory exactly 0700 and every file exactly 0600, all the user's.
void expectPrivate(const std::string& state, uid_t user) {
  std::vector<std::string> paths{state};
  for (const auto& e : fs::recursive_directory_iterator(state)) paths.push_back(e.path());
  for (const std::string& path : paths) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    EXPECT_EQ(st.st_uid, user) << path;
  }
}

// An ordinary user whose umask leaves new files and directories without the
// owner's read or write permission still gets every directory the connector
// makes as 0700 and every file as 0600, so that the next run can use them:
// demo, local-test twice (the second reports the finished job from its
// record), and an own journal or relay folder that its owner cannot even
// read, which is taken back to 0700.
TEST(LocalTest, AStrictCreationMaskLeavesEveryFilePrivate) {
  if (const auto why = OrdinaryUser::unable()) GTEST_SKIP() << *why;
  for (const mode_t mask : {0277u, 0777u}) {
    SCOPED_TRACE(mask);
    const OrdinaryUser user{mask};
    Scene scene(kGoodAgent);
    const std::string shut = scene.dir.path("shut");
    for (const std::string& path : {shut, shut + "/private-state", shut + "/fixture-relay"}) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    for (const std::string& path : {shut + "/private-state", shut + "/fixture-relay"}) {
      ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    OrdinaryUser::own(scene);

    const std::string made = scene.dir.path("home/state");
    const std::string demo = scene.dir.path("demo");
    const struct {
      std::vector<std::string> args;
      std::string state;
      std::string success;
      int starts;  // the scene's agent's starts so far
    } runs[] = {
        {{"local-test", scene.configPath, scene.jobPath, made}, made, kLocalSuccess, 1},
        {{"local-test", scene.configPath, scene.jobPath, made}, made, kLocalSuccess, 1},
        {{"local-test", scene.configPath, scene.jobPath, shut}, shut, kLocalSuccess, 2},
        {{"demo", demo}, demo, kDemoSuccess, 2},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.state);
      const Outcome got = user.run(run.args);
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, run.success);
      EXPECT_EQ(scene.starts(), run.starts);
      expectPrivate(run.state, OrdinaryUser::kId);
      EXPECT_EQ(loadRecord(run.state + "/private-state").Phase, "FINISHED");
    }
    EXPECT_EQ(testutil::modeOf(scene.dir.path("home")), 0700u);
  }
}

// A team on one machine: account files in which the user has a group of its
// own and shares the group "team" with a teammate, given to the programs in a
// mount namespace of their own so that the machine's files stay as they are.
// The programs run as the user, in a folder of root's that everyone may enter.
class TeamTest : public ::testing::Test {
 public:
  static constexpr uid_t kUser = 64100;
  static constexpr uid_t kMate = 64101;
  static constexpr gid_t kTeam = 64110;

  void SetUp() override {
    if (const auto why = OrdinaryUser::unable()) GTEST_SKIP() << *why;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    testutil::writeFile(dir.path("passwd"),
                        testutil::readFile("/etc/passwd") +
                            "vuser:x:64100:64100::/nonexistent:/bin/sh\n"
                            "mate:x:64101:64101::/nonexistent:/bin/sh\n",
                        0644);
    testutil::writeFile(dir.path("group"),
                        testutil::readFile("/etc/group") +
                            "vuser:x:64100:\nmate:x:64101:\nteam:x:64110:vuser,mate\n",
                        0644);
    make("work", 0700, kUser, kUser);
    testutil::writeFile(agent,
                        "#!/bin/sh\nread line\necho started >>starts\n"
                        "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n",
                        0755);
    testutil::writeFile(config, testutil::configText(agent, dir.path("work"), 30), 0644);
    testutil::writeFile(job, Scene::jobJSON(), 0644);
    const Outcome probe = launch({"/bin/true"});
    if (probe.status == 4)
      GTEST_SKIP() << "no mount namespace for the account files: " << probe.err;
    ASSERT_EQ(probe.status, 0) << probe.err;
  }

  // Makes the directory `name` with exactly `mode`, owned by `owner` and `group`.
  void make(const std::string& name, mode_t mode, uid_t owner, gid_t group) const {
    ASSERT_EQ(::mkdir(dir.path(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(::chown(dir.path(name).c_str(), owner, group), 0) << name;
    ASSERT_EQ(::chmod(dir.path(name).c_str(), mode), 0) << name;
  }

  // `args` run as the user, with the team's account files.
  Outcome launch(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{testutil::testSetting("CONNECTOR_TEST_LAUNCHER"),
                                  "--bind",
                                  dir.path("passwd") + "=/etc/passwd",
                                  "--bind",
                                  dir.path("group") + "=/etc/group",
                                  "--user",
                                  std::to_string(kUser),
                                  "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runProgram(argv);
  }

  int starts() const {
    const std::string path = dir.path("work/starts");
    return exists(path) ? static_cast<int>(testutil::readFile(path).size() / 8) : 0;
  }

  // Every path in the folder with its kind, mode and owners.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      all[e.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid);
    }
    return all;
  }

  testutil::TempDir dir;
  std::string agent = dir.path("agent.sh");
  std::string config = dir.path("config.json");
  std::string job = dir.path("job.json");
};

// Every directory on the way to the state directory and every symbolic link
// followed there must be root's or the user's, and writable by no other user
// unless its sticky bit keeps others from renaming what it holds; the state
// directory and the folders in it must be the user's and writable by nobody
// else. A group that is the user's alone counts as the user's. The connector
// refuses before it makes anything, and vantorin-check files names the part
// at fault with its owner, group and mode.
TEST_F(TeamTest, EveryDirectoryOnThePathIsTheUsersOrRootsAlone) {
  const struct Case {
    const char* name;
    std::function<std::string(const TeamTest&)> make;  // the state directory, within the folder
    std::string says;  // what files says of a refusal, "" for a state directory taken
  } cases[] = {
      {"the user's own 0755 home",
       [](const TeamTest& t) {
         t.make("own", 0755, kUser, kUser);
         return "own/state";
       },
       ""},
      {"a 0775 state directory in the user's own group",
       [](const TeamTest& t) {
         t.make("mine", 0755, kUser, kUser);
         t.make("mine/state", 0775, kUser, kUser);
         return "mine/state";
       },
       ""},
      {"a 0775 home and journal folder in the user's own group",
       [](const TeamTest& t) {
         t.make("wide", 0775, kUser, kUser);
         t.make("wide/state", 0700, kUser, kUser);
         t.make("wide/state/private-state", 0775, kUser, kUser);
         return "wide/state";
       },
       ""},
      {"a parent writable by others, with the sticky bit",
       [](const TeamTest& t) {
         t.make("tmp", 01777, 0, 0);
         return "tmp/state";
       },
       ""},
      {"a link of the user's own",
       [](const TeamTest& t) {
         t.make("linked", 0755, kUser, kUser);
         t.make("linked/real", 0700, kUser, kUser);
         EXPECT_EQ(::symlink("real", t.dir.path("linked/state").c_str()), 0);
         EXPECT_EQ(::lchown(t.dir.path("linked/state").c_str(), kUser, kUser), 0);
         return "linked/state";
       },
       ""},
      {"a parent writable by a group with another member",
       [](const TeamTest& t) {
         t.make("team", 02775, 0, kTeam);
         return "team/state";
       },
       "\"@/team\" on the way to the state directory (owner root, group team, mode 2775): group "
       "team may write into it, and mate belongs to it besides you: they could rename the state "
       "directory away, so that a finished job runs again; the connector refuses it; use a "
       "directory of your own"},
      {"a home writable by a group with another member",
       [](const TeamTest& t) {
         t.make("home", 0775, kUser, kTeam);
         return "home/state";
       },
       "\"@/home\" on the way to the state directory (owner vuser, group team, mode 0775): group "
       "team may write into it, and mate belongs to it besides you: they could rename the state "
       "directory away, so that a finished job runs again; the connector refuses it; chmod go-w "
       "@/home, or use a directory of your own"},
      {"a journal folder writable by a group with another member",
       [](const TeamTest& t) {
         t.make("journal", 0755, kUser, kUser);
         t.make("journal/state", 0700, kUser, kUser);
         t.make("journal/state/private-state", 0770, kUser, kTeam);
         return "journal/state";
       },
       "\"@/journal/state/private-state\" (owner vuser, group team, mode 0770): group team may "
       "write into it, and mate belongs to it besides you: they could rename what the connector "
       "keeps there"},
      {"a parent writable by others",
       [](const TeamTest& t) {
         t.make("open", 0777, 0, 0);
         return "open/state";
       },
       "\"@/open\" on the way to the state directory (owner root, group root, mode 0777): every "
       "user may write into it, and no sticky bit keeps them from renaming what it holds"},
      {"an ancestor owned by another user",
       [](const TeamTest& t) {
         t.make("theirs", 0755, kMate, kMate);
         t.make("theirs/mine", 0755, kUser, kUser);
         return "theirs/mine/state";
       },
       "\"@/theirs\" on the way to the state directory (owner mate, group mate, mode 0755) belongs "
       "to user mate, not to you (vuser) or root: that user can rename what it holds"},
      {"the state directory as a link of another user",
       [](const TeamTest& t) {
         t.make("lent", 0755, kUser, kUser);
         t.make("lent/real", 0700, kUser, kUser);
         EXPECT_EQ(::symlink("real", t.dir.path("lent/state").c_str()), 0);
         EXPECT_EQ(::lchown(t.dir.path("lent/state").c_str(), kMate, kMate), 0);
         return "lent/state";
       },
       "\"@/lent/state\" on the way to the state directory, a symbolic link (owner mate) belongs "
       "to user mate, not to you (vuser) or root: that user can point it elsewhere"},
  };
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = dir.path(c.make(*this));
    const auto before = snapshot();

    const Outcome files = launch({testutil::checkExe(), "files", config, job, state});
    std::string says = c.says;
    for (std::size_t at; (at = says.find('@')) != std::string::npos;) {
      says.replace(at, 1, dir.path());
    }
    EXPECT_EQ(files.status, says.empty() ? 0 : 1) << files.out << files.err;
    EXPECT_NE(files.out.find(says), std::string::npos) << "wanted: " << says << "\n" << files.out;

    const Outcome got = launch({testutil::connectorExe(), "local-test", config, job, state});
    if (says.empty()) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, kLocalSuccess);
      EXPECT_EQ(starts(), ++started);
      EXPECT_EQ(loadRecord(state + "/private-state").Phase, "FINISHED");
      EXPECT_EQ(testutil::modeOf(state + "/private-state"), 0700u);
    } else {
      expectFailureLine(got);
      EXPECT_EQ(starts(), started);
      EXPECT_EQ(snapshot(), before);
    }
  }
  // A state directory taken keeps its own mode: it may be a project folder.
  EXPECT_EQ(testutil::modeOf(dir.path("mine/state")), 0775u);
}

// Names from the account files are text from outside like any other: a
// teammate whose name holds terminal controls is named by files escaped, and
// no control byte of it reaches the terminal.
TEST_F(TeamTest, AccountNamesAreShownEscaped) {
  const std::string mate = "mate\x1b]0;owned\x07\x1b[2J";
  testutil::writeFile(dir.path("passwd"),
                      testutil::readFile("/etc/passwd") +
                          "vuser:x:64100:64100::/nonexistent:/bin/sh\n" + mate +
                          ":x:64101:64101::/nonexistent:/bin/sh\n",
                      0644);
  testutil::writeFile(dir.path("group"),
                      testutil::readFile("/etc/group") + "vuser:x:64100:\n" + mate +
                          ":x:64101:\nteam:x:64110:vuser," + mate + "\n",
                      0644);
  make("team", 02775, 0, kTeam);
  const Outcome files =
      launch({testutil::checkExe(), "files", config, job, dir.path("team/state")});
  EXPECT_EQ(files.status, 1) << files.out << files.err;
  EXPECT_NE(files.out.find("and mate\\x1b]0;owned\\x07\\x1b[2J belongs to it"), std::string::npos)
      << files.out;
  EXPECT_EQ(files.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(files.out.find('\x07'), std::string::npos);
}

// The agent, running in the middle of the run, renames the journal directory
// and the relay folder away and puts links to directories of its own in
// their place: the connector goes on in the directories it opened, and
// nothing reaches the planted ones.
TEST(LocalTest, DirectoriesSwappedDuringTheRunChangeNothing) {
  Scene scene(
      "read line\n"
      "cd \"$1\" || exit 9\n"
      "mv private-state journal-moved && mv fixture-relay relay-moved || exit 9\n"
      "mkdir planted-journal planted-relay || exit 9\n"
      "ln -s \"$1/planted-journal\" private-state || exit 9\n"
      "ln -s \"$1/planted-relay\" fixture-relay || exit 9\n"
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
      "echo '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n");
  std::string config = scene.configJSON(30);
  const std::string noArguments = "\"arguments\": []";
  config.replace(config.find(noArguments), noArguments.size(),
                 "\"arguments\": [\"" + scene.state + "\"]");
  testutil::writeFile(scene.configPath, config);
  const Outcome got = scene.localTest();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kLocalSuccess);
  EXPECT_EQ(scene.starts(), 1);

  const connector::Record record = loadRecord(scene.state + "/journal-moved");
  EXPECT_EQ(record.Phase, "FINISHED");
  EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "RESULT"}));
  expectAllDelivered(record, scene.state + "/relay-moved");
  EXPECT_TRUE(testutil::entries(scene.state + "/planted-journal").empty());
  EXPECT_TRUE(testutil::entries(scene.state + "/planted-relay").empty());
}

// Inputs that are refused before the state directory is touched or the agent
// is started; the limits are checked on both sides.
TEST(LocalTest, RefusesBadInputBeforeCreatingAnything) {
  const struct {
    const char* name;
    std::function<void(Scene&)> spoil;
    bool refused;
  } cases[] = {
      {"time-out 0", [](Scene& s) { testutil::writeFile(s.configPath, s.configJSON(0)); }, true},
      {"time-out 901", [](Scene& s) { testutil::writeFile(s.configPath, s.configJSON(901)); },
       true},
      {"configuration of 32000 bytes",
       [](Scene& s) {
         std::string text = s.configJSON(30);
         text.append(32000 - text.size(), ' ');
         testutil::writeFile(s.configPath, text);
       },
       false},
      {"configuration of 32001 bytes",
       [](Scene& s) {
         std::string text = s.configJSON(30);
         text.append(32001 - text.size(), ' ');
         testutil::writeFile(s.configPath, text);
       },
       true},
      {"job of 64000 bytes",
       [](Scene& s) {
         std::string text = Scene::jobJSON();
         text.append(64000 - text.size(), ' ');
         testutil::writeFile(s.jobPath, text);
       },
       false},
      {"job of 64001 bytes",
       [](Scene& s) {
         std::string text = Scene::jobJSON();
         text.append(64001 - text.size(), ' ');
         testutil::writeFile(s.jobPath, text);
       },
       true},
      {"configuration member that names no field",
       [](Scene& s) {
         std::string text = s.configJSON(30);
         text.insert(1, "\"verbose\":true,");
         testutil::writeFile(s.configPath, text);
       },
       true},
      {"job member that names no field",
       [](Scene& s) {
         std::string text = Scene::jobJSON();
         text.insert(1, "\"priority\":1,");
         testutil::writeFile(s.jobPath, text);
       },
       true},
      {"configuration missing", [](Scene& s) { ::unlink(s.configPath.c_str()); }, true},
      {"job is a directory",
       [](Scene& s) {
         ::unlink(s.jobPath.c_str());
         ::mkdir(s.jobPath.c_str(), 0700);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(kGoodAgent);
    c.spoil(scene);
    const Outcome got = scene.localTest();
    if (!c.refused) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(scene.starts(), 1);
      continue;
    }
    expectFailureLine(got);
    EXPECT_FALSE(exists(scene.state));
    EXPECT_EQ(scene.starts(), 0);
  }
}

// A job whose lease has ended is refused by the engine after the journal is
// open: no record, no agent.
TEST(LocalTest, EndedLeaseStartsNothing) {
  Scene scene(kGoodAgent);
  testutil::writeFile(scene.jobPath, Scene::jobJSON(-60));
  expectFailureLine(scene.localTest());
  EXPECT_EQ(scene.starts(), 0);
  EXPECT_EQ(testutil::entries(scene.journal()), std::vector<std::string>{"connector.lock"});
}

// The driver works on the assignment as its JSON form stores it: a job id that
// is not UTF-8 is stored with U+FFFD and must still find its own record at the
// end; a time that has no RFC 3339 text is refused before anything is created.
TEST(Execute, WorksOnTheAssignmentAsStored) {
  const struct {
    const char* name;
    std::function<void(connector::Assignment&)> change;
    std::error_code want;
    std::string storedJobID;
  } cases[] = {
      {"job id not UTF-8",
       [](connector::Assignment& a) { a.JobID = "job-\xff"; },
       {},
       "job-\xEF\xBF\xBD"},
      {"lease in the year 10000",
       [](connector::Assignment& a) {
         a.LeaseExpiresAt = connector::Time{253402300800, 0, 0};
       },
       connector::ErrInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    connector::Config config = connector::samples::sampleConfig();
    config.Executable = testutil::connectorExe();
    config.Arguments = {"fixture-agent"};
    config.Workspace = dir.path();
    connector::Assignment a = connector::samples::sampleAssignment();
    a.LeaseExpiresAt = connector::addSeconds(connector::Now(), 3600);
    c.change(a);

    const std::string state = dir.path("state");
    EXPECT_EQ(driver::execute(state, driver::Cycles::Two, config, a), c.want);
    if (c.want) {
      EXPECT_FALSE(exists(state));
      continue;
    }
    const connector::Record record = loadRecord(state + "/private-state");
    EXPECT_EQ(record.Phase, "FINISHED");
    EXPECT_EQ(record.Assignment.JobID, c.storedJobID);
    expectAllDelivered(record, state + "/fixture-relay");
  }
}

// Whether the owner lock of `journalDir` is free: taken and released at once.
bool lockIsFree(const std::string& journalDir) {
  const std::string path = journalDir + "/connector.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Under a strict mask, the connector is killed by its agent right after the
// acknowledgment: the record it left RUNNING can be read back, so the next
// run closes it as INTERRUPTED and delivers that, without an agent.
TEST(LocalTest, UnderAStrictMaskARecordLeftRunningIsClosedByTheNextRun) {
  if (const auto why = OrdinaryUser::unable()) GTEST_SKIP() << *why;
  for (const mode_t mask : {0277u, 0777u}) {
    SCOPED_TRACE(mask);
    const OrdinaryUser user{mask};
    Scene scene("read line\nkill -KILL $PPID\n");
    OrdinaryUser::own(scene);
    const std::vector<std::string> args{"local-test", scene.configPath, scene.jobPath, scene.state};
    EXPECT_EQ(user.run(args).status, 128 + SIGKILL);
    EXPECT_EQ(loadRecord(scene.journal()).Phase, "RUNNING");
    // The agent holds the inherited lock until it has exited too.
    ASSERT_TRUE(waitUntil([&] { return lockIsFree(scene.journal()); }));

    expectFailureLine(user.run(args));
    EXPECT_EQ(scene.starts(), 1);
    const connector::Record record = loadRecord(scene.journal());
    EXPECT_EQ(record.Phase, "INTERRUPTED");
    EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "FAILED"}));
    expectAllDelivered(record, scene.relay());
    expectPrivate(scene.state, OrdinaryUser::kId);
  }
}

// The connector is killed while its agent runs. The agent, in a process group
// of its own, survives it and keeps the inherited owner lock; once the agent is
// gone too, the next run on the same files records the interruption, delivers
// it, and starts no agent.
TEST(LocalTest, RunAfterACrashRecordsTheInterruption) {
  Scene scene(
      "echo $$ >agent.pid\n"  // the workspace is the agent's working directory
      "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
      "exec sleep 600\n",
      900);
  const std::string pidPath = scene.work + "/agent.pid";
  struct Reaper {
    pid_t connector = -1;
    std::string pidPath;
    ~Reaper() {
      if (connector > 0) {
        ::kill(connector, SIGKILL);
        ::waitpid(connector, nullptr, 0);
      }
      if (exists(pidPath)) ::kill(-std::stoi(testutil::readFile(pidPath)), SIGKILL);
    }
  } reaper{testutil::startChild({testutil::connectorExe(), "local-test", scene.configPath,
                                 scene.jobPath, scene.state}),
           pidPath};
  ASSERT_GT(reaper.connector, 0);

  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
  ASSERT_EQ(::kill(reaper.connector, SIGKILL), 0);
  ASSERT_EQ(::waitpid(reaper.connector, nullptr, 0), reaper.connector);
  reaper.connector = -1;
  // A save cut off by the kill may leave its temporary file behind.
  EXPECT_EQ(loadRecord(scene.journal(), Leftovers::Allowed).Phase, "RUNNING");

  expectFailureLine(scene.localTest());  // the running agent still holds the lock
  EXPECT_EQ(loadRecord(scene.journal(), Leftovers::Allowed).Phase, "RUNNING");

  const pid_t agent = std::stoi(testutil::readFile(pidPath));
  ASSERT_EQ(::kill(-agent, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return lockIsFree(scene.journal()); }));

  expectFailureLine(scene.localTest());
  EXPECT_EQ(scene.starts(), 1);
  const connector::Record record = loadRecord(scene.journal(), Leftovers::Allowed);
  EXPECT_EQ(record.Phase, "INTERRUPTED");
  EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "FAILED"}));
  ASSERT_EQ(record.Events.size(), 3u);
  EXPECT_EQ(record.Events[2].Text, kInterruptedText);
  expectAllDelivered(record, scene.relay());
}

// What a stopped connector leaves: every event file it wrote is its record's
// event, byte for byte.
void expectFilesMatchRecord(const connector::Record& record, const std::string& relayDir) {
  if (!exists(relayDir)) return;
  for (const auto& name : testutil::entries(relayDir)) {
    if (name.starts_with(".pending-")) continue;
    ASSERT_TRUE(name.starts_with("event-")) << name;
    const auto sequence = static_cast<std::size_t>(std::stoul(name.substr(6)));
    ASSERT_GE(sequence, 1u);
    ASSERT_LE(sequence, record.Events.size()) << name;
    EXPECT_EQ(testutil::readFile(relayDir + "/" + name),
              connector::ToJSON(record.Events[sequence - 1]).value())
        << name;
  }
}

// The user stops the connector while its agent runs, with each of the four
// stop signals: the agent's whole process group is killed and collected, the
// record ends "INTERRUPTED" as the next cycle would have closed it, all of it
// is delivered, the failure line is printed, and the connector ends by that
// same signal. The lock is free at once, and the next local-test finds the
// record and starts nothing.
class StopSignalTest : public ::testing::Test {
 protected:
  StopSignalTest() {
    // SIGQUIT's default action would write a core file for every case.
    rlimit none{0, 0};
    ::getrlimit(RLIMIT_CORE, &saved);
    none.rlim_max = saved.rlim_max;
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~StopSignalTest() override { ::setrlimit(RLIMIT_CORE, &saved); }

  // local-test on `scene`, running in the background.
  static std::unique_ptr<testutil::Running> start(const Scene& scene) {
    return std::make_unique<testutil::Running>(
        std::vector<std::string>{testutil::connectorExe(), "local-test", scene.configPath,
                                 scene.jobPath, scene.state},
        scene.dir.path("out"), scene.dir.path("err"));
  }

  // The agent's process group, from the pid its script noted in the workspace.
  static pid_t agentGroup(const Scene& scene) {
    const std::string path = scene.work + "/agent.pid";
    if (!waitUntil([&] { return exists(path) && testutil::readFile(path).ends_with("\n"); })) {
      return -1;
    }
    return std::stoi(testutil::readFile(path));
  }

  // Ended by `sig`, with the failure line and nothing else.
  static void expectEndedBy(const Outcome& got, int sig) {
    EXPECT_EQ(got.status, 128 + sig);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, cli::kFailureLine);
  }

  // Run again: no busy failure, the record found as it was, no agent started.
  static void expectNextRunChangesNothing(const Scene& scene) {
    EXPECT_TRUE(lockIsFree(scene.journal()));
    const std::string before = testutil::readFile(scene.journal() + "/" + recordName(scene));
    expectFailureLine(scene.localTest());
    EXPECT_EQ(scene.starts(), 1);
    EXPECT_EQ(testutil::readFile(scene.journal() + "/" + recordName(scene)), before);
  }

  static std::string recordName(const Scene& scene) {
    for (const auto& name : testutil::entries(scene.journal())) {
      if (name.ends_with(".json") && !name.starts_with(".")) return name;
    }
    return "";
  }

  const testutil::OrphanReaper reaper;
  rlimit saved{};
};

// A helper in a new session of its own, out of the agent's group, running
// the test's marked sleep; the agent goes on once it has left the group.
const char kEscapingHelper[] = R"sh(S="$(dirname "$PWD")/marked-sleep"
setsid sh -c ': >escaped; exec "$0" 60' "$S" </dev/null >/dev/null 2>&1 &
until [ -e escaped ]; do sleep 0.01; done
)sh";

const char kAgentThatWaits[] =
    "echo $$ >agent.pid\n"
    "read line\n"
    "sleep 60 &\n"  // a helper in the agent's group
    "echo '{\"kind\":\"PROGRESS\",\"text\":\"Working\"}'\n"
    "wait\n";

TEST_F(StopSignalTest, EachStopSignalDuringTheRunEndsTheJobWithItsRun) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    Scene scene(kAgentThatWaits, 900);
    auto connector = start(scene);
    ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
    const pid_t group = agentGroup(scene);
    ASSERT_GT(group, 0);

    ASSERT_EQ(::kill(connector->pid(), sig), 0);
    expectEndedBy(connector->wait(), sig);
    EXPECT_TRUE(testutil::OrphanReaper::groupEnds(group));
    const connector::Record record = loadRecord(scene.journal());
    EXPECT_EQ(record.Phase, "INTERRUPTED");
    EXPECT_EQ(kindsOf(record), (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "FAILED"}));
    EXPECT_EQ(record.Events.back().Text, kInterruptedText);
    expectAllDelivered(record, scene.relay());
    expectNextRunChangesNothing(scene);
  }
}

// A burst of outputs read in one piece: once the signal is seen, not one
// more output is accepted, and every one accepted before is delivered.
TEST_F(StopSignalTest, BurstOfOutputsIsCutAtTheSignal) {
  testutil::TempDir lines;
  std::string burst;
  for (int i = 0; i < 98; ++i) {
    burst += "{\"kind\":\"PROGRESS\",\"text\":\"step " + std::to_string(i) + "\"}\n";
  }
  testutil::writeFile(lines.path("burst"), burst);
  Scene scene("echo $$ >agent.pid\nread line\ncat '" + lines.path("burst") + "'\nexec sleep 60\n",
              900);
  auto connector = start(scene);
  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-3.json"); }));
  const pid_t group = agentGroup(scene);
  ASSERT_GT(group, 0);

  ASSERT_EQ(::kill(connector->pid(), SIGTERM), 0);
  expectEndedBy(connector->wait(), SIGTERM);
  EXPECT_TRUE(testutil::OrphanReaper::groupEnds(group));
  const connector::Record record = loadRecord(scene.journal());
  EXPECT_EQ(record.Phase, "INTERRUPTED");
  EXPECT_LT(record.Events.size(), 98u + 2u);
  EXPECT_EQ(record.Events.front().Kind, "ACKNOWLEDGED");
  EXPECT_EQ(record.Events.back().Text, kInterruptedText);
  expectAllDelivered(record, scene.relay());
  expectNextRunChangesNothing(scene);
}

// Whether process `pid` waits in system call `number` (x86-64: 0 read, 257
// openat), as /proc shows it.
bool waitsIn(pid_t pid, int number) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  if (!exists(path)) return false;
  return testutil::readFile(path).starts_with(std::to_string(number) + " ");
}

// Stopped while it waits before the job is taken on: to open a configuration
// that is a FIFO with no writer, or to read a job from a FIFO whose writer
// writes nothing. The wait ends at the signal; no record, no event and no
// agent; the job runs afresh later.
TEST_F(StopSignalTest, AWaitBeforeTheJobEndsAtTheSignal) {
  {
    SCOPED_TRACE("timeout 1 on a configuration FIFO without a writer");
    Scene scene(kGoodAgent);
    const std::string fifo = scene.dir.path("config.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // SIGTERM after 1 s, and SIGKILL 60 s later if that did not end it.
    const Outcome got = testutil::runProgram({"/usr/bin/timeout", "--preserve-status", "-k", "60",
                                              "1", testutil::connectorExe(), "local-test", fifo,
                                              scene.jobPath, scene.state});
    expectEndedBy(got, SIGTERM);
    EXPECT_FALSE(exists(scene.state));
  }
  {
    SCOPED_TRACE("SIGINT on a job FIFO whose writer writes nothing");
    Scene scene(kGoodAgent);
    const std::string fifo = scene.dir.path("job.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, it does not wait for a reader, and
    // holds the writing end open.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    testutil::Running connector(
        {testutil::connectorExe(), "local-test", scene.configPath, fifo, scene.state},
        scene.dir.path("out"), scene.dir.path("err"));
    ASSERT_TRUE(waitUntil([&] { return waitsIn(connector.pid(), 0); }));
    ASSERT_EQ(::kill(connector.pid(), SIGINT), 0);
    expectEndedBy(connector.wait(), SIGINT);
    ::close(writer);
    EXPECT_EQ(scene.starts(), 0);
    EXPECT_FALSE(exists(scene.state));
    const Outcome again = scene.localTest();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, kLocalSuccess);
    EXPECT_EQ(scene.starts(), 1);
  }
}

// A second SIGINT, SIGTERM or SIGQUIT while the first signal is being
// handled ends the connector at once, by that second signal, but never
// before the agent's whole tree has ended, a helper that left its group
// included: nothing holds the lock any more. Every instant is crash-safe, so
// what it leaves is what a kill leaves: the next run closes the record and
// starts nothing.
TEST_F(StopSignalTest, SecondSignalEndsTheConnectorAtOnceAfterTheAgentsTree) {
  Scene scene(std::string(kEscapingHelper) + kAgentThatWaits, 900);
  const testutil::MarkedSleep sleeper(scene.dir);
  auto connector = start(scene);
  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
  const pid_t group = agentGroup(scene);
  ASSERT_GT(group, 0);
  ASSERT_TRUE(waitUntil([&] { return sleeper.running().size() == 1; }));

  ASSERT_EQ(::kill(connector->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(connector->pid(), SIGTERM), 0);
  const Outcome got = connector->wait();
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(sleeper.running().empty());
  EXPECT_TRUE(testutil::OrphanReaper::groupEnds(group));
  EXPECT_TRUE(lockIsFree(scene.journal()));
  expectFilesMatchRecord(loadRecord(scene.journal(), Leftovers::Allowed), scene.relay());

  expectFailureLine(scene.localTest());
  EXPECT_EQ(scene.starts(), 1);
  const connector::Record record = loadRecord(scene.journal(), Leftovers::Allowed);
  EXPECT_EQ(record.Phase, "INTERRUPTED");
  EXPECT_EQ(record.Events.back().Text, kInterruptedText);
  expectAllDelivered(record, scene.relay());
}

// A closed terminal sends SIGHUP twice, from the shell and from the kernel:
// that is one hang-up, and the job ends as cleanly as after one.
TEST_F(StopSignalTest, TwoHangUpsAreOneHangUp) {
  Scene scene(std::string(kEscapingHelper) + kAgentThatWaits, 900);
  const testutil::MarkedSleep sleeper(scene.dir);
  auto connector = start(scene);
  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
  const pid_t group = agentGroup(scene);
  ASSERT_GT(group, 0);

  ASSERT_EQ(::kill(connector->pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(connector->pid(), SIGHUP), 0);
  expectEndedBy(connector->wait(), SIGHUP);
  EXPECT_TRUE(sleeper.running().empty());
  EXPECT_TRUE(testutil::OrphanReaper::groupEnds(group));
  const connector::Record record = loadRecord(scene.journal());
  EXPECT_EQ(record.Phase, "INTERRUPTED");
  EXPECT_EQ(record.Events.back().Text, kInterruptedText);
  expectAllDelivered(record, scene.relay());
  expectNextRunChangesNothing(scene);
}

// Helpers that left the agent's process group, each running the test's
// marked sleep ($S, beside the workspace) so that it can be found wherever
// it went. Each makes the file "a" once it is out of the group, and the
// agent waits for it ("ready a"), so that the group kill cannot reach it.
struct Escape {
  const char* name;
  const char* helper;  // shell lines, run by the agent before its output
};
const Escape kEscapes[] = {
    {"a new session, holding the agent's output", R"sh(
setsid sh -c ': >a; exec "$0" 30' "$S" &
ready a
)sh"},
    {"a daemon's double fork", R"sh(
sh -c 'setsid sh -c ": >a; exec \"\$0\" 30" "$0" </dev/null >/dev/null 2>&1 &' "$S"
ready a
)sh"},
    {"a helper of a helper", R"sh(
setsid sh -c '"$0" 30 & : >a; exec "$0" 30' "$S" </dev/null >/dev/null 2>&1 &
ready a
)sh"},
    {"a helper that keeps only the lock", R"sh(
setsid sh -c ': >a; exec "$0" 30' "$S" <&- >&- 2>&- &
ready a
)sh"},
    {"a loop that forks for half a second", R"sh(
setsid perl -MTime::HiRes=time,sleep -e '
  open my $made, ">", "a"; close $made; my $end = time + 0.5;
  while (time < $end) { defined(my $p = fork) or last; exec $ARGV[0], 30 unless $p; sleep 0.001 }
' "$S" </dev/null >/dev/null 2>&1 &
ready a
sleep 0.1
)sh"},
};

// The lines every agent below starts with: its input read, $S, and ready.
constexpr char kEscapePreamble[] = R"sh(read line
S="$(dirname "$PWD")/marked-sleep"
ready() { until [ -e "$1" ]; do sleep 0.01; done; }
)sh";

enum class Ending { ExitOne, TimeOut, Stop, StopSignal };

// Runs local-test with an agent that starts `escape`'s helper, writes a
// progress line and then ends as `ending` says; the run fails, and nothing
// of the agent's tree is left once the connector has ended: the lock is free.
void expectTreeEnded(const Escape& escape, Ending ending) {
  const std::string agent = std::string(kEscapePreamble) + escape.helper +
                            "echo '{\"kind\":\"PROGRESS\",\"text\":\"p\"}'\n" +
                            (ending == Ending::ExitOne ? "exit 1\n" : "exec sleep 60\n");
  Scene scene(agent, ending == Ending::TimeOut ? 1 : 900);
  const testutil::MarkedSleep sleeper(scene.dir);
  testutil::Running connector(
      {testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state},
      scene.dir.path("out"), scene.dir.path("err"));
  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
  if (ending == Ending::Stop) testutil::writeFile(scene.relay() + "/STOP", "");
  if (ending == Ending::StopSignal) {
    ASSERT_EQ(::kill(connector.pid(), SIGTERM), 0);
  }
  const Outcome got = connector.wait();
  EXPECT_EQ(got.status, ending == Ending::StopSignal ? 128 + SIGTERM : 1);
  EXPECT_EQ(got.err, cli::kFailureLine);
  EXPECT_TRUE(sleeper.running().empty()) << sleeper.running().size() << " left";
  EXPECT_TRUE(lockIsFree(scene.journal()));
  EXPECT_EQ(loadRecord(scene.journal()).Phase,
            ending == Ending::StopSignal ? "INTERRUPTED" : "FAILED");
}

// Each kind of helper that left the agent's group ends with a failed run.
TEST(AgentTree, EveryHelperThatLeftTheGroupEndsWithAFailedRun) {
  const testutil::OrphanReaper reaper;
  for (const Escape& escape : kEscapes) {
    SCOPED_TRACE(escape.name);
    expectTreeEnded(escape, Ending::ExitOne);
  }
}

// The time-out, STOP and a stop signal end them as an unsuccessful exit does.
TEST(AgentTree, EveryWayOfFailingEndsTheHelpersThatLeftTheGroup) {
  const testutil::OrphanReaper reaper;
  for (const Escape& escape : {kEscapes[0], kEscapes[1]}) {
    for (const auto& [ending, name] :
         {std::pair{Ending::TimeOut, "time-out"}, std::pair{Ending::Stop, "STOP"},
          std::pair{Ending::StopSignal, "SIGTERM"}}) {
      SCOPED_TRACE(std::string(escape.name) + ", " + name);
      expectTreeEnded(escape, ending);
    }
  }
}

// After a successful run, a helper that holds none of the run's pipes goes on
// (and so keeps the lock it inherited).
TEST(AgentTree, AHelperOfASuccessfulRunGoesOn) {
  const testutil::OrphanReaper reaper;
  Scene scene(std::string(kEscapingHelper) + kGoodAgent);
  const testutil::MarkedSleep sleeper(scene.dir);
  const Outcome got = scene.localTest();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kLocalSuccess);
  EXPECT_TRUE(waitUntil([&] { return sleeper.running().size() == 1; }));
  EXPECT_FALSE(lockIsFree(scene.journal()));
}

// Under a file size limit below the record's size, the save that breaks it
// fails as any failed save does, instead of ending the connector by
// SIGXFSZ: the failure line, the agent's tree ended, and no record file cut
// short: the record stays as last saved, which the next run closes.
TEST(LocalTest, AFileSizeLimitFailsTheSaveNotTheConnector) {
  const testutil::OrphanReaper reaper;
  const std::string big(3000, 'x');
  Scene scene(std::string(kEscapingHelper) + "read line\necho '{\"kind\":\"PROGRESS\",\"text\":\"" +
              big + "\"}'\nexec sleep 60\n");
  const testutil::MarkedSleep sleeper(scene.dir);
  const Outcome got = testutil::runProgram(
      {testutil::testSetting("CONNECTOR_TEST_LAUNCHER"), "--fsize", "2048", "--",
       testutil::connectorExe(), "local-test", scene.configPath, scene.jobPath, scene.state});
  expectFailureLine(got);
  EXPECT_TRUE(sleeper.running().empty());
  EXPECT_TRUE(lockIsFree(scene.journal()));
  const connector::Record record = loadRecord(scene.journal());  // no .pending- file either
  EXPECT_EQ(record.Phase, "RUNNING");
  EXPECT_EQ(kindsOf(record), std::vector<std::string>{"ACKNOWLEDGED"});

  expectFailureLine(scene.localTest());
  EXPECT_EQ(scene.starts(), 1);
  EXPECT_EQ(loadRecord(scene.journal()).Phase, "INTERRUPTED");
}

// The example agents shipped with the project, run through local-test by the
// example script, and through the checker with the files the script wrote.
TEST(Examples, AgentsFinishThroughLocalTestAndTheChecker) {
  const std::string examples = testutil::testSetting("CONNECTOR_SOURCE_DIR") + "/examples";
  for (const char* agent : {"agent.sh", "agent.py", "agent.js"}) {
    SCOPED_TRACE(agent);
    testutil::TempDir dir;
    const Outcome got =
        testutil::runProgram({"/bin/sh", examples + "/run-example.sh", testutil::connectorExe(),
                              examples + "/" + agent, dir.path("state")});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find(kLocalSuccess), std::string::npos) << got.out;
    const connector::Record record = loadRecord(dir.path("state/private-state"));
    EXPECT_EQ(record.Phase, "FINISHED");
    expectAllDelivered(record, dir.path("state/fixture-relay"));

    const Outcome checked = testutil::runProgram(
        {testutil::checkExe(), "agent", dir.path("state/config.json"), dir.path("state/job.json")});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("Outcome: local-test would record FINISHED (the RESULT on line 2)"),
              std::string::npos)
        << checked.out;
  }
}

// Under umask 0002, the default of many desktops, a new directory is writable
// by the user's group, which may have other members (nobody's has, on most
// systems): the example script makes its state directory private all the
// same, so that the connector takes it.
TEST(Examples, TheScriptMakesItsStatePrivateWhateverTheMask) {
  if (const auto why = OrdinaryUser::unable()) GTEST_SKIP() << *why;
  const std::string examples = testutil::testSetting("CONNECTOR_SOURCE_DIR") + "/examples";
  testutil::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), OrdinaryUser::kId, OrdinaryUser::kId), 0);
  const OrdinaryUser user{0002};
  const Outcome got = user.start({"/bin/sh", examples + "/run-example.sh", testutil::connectorExe(),
                                  examples + "/agent.sh", dir.path("new/state")});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find(kLocalSuccess), std::string::npos) << got.out;
  EXPECT_EQ(testutil::modeOf(dir.path("new")), 0700u);
  EXPECT_EQ(testutil::modeOf(dir.path("new/state")), 0700u);
}

}  // namespace
