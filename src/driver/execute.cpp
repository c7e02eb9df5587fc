#include "driver/execute.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/process_adapter.hpp"
#include "engine/engine.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/context.hpp"
#include "system/directory.hpp"
#include "system/error.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"
#include "system/text.hpp"
#include "system/time.hpp"

namespace protocol = connector::protocol;

namespace driver {
namespace {

constexpr std::int64_t kDemoLeaseSeconds = 300;

// Closes the journal, and so releases the owner lock, on every way out of
// execute. A failed close changes nothing about the run's outcome.
struct JournalCloser {
  connector::Journal& journal;
  ~JournalCloser() { [[maybe_unused]] const std::error_code ignored = journal.Close(); }
};

// The running executable as the kernel names it. A binary replaced or removed
// while it runs gets " (deleted)" appended to that name; the path without it
// is where a new copy would be found.
[[nodiscard]] connector::Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return connector::fail(connector::lastError());
    // A result that fills the buffer may have been cut short: try a larger one.
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

// 16 bytes from the kernel's strong random source as 32 lowercase hex digits.
[[nodiscard]] connector::Result<std::string> randomJobID() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return connector::fail(connector::lastError());
    got += static_cast<std::size_t>(n);
  }
  return connector::lowerHex(bytes);
}

}  // namespace

std::error_code execute(const std::string& stateDir, Cycles cycles, const connector::Config& config,
                        const connector::Assignment& assignment, const connector::StopRequest& stop,
                        const Observers& observers) {
  // A configuration that breaks a rule stops the run before the state
  // directory is touched.
  if (auto ec = config.Validate()) return ec;

  // From here on every comparison sees the assignment exactly as the journal
  // and the relay will store it.
  auto passed = connector::AsStored(assignment);
  if (!passed) return passed.error();
  const connector::Assignment& stored = *passed;

  // The state directory is opened once, by its lexically cleaned path as
  // the names inside it always were; the journal and the relay reach their
  // directories through it, whatever happens to that path meanwhile.
  auto state = connector::openStateDirectory(connector::joinPath(stateDir, "."));
  if (!state) return state.error();
  auto opened = connector::OpenJournal(*state, connector::kJournalDirName);
  if (!opened) return opened.error();
  connector::Journal& journal = *opened;
  const JournalCloser closer{journal};

  connector::FixtureRelay relay(stored, *state, connector::kRelayDirName);
  connector::ProcessAdapter adapter(config, observers.run);
  connector::Engine engine(config, journal, relay, adapter, connector::Now, stop, observers.cycle);

  const connector::Context ctx = connector::Context::Background();
  // A stop request cuts a cycle short (ErrInterrupted) only while there is
  // work to cut; once a cycle has ended, its record speaks for the job, and
  // demo's second cycle, which only finds the record, runs all the same.
  for (int cycle = cycles == Cycles::Two ? 2 : 1; cycle > 0; --cycle) {
    if (auto ec = engine.RunOnce(ctx)) return ec;
  }

  auto record = journal.Load(stored);
  if (!record) return record.error();
  if (!record->has_value() || (*record)->Phase != protocol::kFinished)
    return connector::ErrNotFinished;
  return {};
}

std::error_code runDemo(const std::string& folder) {
  if (auto ec = connector::makeNewStateDirectory(folder)) return ec;
  auto exe = executablePath();
  if (!exe) return exe.error();

  connector::Config config;
  config.AccountID = "local-demo-owner";
  config.DeviceID = "local-demo-computer";
  config.AgentID = "fixture-agent";
  config.Executable = *exe;
  config.Arguments = {"fixture-agent"};
  config.Workspace = folder;
  config.TimeoutSeconds = 10;

  auto jobID = randomJobID();
  if (!jobID) return jobID.error();

  connector::Assignment assignment;
  assignment.JobID = *jobID;
  assignment.Generation = 1;
  assignment.AccountID = config.AccountID;
  assignment.DeviceID = config.DeviceID;
  assignment.AgentID = config.AgentID;
  assignment.LeaseID = "fixture-only";
  assignment.LeaseExpiresAt = connector::addSeconds(connector::Now(), kDemoLeaseSeconds);
  assignment.TaskTitle = "Prove local task delivery";
  assignment.TaskNotes = "";
  assignment.Instructions = "Return a fixture result";
  assignment.DefinitionOfDone = "Result for owner review; do not complete a native task";

  return execute(folder, Cycles::Two, config, assignment, connector::signalledStop());
}

std::error_code runLocalTest(const std::string& configPath, const std::string& jobPath,
                             const std::string& stateDir) {
  // Either file may be a FIFO whose writer is awaited: a stop signal ends
  // that wait (EINTR), but one that came already would not.
  const connector::StopRequest& stop = connector::signalledStop();
  if (stop.requested()) return connector::ErrInterrupted;
  auto configText = connector::ReadBounded(configPath, protocol::kMaxConfigBytes);
  if (!configText) return configText.error();
  connector::Config config;
  if (auto ec = connector::DecodeStrict(*configText, config)) return ec;

  if (stop.requested()) return connector::ErrInterrupted;
  auto jobText = connector::ReadBounded(jobPath, protocol::kMaxJobBytes);
  if (!jobText) return jobText.error();
  connector::Assignment assignment;
  if (auto ec = connector::DecodeStrict(*jobText, assignment)) return ec;

  return execute(stateDir, Cycles::One, config, assignment, stop);
}

}  // namespace driver
