#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "records/records.hpp"
#include "system/error.hpp"

// The one JSON form of the records: compact, members in field order, every
// field written (DeadlineAt left out when absent), HTML-sensitive characters
// and U+2028/U+2029 escaped, bytes that are not valid UTF-8 written as U+FFFD,
// times as RFC 3339 text in their own offset.
namespace connector {

// The JSON form of a record. Fails (ErrInvalid) only for a time whose year, in
// its own offset, lies outside 0000 to 9999.
[[nodiscard]] Result<std::string> ToJSON(const Config& config);
[[nodiscard]] Result<std::string> ToJSON(const Assignment& assignment);
[[nodiscard]] Result<std::string> ToJSON(const AgentInput& input);
[[nodiscard]] Result<std::string> ToJSON(const Output& output);
[[nodiscard]] Result<std::string> ToJSON(const Event& event);
[[nodiscard]] Result<std::string> ToJSON(const Record& record);

// A record's JSON form put together from forms made beforehand, so that a
// record that grows one event at a time is not written out whole each time:
// the bytes of ToJSON(record) are `head`, then ToJSON of each event, comma
// between, then `tail`.
struct RecordFrame {
  std::string head;  // {"assignment":...,"phase":"...","events":[
  std::string tail;  // ],"deliveredCount":N}

  // The size of the whole form, whose events' forms take `eventBytes` bytes
  // together, without the commas between them.
  std::size_t size(std::size_t events, std::size_t eventBytes) const noexcept {
    return head.size() + eventBytes + (events == 0 ? 0 : events - 1) + tail.size();
  }
};

// The frame of a record whose assignment's form is `assignment` (ToJSON of
// it), in phase `phase` with `deliveredCount` events delivered.
RecordFrame ToJSONFrame(std::string_view assignment, const std::string& phase,
                        std::int64_t deliveredCount);

// A JSON array of strings, written with the same escaping: ["a","b"].
std::string ToJSONStrings(std::span<const std::string> strings);

// Strict reading: `data` must hold exactly one JSON value with nothing but
// whitespace around it; it is read into `target` by the reading rules (member
// names matched exactly, else under Unicode simple case folding; a later
// duplicate member wins; null leaves a field unchanged, makes a deadline
// absent and a list empty; invalid UTF-8 and unpaired surrogates become
// U+FFFD), and a member that names no field fails at every depth. Every
// failure is ErrInvalid; the target must not be used after one.
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, Config& target);
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, Assignment& target);
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, AgentInput& target);
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, Output& target);
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, Event& target);
[[nodiscard]] std::error_code DecodeStrict(std::string_view data, Record& target);

// DecodeStrict, saying why it failed: Rule::Syntax or Rule::TrailingText with
// the line and column, Rule::NotAnObject, Rule::UnknownMember with the
// member and the fields there are, Rule::WrongType, Rule::NotAnInteger or
// Rule::NotATime with the member's path and what it holds. DecodeStrict's
// failure is this one's `failure`.
Violation ReadStrict(std::string_view data, Config& target);
Violation ReadStrict(std::string_view data, Assignment& target);
Violation ReadStrict(std::string_view data, Output& target);
Violation ReadStrict(std::string_view data, Event& target);
Violation ReadStrict(std::string_view data, Record& target);

// Plain reading: the same rules, except that members naming no field are
// skipped. Failures are ErrInvalid.
[[nodiscard]] std::error_code DecodePlain(std::string_view data, Assignment& target);

// `assignment` passed once through its JSON form, exactly as a record or an
// event will store it: times then carry the offset their text gives them.
// ErrInvalid, from the reading, for a time without RFC 3339 text (a year
// outside 0000 to 9999), which leaves nothing to read back.
[[nodiscard]] Result<Assignment> AsStored(const Assignment& assignment);

// The first member, in the JSON form's order, in which two assignments
// differ: its name, and its value in each as the JSON form writes it
// ("absent" for a deadline left out). Nothing when they are equal.
struct MemberDifference {
  std::string member;
  std::string first;
  std::string second;
};
std::optional<MemberDifference> FirstDifference(const Assignment& a, const Assignment& b);

// Whether `data` is exactly one syntactically valid JSON value with nothing
// but whitespace around it. Duplicate member names and invalid UTF-8 inside
// strings do not make it invalid.
bool IsValidJSON(std::string_view data) noexcept;

}  // namespace connector
