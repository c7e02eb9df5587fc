// The end of the agent's process tree, attacked through the built executable:
// trees that are large, that fork while they are ended, or hold a process
// stuck in the kernel; processes around the connector that are not the
// agent's; signals that come while the agent starts, or that the connector
// inherited blocked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.hpp"
#include "records/json.hpp"
#include "records/records.hpp"
#include "scene.hpp"
#include "testutil.hpp"

namespace {

namespace fs = std::filesystem;
using testutil::Outcome;
using testutil::procFile;
using testutil::runningWith;

constexpr uid_t kOrdinaryUser = 65534;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool waitUntil(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool lockIsFree(const std::string& journalDir) {
  const int fd = ::open((journalDir + "/connector.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string phaseOf(const std::string& journalDir) {
  for (const auto& name : testutil::entries(journalDir)) {
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    connector::Record record;
    if (connector::DecodeStrict(testutil::readFile(journalDir + "/" + name), record)) return "";
    return record.Phase;
  }
  return "";
}

// A scene whose processes all carry its folder in their arguments, and the
// sleep they run: $S, a link to sleep(1) in the folder.
struct TreeScene : testutil::Scene {
  explicit TreeScene(const std::string& body, std::int64_t timeoutSeconds = 60) {
    agentPath = dir.path("agent.sh");
    agent = "#!/bin/sh\nread line\nS='" + sleep + "'\n" + body;
    config = testutil::configText(agentPath, work, timeoutSeconds);
    if (::symlink("/bin/sleep", sleep.c_str()) != 0) throw std::runtime_error("symlink");
    write();
  }
  ~TreeScene() {
    for (int round = 0; round < 5; ++round) {
      for (const pid_t pid : runningWith(dir.path())) ::kill(pid, SIGKILL);
    }
  }

  // Hands the folder and all in it to the ordinary user.
  void giveToUser() const {
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0) << e.path();
    }
    ASSERT_EQ(::chown(dir.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  }

  std::vector<std::string> localTestArgv() const {
    return {testutil::connectorExe(), "local-test", configPath, jobPath, state};
  }

  std::vector<pid_t> left() const { return runningWith(dir.path()); }

  std::string sleep = dir.path("marked-sleep");
};

const char kProgress[] = "echo '{\"kind\":\"PROGRESS\",\"text\":\"p\"}'\n";

// A file system that can be frozen, mounted for one test: an ext4 image on
// a loop device. Unfrozen and unmounted when it goes.
class FreezableMount {
 public:
  explicit FreezableMount(const testutil::TempDir& dir)
      : image(dir.path("fs.img")), point(dir.path("frozen")) {}
  ~FreezableMount() {
    if (frozen) thaw();
    if (mounted) ::umount2(point.c_str(), MNT_DETACH);
  }

  // Why it cannot be set up, if it cannot.
  std::optional<std::string> setUp() {
    if (auto why = testutil::cannotPlayAnotherUser()) return why;
    ::mkdir(point.c_str(), 0755);
    const Outcome made = testutil::runProgram({"/bin/sh", "-c",
                                               "truncate -s 32M \"$0\" && mkfs.ext4 -q \"$0\" && "
                                               "mount -o loop \"$0\" \"$1\" && chmod 0777 \"$1\"",
                                               image, point});
    if (made.status != 0) return "cannot mount a loop file system here: " + made.err;
    mounted = true;
    const Outcome freeze = testutil::runProgram({"/bin/sh", "-c", "fsfreeze -f \"$0\"", point});
    if (freeze.status != 0) return "fsfreeze is refused here: " + freeze.err;
    frozen = true;
    return std::nullopt;
  }

  void thaw() {
    testutil::runProgram({"/bin/sh", "-c", "fsfreeze -u \"$0\"", point});
    frozen = false;
  }

  const std::string& path() const { return point; }

 private:
  std::string image, point;
  bool mounted = false, frozen = false;
};

// Trees that each defeated a sweep with one deadline for all: after the
// agent's failed exit, nothing of the tree is left the moment the connector
// has ended, and the lock is free. Where the test runs as root, the
// connector runs as an ordinary user, so that a limit of processes binds.
TEST(TreeEnd, EveryAttackedTreeEndsWithAFailedRun) {
  const struct Case {
    const char* name;
    std::string agent;
    int nproc;  // the user's limit of processes (ulimit -u); 0: none set
  } cases[] = {
      {"a fork bomb out of the agent's session, under ulimit -u 100",
       std::string(kProgress) +
           "exec perl -MPOSIX=setsid -MTime::HiRes=sleep -e "
           "'unless (fork) { setsid; fork while 1 } sleep 0.5; exit 1' \"$S\"\n",
       100},
      {"2,000 idle children of a helper in a session of its own",
       "setsid sh -c 'i=0; while [ $i -lt 2000 ]; do \"$0\" 60 & i=$((i+1)); done; : >ready; "
       "wait' \"$S\" </dev/null >/dev/null 2>&1 &\n"
       "until [ -e ready ]; do sleep 0.05; done\n" +
           std::string(kProgress) + "exit 1\n",
       0},
      {"64 fast forkers out of the agent's group",
       "i=0; while [ $i -lt 64 ]; do setsid sh -c 'while :; do \"$0\" 0; done' \"$S\" "
       "</dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "\"$S\" 0.3\n" +
           std::string(kProgress) + "exit 1\n",
       0},
  };
  const bool asUser = !testutil::cannotRunProgramsAsAnotherUser();
  const testutil::OrphanReaper reaper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nproc > 0 && !asUser) {
      std::printf("skipped \"%s\": %s\n", c.name,
                  testutil::cannotRunProgramsAsAnotherUser()->c_str());
      continue;
    }
    TreeScene scene(c.agent);
    std::vector<std::string> argv{testutil::testSetting("CONNECTOR_TEST_LAUNCHER")};
    if (c.nproc > 0) argv.insert(argv.end(), {"--nproc", std::to_string(c.nproc)});
    if (asUser) {
      scene.giveToUser();
      argv.insert(argv.end(), {"--user", std::to_string(kOrdinaryUser)});
    }
    argv.push_back("--");
    for (const std::string& arg : scene.localTestArgv()) argv.push_back(arg);
    const Outcome got = testutil::runProgram(argv);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, cli::kFailureLine);
    EXPECT_EQ(scene.left(), std::vector<pid_t>{});
    EXPECT_TRUE(lockIsFree(scene.journal()));
    EXPECT_EQ(phaseOf(scene.journal()), "FAILED");
  }
}

// A process stuck in the kernel (a write to a frozen file system) stops
// nothing else from being killed: its killable child ends with the run,
// which gives up on the stuck one only; once the file system thaws, the
// SIGKILL it got ends it, and with it the lock.
TEST(TreeEnd, AProcessStuckInTheKernelShieldsNoOther) {
  TreeScene scene(
      "sh -c '\"$0\" 60 & : >ready; echo x >\"$1/file\"' \"$S\" \"$(dirname \"$PWD\")/frozen\" "
      "</dev/null >/dev/null 2>&1 &\n"
      "until [ -e ready ]; do sleep 0.01; done\n\"$S\" 0.2\n" +
      std::string(kProgress) + "exit 1\n");
  FreezableMount mount(scene.dir);
  if (auto why = mount.setUp()) GTEST_SKIP() << *why;
  const testutil::OrphanReaper reaper;

  const Outcome got = scene.localTest();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, cli::kFailureLine);
  // The stuck shell alone is left, its sleep ended.
  const std::vector<pid_t> left = scene.left();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(procFile("/proc/" + std::to_string(left[0]) + "/cmdline").rfind("sh", 0), 0u);

