#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

// An instant to the nanosecond together with the UTC offset it was read with
// (zero for times the connector makes). Two times are equal when they are the
// same instant and carry the same offset; compare instants with isLater.
struct Time {
  // 0001-01-01T00:00:00Z, the time a field holds when its input leaves it out.
  static constexpr std::int64_t kDefaultSeconds = -62135596800;

  std::int64_t seconds = kDefaultSeconds;  // Unix seconds of the instant
  std::int32_t nanos = 0;                  // 0 to 999,999,999, added to seconds
  std::int32_t offsetMinutes = 0;          // the UTC offset, east positive

  friend bool operator==(const Time&, const Time&) = default;
};

// Whether instant `a` is strictly later than instant `b`, whatever their offsets.
inline bool isLater(const Time& a, const Time& b) noexcept {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

// The wall clock now, in UTC, to the nanosecond.
Time Now();

// `t` moved by `seconds`, keeping its offset.
Time addSeconds(Time t, std::int64_t seconds) noexcept;

// Appends `t` as RFC 3339 text in its own offset: YYYY-MM-DDThh:mm:ss, a
// fraction of up to nine digits without trailing zeros when nanos is not 0,
// then "Z" for offset zero or ±hh:mm. Returns false, appending nothing, when
// the year in the time's own offset lies outside 0000 to 9999.
bool appendRfc3339(std::string& out, const Time& t);

// `t` as appendRfc3339 writes it, or, for a year outside 0000 to 9999, its
// Unix seconds as "<n> s after 1970": a time that can always be shown.
std::string timeText(const Time& t);

// Reads RFC 3339 text (a fraction of any length may follow the seconds; digits
// past the ninth are dropped; the offset is "Z" or ±hh:mm). Nothing when the
// text is not such a time or names a day that does not exist.
std::optional<Time> parseRfc3339(std::string_view text) noexcept;

}  // namespace connector
