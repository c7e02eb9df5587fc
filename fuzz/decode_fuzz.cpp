// Feeds arbitrary bytes to the strict reader of every record type, to the
// plain reader and to the validity test. Whatever the strict reader accepts
// must survive a round trip: written again and read strictly, it gives an
// equal record, and the written form is itself valid JSON that reads back to
// the same bytes when written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/json.hpp"
#include "records/records.hpp"

namespace {

// Config has no equality of its own; compare it field by field.
bool same(const connector::Config& a, const connector::Config& b) {
  return a.AccountID == b.AccountID && a.DeviceID == b.DeviceID && a.AgentID == b.AgentID &&
         a.Executable == b.Executable && a.Arguments == b.Arguments && a.Workspace == b.Workspace &&
         a.TimeoutSeconds == b.TimeoutSeconds;
}
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}

template <class T>
void roundTrip(std::string_view data) {
  T first;
  if (connector::DecodeStrict(data, first)) return;
  if (!connector::IsValidJSON(data)) std::abort();  // accepted text must be valid JSON
  auto text = connector::ToJSON(first);
  if (!text) return;  // only a time whose year cannot be written fails
  if (!connector::IsValidJSON(*text)) std::abort();
  T second;
  if (connector::DecodeStrict(*text, second)) std::abort();
  if (!same(first, second)) std::abort();
  auto again = connector::ToJSON(second);
  if (!again || *again != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const bool valid = connector::IsValidJSON(data);
  roundTrip<connector::Config>(data);
  roundTrip<connector::Assignment>(data);
  roundTrip<connector::AgentInput>(data);
  roundTrip<connector::Output>(data);
  // An agent's output line goes through the output rule once read; the rule
  // must judge whatever the reader lets through.
  connector::Output output;
  if (!connector::DecodeStrict(data, output)) [[maybe_unused]]
    const auto ruled = output.Validate();
  roundTrip<connector::Event>(data);
  roundTrip<connector::Record>(data);
  connector::Assignment plain;
  const bool plainRead = !connector::DecodePlain(data, plain);
  if (plainRead && !valid) std::abort();
  // Plain reading differs from strict reading only in skipping unknown
  // members: what the strict reader accepts, it reads the same way.
  connector::Assignment strict;
  if (!connector::DecodeStrict(data, strict) && (!plainRead || !(plain == strict))) std::abort();
  return 0;
}