  mount.thaw();
  EXPECT_TRUE(waitUntil([&] {
    testutil::OrphanReaper::collect();
    return scene.left().empty();
  }));
  EXPECT_TRUE(lockIsFree(scene.journal()));
}

// A shell's background job is the connector's child before the agent
// starts: it is no part of the agent's tree, and lives on after a failed run.
TEST(TreeEnd, AChildFromBeforeTheAgentIsNeverSignalled) {
  TreeScene scene("setsid \"$S\" 60 </dev/null >/dev/null 2>&1 &\n" + std::string(kProgress) +
                  "exit 1\n");
  const std::string job = scene.dir.path("job-sleep");
  ASSERT_EQ(::symlink("/bin/sleep", job.c_str()), 0);
  std::vector<std::string> argv{"/bin/bash", "-c",
                                "\"$0\" 300 </dev/null >/dev/null 2>&1 & exec \"$@\"", job};
  for (const std::string& arg : scene.localTestArgv()) argv.push_back(arg);
  const testutil::OrphanReaper reaper;

  const Outcome got = testutil::runProgram(argv);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, cli::kFailureLine);
  // The agent's helper is gone; the background job, the only one left, lives.
  const std::vector<pid_t> left = scene.left();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(procFile("/proc/" + std::to_string(left[0]) + "/cmdline").find(job), std::string::npos);
}

