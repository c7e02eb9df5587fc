/*
 * Converts between instants, held as Unix seconds and nanoseconds, and RFC 3339 text, using
 * integer calendar arithmetic throughout. Writing shifts an instant by its offset, splits it into
 * a day and a second of that day, and turns the day into a date; parsing checks each field and
 * runs the same steps backwards. Both directions share one day count from 1970-01-01. Divisions
 * that may meet times before 1970 round down, since C++ division rounds toward zero.
 */
#include "system/time.hpp"

#include <time.h>

#include <limits>

namespace connector {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Takes one off the truncated quotient when there is a remainder and the signs differ:
// floorDiv(-1, 86400) is -1, the day before 1970, where plain division gives 0. `b` must not be
// zero.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date. The calendar repeats
// every 400 years (146097 days), so the arithmetic works within one era and
// needs no time-zone database or environment.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // 0 to 399
  // The division gives the days before a month counted from March: for April, (153 * 1 + 2) / 5 =
  // 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0 to 365
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // 0 to 146096
  // 719468 is the number of days from 0000-03-01, where era 0 starts, to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil; both must keep the same March-based year and the same shift.
constexpr Civil civilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1 =
  // 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kDefaultSeconds);

constexpr bool isLeap(unsigned y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1 to 12, as it indexes the table.
constexpr unsigned daysInMonth(unsigned y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Pads with leading zeros (7 at width 2 is "07") and drops digits beyond `width`, which must not
// exceed the buffer's 20.
void appendDigits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, unsigned& value) {
  // Callers rely on this check to read near the end of the text. After a false return, `value` may
  // hold a partial number.
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

Time Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), 0};
}

Time addSeconds(Time t, std::int64_t seconds) noexcept {
  // Saturate rather than overflow: such a time lies far outside every year
  // that can be written, so the writer refuses it either way.
  if (__builtin_add_overflow(t.seconds, seconds, &t.seconds)) {
    // A sum overflows only when both terms have the same sign, so the sign of `seconds` tells
    // which end was passed.
    t.seconds = seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
  }
  return t;
}

bool appendRfc3339(std::string& out, const Time& t) {
  // A nanosecond count outside one second would otherwise print as a wrong fraction.
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    // Carries whole seconds over: nanos of -1 becomes 999999999 with one second less.
    if (__builtin_add_overflow(seconds, floorDiv(nanos, kNanosPerSecond), &seconds)) return false;
    nanos -= floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  }
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, std::int64_t{t.offsetMinutes} * 60, &local)) return false;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  // Not local - days * 86400: that product overflows for the earliest instants.
  std::int64_t secondOfDay = local % kSecondsPerDay;
  // The remainder takes the sign of `local`: -1 becomes 86399, which is 23:59:59 of the day
  // before.
  if (secondOfDay < 0) secondOfDay += kSecondsPerDay;
  const Civil date = civilFromDays(days);
  // The last check that can fail; it must stay ahead of the first append so that a refusal leaves
  // `out` untouched.
  if (date.year < 0 || date.year > 9999) return false;

  out.reserve(out.size() + 36);
  appendDigits(out, static_cast<std::uint64_t>(date.year), 4);
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay % 60), 2);
  if (nanos != 0) {
    int width = 9;
    // Ends because nanos is not 0. 5000000 loses six zeros, leaving 5 at width 3, written as
    // ".005".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, static_cast<std::uint64_t>(nanos), width);
  }
  if (t.offsetMinutes == 0) {
    out += 'Z';
  } else {
    // Widened before negating, as the lowest 32-bit value has no positive counterpart in 32 bits.
    const std::int64_t offset = t.offsetMinutes;
    const std::uint64_t magnitude = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
    out += offset < 0 ? '-' : '+';
    const std::uint64_t hours = magnitude / 60;
    int width = 2;
    // Widens the field for offsets of 100 hours or more, whose leading digits appendDigits would
    // drop.
    for (std::uint64_t rest = hours / 100; rest != 0; rest /= 10) ++width;
    appendDigits(out, hours, width);
    out += ':';
    appendDigits(out, magnitude % 60, 2);
  }
  return true;
}

std::string timeText(const Time& t) {
  std::string text;
  if (!appendRfc3339(text, t)) text = std::to_string(t.seconds) + " s after 1970";
  return text;
}

std::optional<Time> parseRfc3339(std::string_view text) noexcept {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must precede the fixed indexes; 20 is the shortest valid text, 19 characters
  // and "Z".
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below the resolution and are dropped, not rounded.
      nanos += (text[pos] - '0') * scale;
      // Reaches 0 after the ninth digit, so later digits add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned offsetHours = 0, offsetMins = 0;
    if (!readDigits(text, pos + 1, 2, offsetHours) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !readDigits(text, pos + 4, 2, offsetMins) || offsetHours > 23 ||
        offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes = static_cast<std::int32_t>(offsetHours * 60 + offsetMins);
    // The sign covers hours and minutes together: "-05:30" is -330.
    if (text[pos] == '-') offsetMinutes = -offsetMinutes;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay +
                             std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  // Local time is ahead of UTC by the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 gives
  // 0 seconds.
  return Time{local - std::int64_t{offsetMinutes} * 60, nanos, offsetMinutes};
}

}  // namespace connector
