// Feeds arbitrary bytes, as a stored event file of the fixture relay, to the
// comparison that a repeated delivery makes. The stored bytes must match
// exactly the event they read into, compared field by field: never a fixed
// event they do not hold, always the event they do hold, never that event with
// one field changed; and an event always matches its own written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/fixture_relay.hpp"
#include "records/json.hpp"
#include "records/records.hpp"

namespace {

connector::Event seedEvent() {
  connector::Event e;
  e.JobID = "fuzz-job";
  e.Generation = 1;
  e.Sequence = 1;
  e.EventID = connector::MakeEventID(e.JobID, e.Generation, e.Sequence);
  e.Kind = "ACKNOWLEDGED";
  e.Text = "Assignment received by the desktop connector.";
  e.CreatedAt.seconds = 1900000000;
  e.CreatedAt.nanos = 5;
  return e;
}

bool matches(std::string_view stored, const connector::Event& event) {
  const std::error_code ec = connector::MatchStoredEvent(stored, event);
  if (ec && ec != connector::ErrInvalid) std::abort();  // every refusal is ErrInvalid
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const connector::Event fixed = seedEvent();
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  connector::Event held;
  const bool readable = !connector::DecodeStrict(data, held);
  if (matches(data, fixed) && (!readable || !(held == fixed))) std::abort();
  if (!readable) return 0;

  if (!matches(data, held)) std::abort();
  connector::Event other = held;
  other.CreatedAt.offsetMinutes =
      other.CreatedAt.offsetMinutes == 0 ? 60 : 0;  // same fields, other offset
  if (matches(data, other)) std::abort();
  other = held;
  other.Text += "x";
  if (matches(data, other)) std::abort();
  other = held;
  other.Sequence ^= 1;
  if (matches(data, other)) std::abort();

  auto text = connector::ToJSON(held);
  if (text && !matches(*text, held)) std::abort();
  return 0;
}