// In a pid namespace made without a /proc of its own, /proc names the
// processes by their numbers outside it. A decoy inside the namespace whose
// number there is the helper's number outside is not killed: only the
// agent's group is, and the connector's tree end says so (the helper that
// left the group is left).
TEST(TreeEnd, APidNamespaceWithoutItsOwnProcIsNotSweptByForeignNumbers) {
  if (auto why = testutil::cannotPlayAnotherUser()) GTEST_SKIP() << *why;
  TreeScene scene(
      // The helper's number outside, read by the shell itself: /proc/self
      // there names the host's number.
      "setsid sh -c 'read -r id rest </proc/self/stat; echo $id >outside.new; mv outside.new "
      "outside; exec \"$0\" 60' "
      "\"$S\" </dev/null >/dev/null 2>&1 &\n"
      // No fork in the namespace while the decoy is made: a busy wait.
      "while [ ! -e decoy ]; do :; done\n" +
      std::string(kProgress) + "exit 1\n");
  // In the namespace: its first process makes the decoy, with the helper's
  // outside number as its inside one, once the helper has noted it; the
  // connector runs beside it, and the namespace lives until "done".
  const std::string inside =
      "cd \"$0\"\n"
      "(until [ -e outside ]; do sleep 0.01; done\n"
      " echo $(( $(cat outside) - 1 )) >/proc/sys/kernel/ns_last_pid\n"
      " \"$0/../decoy-sleep\" 300 &\n"
      " echo $! >decoy.new; mv decoy.new decoy) &\n"
      "shift 2; \"$@\"; echo $? >status\n"
      "until [ -e done ]; do sleep 0.05; done\n";
  std::vector<std::string> argv{"/usr/bin/unshare", "-p",        "-f",    "/bin/sh", "-c", inside,
                                scene.work,         scene.sleep, "unused"};
  for (const std::string& arg : scene.localTestArgv()) argv.push_back(arg);
  const testutil::OrphanReaper reaper;
  ASSERT_EQ(::symlink("/bin/sleep", scene.dir.path("decoy-sleep").c_str()), 0);
  testutil::Running ns(argv, scene.dir.path("out"), scene.dir.path("err"));
  ASSERT_TRUE(waitUntil([&] { return exists(scene.work + "/status"); }))
      << testutil::readFile(scene.dir.path("err"));
  if (!exists(scene.work + "/decoy") ||
      testutil::readFile(scene.work + "/decoy") != testutil::readFile(scene.work + "/outside")) {
    testutil::writeFile(scene.work + "/done", "");
    ns.wait();
    GTEST_SKIP() << "the decoy did not get the helper's number (another process took it)";
  }
  EXPECT_EQ(testutil::readFile(scene.work + "/status"), "1\n");
  // The decoy and the helper both run: nothing was killed by a number
  // from /proc.
  EXPECT_EQ(runningWith(scene.work + "/../decoy-sleep").size(), 1u);
  const std::string helper = "/proc/" + testutil::readFile(scene.work + "/outside");
  EXPECT_FALSE(procFile(helper.substr(0, helper.size() - 1) + "/cmdline").empty());
  testutil::writeFile(scene.work + "/done", "");
  ns.wait();
}

