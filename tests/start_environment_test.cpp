// The connector keeps its promises to the agent whatever environment starts
// it: signals ignored or blocked by its parent, standard descriptors closed,
// other descriptors left open. Each case starts the built executable through
// a compiled launcher and reads what a compiled probe agent reports.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "scene.hpp"
#include "testutil.hpp"

namespace {

using testutil::Outcome;
using testutil::testSetting;

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

using testutil::ProbeReport;

// A local test whose agent is the probe, in a fresh temporary folder.
class StartEnvironmentTest : public ::testing::Test {
 protected:
  StartEnvironmentTest() {
    ::mkdir(work.c_str(), 0700);
    testutil::writeFile(configPath,
                        testutil::configText(testSetting("CONNECTOR_TEST_PROBE"), work, 30));
    testutil::writeFile(jobPath, testutil::jobText());
  }

  // Runs the connector's `args` through the launcher with `options`.
  static Outcome launch(const std::vector<std::string>& options,
                        const std::vector<std::string>& args) {
    std::vector<std::string> argv{testSetting("CONNECTOR_TEST_LAUNCHER")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(testutil::connectorExe());
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runProgram(argv);
  }

  Outcome localTest(const std::vector<std::string>& options) const {
    return launch(options, {"local-test", configPath, jobPath, state});
  }

  testutil::TempDir dir;
  std::string work = dir.path("work");
  std::string state = dir.path("state");
  std::string configPath = dir.path("config.json");
  std::string jobPath = dir.path("job.json");
};

// The agent gets exactly its three pipes and the owner lock, above them; the
// dispositions the connector started with, but SIGCHLD, SIGPIPE and SIGXFSZ
// (which the connector sets itself) at their defaults; no signal blocked; the C
// library's internal signals as they came (not ignored); and a session of
// its own.
TEST_F(StartEnvironmentTest, AgentStartsAsTheConnectorWasStartedWhateverItsParentLeft) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t ignored;
    std::uint64_t blocked;
  } cases[] = {
      {"nothing unusual", {}, 0, 0},
      {"SIGCHLD ignored", {"--ignore", "17"}, 0, 0},
      {"SIGPIPE ignored", {"--ignore", "13"}, 0, 0},
      {"SIGHUP ignored, passed on", {"--ignore", "1"}, bit(SIGHUP), 0},
      {"SIGXFSZ ignored, passed on", {"--ignore", "25"}, bit(SIGXFSZ), 0},
      {"SIGUSR1 blocked, not passed on", {"--block", "10"}, 0, 0},
      {"SIGTERM and SIGCHLD blocked", {"--block", "15", "--block", "17"}, 0, 0},
      {"standard input closed", {"--close", "0"}, 0, 0},
      {"standard output closed", {"--close", "1"}, 0, 0},
      {"standard error closed", {"--close", "2"}, 0, 0},
      {"all three closed", {"--close", "0", "--close", "1", "--close", "2"}, 0, 0},
      {"descriptor 5 inherited", {"--open", "5=/etc/hostname"}, 0, 0},
      {"descriptor 3 inherited", {"--open", "3=/etc/hostname"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    std::filesystem::remove(work + "/probe.txt");

    const Outcome got = localTest(c.options);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const ProbeReport report = testutil::readProbeReport(work + "/probe.txt");
    EXPECT_EQ(report.ignored, c.ignored) << std::hex << report.ignored;
    EXPECT_EQ(report.blocked, c.blocked) << std::hex << report.blocked;
    EXPECT_EQ(report.sid, report.pid);

    EXPECT_EQ(report.fds.size(), 4u);
    if (report.fds.size() != 4u) continue;
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(report.fds.at(fd).rfind("pipe:", 0), 0u) << fd << " " << report.fds.at(fd);
    }
    const auto lock = report.fds.rbegin();
    EXPECT_GE(lock->first, 3);
    EXPECT_EQ(lock->second, state + "/private-state/connector.lock");
  }
}

// A parent that ignores SIGCHLD would let the kernel reap the agent and take
// its exit status: the connector sets the default back before any start.
TEST_F(StartEnvironmentTest, DemoSucceedsUnderAnIgnoredSigchld) {
  const Outcome got = launch({"--ignore", "17"}, {"demo", dir.path("demo")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out.rfind("Local fixture passed:", 0), 0u) << got.out;
}

}  // namespace
