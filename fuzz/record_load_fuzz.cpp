// Feeds arbitrary bytes, as the content of a record file, through every check
// that Journal::Load makes (DecodeRecord, the twin that Load and the checker
// share): once for a fixed assignment (the tests' sample job),
// and once for the assignment the bytes name themselves with another lease,
// so that the checks of the events are reached whatever job the input
// invents. A refusal names its rule and is always ErrInvalid; whatever is
// accepted holds what the checks promise the engine, and must survive Save's
// writing: written again and checked again, it gives an equal record and,
// written once more, the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/records.hpp"
#include "sample_values.hpp"

namespace {

void check(std::string_view data, const connector::Assignment& assignment) {
  const std::string name = connector::RecordFileName(assignment);
  const connector::StoredRecord stored = connector::DecodeRecord(data, name, &assignment);
  // Every refusal is ErrInvalid and says which rule broke; a record that
  // reads strictly is kept for the words, refused or not.
  if (stored.refused) {
    if (stored.refused.failure != connector::ErrInvalid) std::abort();
    if (stored.refused.rule == connector::Rule::None) std::abort();
    return;
  }
  if (!stored.record) std::abort();
  const connector::Record& record = *stored.record;
  // What the checks promise the engine.
  const auto count = static_cast<std::int64_t>(record.Events.size());
  if (record.DeliveredCount < 0 || record.DeliveredCount > count) std::abort();
  for (std::int64_t i = 0; i < count; ++i) {
    if (record.Events[static_cast<std::size_t>(i)].Sequence != i + 1) std::abort();
  }
  if (connector::RecordFileName(record.Assignment) != name) std::abort();
  auto text = connector::ToJSON(record);
  if (!text) return;  // only a time whose year cannot be written fails
  const connector::StoredRecord again = connector::DecodeRecord(*text, name, &assignment);
  if (again.refused || !again.record || !(*again.record == record)) std::abort();
  auto rewritten = connector::ToJSON(*again.record);
  if (!rewritten || *rewritten != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const connector::Assignment fixed = connector::samples::sampleAssignment();
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  check(data, fixed);
  connector::Record named;
  if (connector::DecodeStrict(data, named)) return 0;
  // A renewed lease must find the same record.
  connector::Assignment renewed = named.Assignment;
  renewed.LeaseID += "-renewed";
  renewed.LeaseExpiresAt.seconds += 60;
  check(data, renewed);
  // A tool without a job file judges a record for its own job generation:
  // the same verdict as Load's for a claim of that job with another lease.
  const std::string name = connector::RecordFileName(named.Assignment);
  const auto own = connector::DecodeRecord(data, name, nullptr);
  const auto claimed = connector::DecodeRecord(data, name, &renewed);
  if (own.refused.rule != claimed.refused.rule || own.refused.member != claimed.refused.member) {
    std::abort();
  }
  return 0;
}