// Two stop signals that come while the agent starts (made slow here by
// strace, which holds the start's clone for a second) are held until the
// handler knows the agent: the first ends the agent's tree, the second the
// connector, as two signals during the run do. Nothing of the tree is left
// to hold the lock, and the next run records the job INTERRUPTED.
TEST(TreeEnd, StopSignalsDuringTheAgentsStartEndItsTree) {
  TreeScene scene(": >begun\n\"$S\" 60 &\n" + std::string(kProgress) + "wait\n");
  // The connector alone is traced: strace ends with it.
  std::vector<std::string> argv{"/usr/bin/strace",
                                "-qq",
                                "-o",
                                "/dev/null",
                                "-e",
                                "trace=clone",
                                "-e",
                                "inject=clone:delay_enter=1000000:when=1"};
  for (const std::string& arg : scene.localTestArgv()) argv.push_back(arg);
  const testutil::OrphanReaper reaper;
  testutil::Running traced(argv, scene.dir.path("out"), scene.dir.path("err"));
  // The connector is strace's child; the acknowledgment is written before the start.
  pid_t connector = 0;
  ASSERT_TRUE(waitUntil([&] {
    const std::string children = procFile("/proc/" + std::to_string(traced.pid()) + "/task/" +
                                          std::to_string(traced.pid()) + "/children");
    if (!children.empty()) connector = std::stoi(children);
    return connector > 0 && exists(scene.relay() + "/event-1.json");
  })) << testutil::readFile(scene.dir.path("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still held in its start: the agent has not got its input line.
  EXPECT_FALSE(exists(scene.work + "/begun"));
  ASSERT_EQ(::kill(connector, SIGINT), 0);
  ASSERT_EQ(::kill(connector, SIGTERM), 0);
  traced.wait();
  EXPECT_EQ(scene.left(), std::vector<pid_t>{});
  EXPECT_TRUE(lockIsFree(scene.journal()));

  const Outcome next = scene.localTest();
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(next.err, cli::kFailureLine);
  EXPECT_EQ(phaseOf(scene.journal()), "INTERRUPTED");
}

// A stop signal's handler ends an ordinary tree completely, the helper that
// left for a session of its own too, and the report says so. The agent
// often dies of its SIGKILL before the handler has looked at it: that death
// counts as the round's progress, so the handler goes on to what it hands
// over instead of giving up as if it were stuck in the kernel. Repeated,
// since how fast the agent dies varies.
TEST(TreeEnd, AStopSignalEndsAnOrdinaryTreeCompletely) {
  TreeScene scene(
      "setsid \"$S\" 60 </dev/null >/dev/null 2>&1 &\n\"$S\" 60 </dev/null >/dev/null 2>&1 &\n" +
      std::string(kProgress) + "wait\n");
  const testutil::OrphanReaper reaper;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testutil::Running checker({testutil::checkExe(), "agent", scene.configPath, scene.jobPath},
                              scene.dir.path("out"), scene.dir.path("err"));
    ASSERT_TRUE(waitUntil([&] {
      return testutil::readFile(scene.dir.path("out")).find("line 1: accepted") !=
             std::string::npos;
    }));
    ASSERT_EQ(::kill(checker.pid(), SIGTERM), 0);
    const Outcome got = checker.wait();
    EXPECT_EQ(got.status, 128 + SIGTERM);
    EXPECT_NE(got.out.find("Ended with it: 2 more processes"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("Not all of its tree"), std::string::npos) << got.out;
    EXPECT_EQ(scene.left(), std::vector<pid_t>{});
  }
}

// A connector started with the stop signals blocked (as some supervisors
// leave them) unblocks them: SIGTERM ends the job as it would otherwise.
TEST(TreeEnd, StopSignalsInheritedBlockedStillStopTheConnector) {
  TreeScene scene("\"$S\" 60 &\n" + std::string(kProgress) + "wait\n");
  std::vector<std::string> argv{testutil::testSetting("CONNECTOR_TEST_LAUNCHER")};
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    argv.insert(argv.end(), {"--block", std::to_string(sig)});
  }
  argv.push_back("--");
  for (const std::string& arg : scene.localTestArgv()) argv.push_back(arg);
  const testutil::OrphanReaper reaper;
  testutil::Running connector(argv, scene.dir.path("out"), scene.dir.path("err"));
  ASSERT_TRUE(waitUntil([&] { return exists(scene.relay() + "/event-2.json"); }));
  ASSERT_EQ(::kill(connector.pid(), SIGTERM), 0);
  const Outcome got = connector.wait();
  EXPECT_EQ(got.status, 128 + SIGTERM);
  EXPECT_EQ(got.err, cli::kFailureLine);
  EXPECT_EQ(scene.left(), std::vector<pid_t>{});
  EXPECT_EQ(phaseOf(scene.journal()), "INTERRUPTED");
}

// A cgroup v2 hierarchy for one test, with a cgroup of the test's own in it
// that the connector's launcher moves into: at /sys/fs/cgroup, or at
// /sys/fs/cgroup/unified (a hybrid layout), which the launcher then binds
// over /sys/fs/cgroup in a mount namespace of its own, as a unified layout
// has it. The test runs as root, so the cgroup is its user's.
class OwnCgroup {
 public:
  OwnCgroup() {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      struct statfs fs {};
      if (::statfs(root, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) {
        hierarchy = root;
        break;
      }
    }
    if (hierarchy.empty()) return;
    name = "/connector-test-" + std::to_string(::getpid());
    if (::mkdir((hierarchy + name).c_str(), 0755) != 0) name.clear();
  }
  ~OwnCgroup() {
    if (name.empty()) return;
    // What is left in it (nothing, when the test passes) first.
    for (const std::string& sub : subgroups()) ::rmdir((hierarchy + name + "/" + sub).c_str());
    waitUntil([&] { return ::rmdir((hierarchy + name).c_str()) == 0 || errno != EBUSY; },
              std::chrono::seconds(5));
  }

  std::optional<std::string> unable() const {
    if (auto why = testutil::cannotPlayAnotherUser()) return why;
    if (hierarchy.empty()) return "no cgroup v2 hierarchy here";
    if (name.empty()) return "cannot make a cgroup in " + hierarchy;
    if (!exists(hierarchy + name + "/cgroup.kill")) return "the kernel has no cgroup.kill";
    return std::nullopt;
  }

  // The launcher's options that start the program in it.
  std::vector<std::string> launcherOptions() const {
    std::vector<std::string> options;
    if (hierarchy != "/sys/fs/cgroup") {
      options = {"--bind", hierarchy + "=/sys/fs/cgroup"};
    }
    options.insert(options.end(), {"--cgroup", "/sys/fs/cgroup" + name});
    return options;
  }

  // The cgroups made in it.
  std::vector<std::string> subgroups() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(hierarchy + name)) {
      if (e.is_directory()) found.push_back(e.path().filename().string());
    }
    return found;
  }

 private:
  std::string hierarchy, name;
};

