// The connector's side of the table of files in tests/data/schema/, whose
// other side scripts/check-schemas.py judges with the JSON Schemas of
// docs/schema/. Each file goes through the reading and the rules that the
// connector applies to that kind of file, and its name says the verdict:
// accepted- and only-schema-refuses- files must pass, refused- and
// only-connector-refuses- files must fail. A schema and the connector that
// start to disagree on a file of the table fail one of the two sides.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/agent_protocol.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "sample_values.hpp"
#include "system/context.hpp"
#include "system/directory.hpp"
#include "system/file_io.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::TempDir;

// The configuration that every job of the table is judged against: the
// identities the table's jobs carry, and files that exist on every machine.
Config tableConfig() {
  return Config{"table-account", "table-device", "table-agent", "/bin/sh", {}, "/", 60};
}

// A job of the table configuration that passes every rule: the sample job
// with the table's identities and a lease an hour from now.
Assignment tableAssignment() {
  const Config config = tableConfig();
  Assignment a = samples::sampleAssignment();
  a.AccountID = config.AccountID;
  a.DeviceID = config.DeviceID;
  a.AgentID = config.AgentID;
  a.LeaseExpiresAt = addSeconds(Now(), 3600);
  return a;
}

// local-test: the configuration file read within its limit, strictly, then its rules.
std::error_code judgeConfig(const std::string& path) {
  auto text = ReadBounded(path, protocol::kMaxConfigBytes);
  if (!text) return text.error();
  Config config;
  if (auto ec = DecodeStrict(*text, config)) return ec;
  return config.Validate();
}

// local-test: the job file read the same way, then judged against the
// configuration and the clock.
std::error_code judgeJob(const std::string& path) {
  auto text = ReadBounded(path, protocol::kMaxJobBytes);
  if (!text) return text.error();
  Assignment job;
  if (auto ec = DecodeStrict(*text, job)) return ec;
  return job.Validate(Now(), tableConfig());
}

// The connector writes the input line only from a job that passed the rules,
// and only when the line fits its limit; the fixture agent reads it strictly.
std::error_code judgeAgentInput(const std::string& path) {
  const std::string text = testutil::readFile(path);
  AgentInput input;
  if (auto ec = DecodeStrict(text, input)) return ec;
  Assignment job = tableAssignment();
  job.JobID = input.JobID;
  job.Generation = input.Generation;
  job.TaskTitle = input.TaskTitle;
  job.TaskNotes = input.TaskNotes;
  job.Instructions = input.Instructions;
  job.DefinitionOfDone = input.DefinitionOfDone;
  if (auto ec = job.Validate(Now(), tableConfig())) return ec;
  auto line = AgentInputLine(job);
  if (!line) return line.error();
  return {};
}

// One output line, its line feed removed as the line splitter does.
std::error_code judgeAgentOutput(const std::string& path) {
  std::string line = testutil::readFile(path);
  if (line.ends_with('\n')) line.pop_back();
  Output output;
  return ReadOutputLine(line, output).failure;
}

// The journal loads a record only for a claimed job that passed the rules,
// and refuses a stored one that differs from it in anything but the lease: so
// a record can be loaded exactly when its own assignment, with a lease that
// holds, passes the rules for a configuration of its identities, and Load's
// own checks pass for that assignment.
std::error_code judgeRecord(const std::string& path) {
  auto bytes = readOwnFile(path, protocol::kMaxRecordBytes);
  if (!bytes) return bytes.error();
  Record record;
  if (auto ec = DecodeStrict(*bytes, record)) return ec;
  Assignment claimed = record.Assignment;
  claimed.LeaseID = "table-lease";
  claimed.LeaseExpiresAt = addSeconds(Now(), 3600);
  Config config = tableConfig();
  config.AccountID = claimed.AccountID;
  config.DeviceID = claimed.DeviceID;
  config.AgentID = claimed.AgentID;
  if (auto ec = config.Validate()) return ec;
  if (auto ec = claimed.Validate(Now(), config)) return ec;
  return DecodeRecord(*bytes, RecordFileName(claimed), &claimed).refused.failure;
}

// An event file as the relay meets it: stored under its sequence, and read
// back when the event is delivered again for a job that passed the rules.
// The relay compares it with the event the engine delivers, whose id the
// engine makes by the event id rule; the journal refuses an event in a record
// whose id breaks that rule, so the id is held to it here too.
std::error_code judgeEvent(const std::string& path) {
  auto bytes = readOwnFile(path, protocol::kMaxEventFileBytes);
  if (!bytes) return bytes.error();
  Event event;
  if (auto ec = DecodeStrict(*bytes, event)) return ec;
  Assignment claimed = tableAssignment();
  claimed.JobID = event.JobID;
  claimed.Generation = event.Generation;
  if (auto ec = claimed.Validate(Now(), tableConfig())) return ec;
  if (event.EventID != MakeEventID(event.JobID, event.Generation, event.Sequence)) {
    return ErrInvalid;
  }

  TempDir dir;
  std::filesystem::create_directory(dir.path("relay"));
  if (event.Sequence > 0) {
    testutil::writeFile(dir.path("relay/" + EventFileName(event.Sequence)), *bytes);
  }
  auto parent = openStateDirectory(dir.path());
  if (!parent) return parent.error();
  FixtureRelay relay(claimed, *parent, "relay");
  return relay.Deliver(Context::Background(), claimed, event);
}

struct Kind {
  const char* directory;
  std::error_code (*judge)(const std::string& path);
};

constexpr std::array<Kind, 6> kKinds{{
    {"config", judgeConfig},
    {"job", judgeJob},
    {"agent-input", judgeAgentInput},
    {"agent-output", judgeAgentOutput},
    {"record", judgeRecord},
    {"event", judgeEvent},
}};

struct Verdict {
  std::string_view prefix;
  bool accepted;  // by the connector
};

constexpr std::array<Verdict, 4> kVerdicts{{
    {"accepted-", true},
    {"only-schema-refuses-", true},
    {"refused-", false},
    {"only-connector-refuses-", false},
}};

TEST(SchemaTableTest, TheConnectorJudgesEveryFileAsItsNameSays) {
  const std::filesystem::path table = testutil::testSetting("CONNECTOR_TEST_DATA") + "/schema";
  for (const Kind& kind : kKinds) {
    const std::vector<std::string> names = testutil::entries((table / kind.directory).string());
    EXPECT_FALSE(names.empty()) << "no files in " << kind.directory;
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(kind.directory) + "/" + name);
      const Verdict* verdict = nullptr;
      for (const Verdict& v : kVerdicts) {
        if (name.starts_with(v.prefix)) verdict = &v;
      }
      ASSERT_NE(verdict, nullptr) << "the name begins with no verdict";
      const std::error_code got = kind.judge((table / kind.directory / name).string());
      if (verdict->accepted) {
        EXPECT_FALSE(got) << "refused: " << got.message();
      } else {
        EXPECT_TRUE(got) << "accepted";
      }
    }
  }
}

}  // namespace
}  // namespace connector
