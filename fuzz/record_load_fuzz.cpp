// Feeds arbitrary bytes, as the content of a record file, through every check
// that Journal::Load makes: once for a fixed assignment (the one the seed
// records belong to), and once for the assignment the bytes name themselves
// with another lease, so that the checks of the events are reached whatever
// job the input invents. Whatever is accepted must survive Save's writing:
// written again and checked again, it gives an equal record and, written once
// more, the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/records.hpp"

namespace {

connector::Assignment seedAssignment() {
  connector::Assignment a;
  a.JobID = "fuzz-job";
  a.Generation = 1;
  a.AccountID = "fuzz-account";
  a.DeviceID = "fuzz-device";
  a.AgentID = "fuzz-agent";
  a.LeaseID = "fuzz-lease";
  a.LeaseExpiresAt.seconds = 4102444800;  // 2100-01-01T00:00:00Z
  a.TaskTitle = "Fuzz the journal";
  a.Instructions = "Read the record";
  a.DefinitionOfDone = "Nothing breaks";
  return a;
}

void check(std::string_view data, const connector::Assignment& assignment) {
  auto record = connector::decodeRecord(data, assignment);
  if (!record) {
    if (record.error() != connector::ErrInvalid) std::abort();  // every refusal is ErrInvalid
    return;
  }
  // What the checks promise the engine.
  const auto count = static_cast<std::int64_t>(record->Events.size());
  if (record->DeliveredCount < 0 || record->DeliveredCount > count) std::abort();
  for (std::int64_t i = 0; i < count; ++i) {
    if (record->Events[static_cast<std::size_t>(i)].Sequence != i + 1) std::abort();
  }
  auto text = connector::ToJSON(*record);
  if (!text) return;  // only a time whose year cannot be written fails
  auto again = connector::decodeRecord(*text, assignment);
  if (!again || !(*again == *record)) std::abort();
  auto rewritten = connector::ToJSON(*again);
  if (!rewritten || *rewritten != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const connector::Assignment fixed = seedAssignment();
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  check(data, fixed);
  connector::Record named;
  if (connector::DecodeStrict(data, named)) return 0;
  // A renewed lease must find the same record.
  connector::Assignment renewed = named.Assignment;
  renewed.LeaseID += "-renewed";
  renewed.LeaseExpiresAt.seconds += 60;
  check(data, renewed);
  return 0;
}