// Where this process's user has a cgroup of its own, the agent starts in a
// cgroup below it, and a failed run ends that cgroup at once with
// cgroup.kill: a fork bomb out of the agent's session included. The checker
// says so, and the agent's cgroup is gone after the run.
TEST(TreeEnd, AnOwnCgroupIsEndedAtOnce) {
  const OwnCgroup cgroup;
  if (auto why = cgroup.unable()) GTEST_SKIP() << *why;
  TreeScene scene(
      "setsid \"$S\" 60 </dev/null >/dev/null 2>&1 &\n" + std::string(kProgress) +
      "exec perl -MPOSIX=setsid -MTime::HiRes=sleep -e "
      "'unless (fork) { setsid; for (1 .. 200) { fork or last } sleep 60 } sleep 0.5; exit 1' "
      "\"$S\" </dev/null >/dev/null 2>&1\n");
  std::vector<std::string> argv{testutil::testSetting("CONNECTOR_TEST_LAUNCHER")};
  for (const std::string& option : cgroup.launcherOptions()) argv.push_back(option);
  argv.insert(argv.end(),
              {"--", testutil::checkExe(), "run", scene.configPath, scene.jobPath, scene.state});
  const testutil::OrphanReaper reaper;
  const Outcome got = testutil::runProgram(argv);
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_NE(got.out.find("Its tree was ended through a cgroup of its own (cgroup.kill)"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(scene.left(), std::vector<pid_t>{});
  EXPECT_TRUE(lockIsFree(scene.journal()));
  EXPECT_EQ(cgroup.subgroups(), std::vector<std::string>{});
}

}  // namespace
