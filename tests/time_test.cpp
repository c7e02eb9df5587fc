/*
 * Checks how a Time turns into RFC 3339 text and back, and how the clock and second arithmetic
 * behave at their edges. The cases treat a Time as seconds since 1970 in UTC plus nanoseconds,
 * with an offset in minutes that changes the written local time but not the instant. Writing
 * therefore adds the offset and parsing subtracts it. The tests are independent of each other, and
 * their tables run through one loop each.
 */
#include "system/time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "sample_values.hpp"

namespace connector {
namespace {

using namespace samples;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
// refused time is reported and the caller's comparison still runs.
std::string rfc3339(const Time& t) {
  std::string out;
  EXPECT_TRUE(appendRfc3339(out, t));
  return out;
}

// The offset is applied before the date is split into fields: 08:00 UTC at -330 minutes is written
// as 02:30 with -05:30. Trailing zeros of the fraction are dropped, so 120000000 ns gives .12,
// while 1 ns needs all nine digits.
TEST(TimeTest, WritesRfc3339InItsOwnOffset) {
  const struct {
    Time time;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(k20250304T050607, 120000000), "2025-03-04T05:06:07.12Z"},
      {at(k20250304T050607, 1), "2025-03-04T05:06:07.000000001Z"},
      {at(k20250304T050607, 999999999), "2025-03-04T05:06:07.999999999Z"},
      {at(k20300101T080000, 0, 120), "2030-01-01T10:00:00+02:00"},
      {at(k20300101T080000, 0, -330), "2030-01-01T02:30:00-05:30"},
      {at(k20300101T080000, 500000000, -1), "2030-01-01T07:59:00.5-00:01"},
      {at(k99991231T235959), "9999-12-31T23:59:59Z"},
      {at(k00000101T000000), "0000-01-01T00:00:00Z"},
      {at(k00000101T000000 - 3600, 0, 60), "0000-01-01T00:00:00+01:00"},  // year -1 in UTC
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339(c.time), c.text);
  }
}

// The limit of years 0000 to 9999 applies to the local date, after the offset. The last second of
// 9999 in UTC is refused at +60 minutes, since it falls in year 10000 there.
TEST(TimeTest, YearOutsideFourDigitsInItsOwnOffsetIsNotWritten) {
  const Time cases[] = {
      at(k99991231T235959 + 1),      // 10000-01-01 in UTC
      at(k99991231T235959, 0, 60),   // 10000-01-01T00:59:59+01:00
      at(k00000101T000000 - 1),      // year -1
      at(k00000101T000000, 0, -60),  // -0001-12-31T23:00:00-01:00
      at(INT64_MAX),
      at(INT64_MIN),
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.seconds);
    // Text put in beforehand shows that a refusal leaves the caller's string untouched, with no
    // half-written date appended.
    std::string out = "kept";
    EXPECT_FALSE(appendRfc3339(out, t));
    EXPECT_EQ(out, "kept");
  }
  // Within range only because of the offset.
  EXPECT_EQ(rfc3339(at(k99991231T235959 + 1, 0, -60)), "9999-12-31T23:00:00-01:00");
}

// The offset is kept as well as subtracted: 08:00 at +23:59 is 1439 minutes, so 1439 * 60 = 86340
// seconds come off. February 29 follows the century rule, accepted in 2000 and refused in 1900.
TEST(TimeTest, ParsesStrictRfc3339) {
  const struct {
    const char* text;
    std::optional<Time> time;
  } cases[] = {
      {"2025-03-04T05:06:07.12Z", at(k20250304T050607, 120000000)},
      {"2025-03-04T05:06:07Z", at(k20250304T050607)},
      {"2030-01-01T10:00:00+02:00", at(k20300101T080000, 0, 120)},
      {"2030-01-01T08:00:00+00:00", at(k20300101T080000)},
      {"2030-01-01T08:00:00-00:00", at(k20300101T080000)},
      {"2030-01-01T07:59:00-00:01", at(k20300101T080000, 0, -1)},
      {"2030-01-01T08:00:00+23:59", at(k20300101T080000 - 86340, 0, 1439)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"0000-01-01T00:00:00Z", at(k00000101T000000)},
      {"9999-12-31T23:59:59Z", at(k99991231T235959)},
      {"2024-02-29T12:00:00Z", at(1709208000)},
      {"2000-02-29T00:00:00Z", at(951782400)},
      // Digits past the ninth are dropped, not rounded.
      {"2025-03-04T05:06:07.1234567899Z", at(k20250304T050607, 123456789)},
      {"2025-03-04T05:06:07.000000000000Z", at(k20250304T050607)},
      {"2025-03-04T05:06:07.5+01:00", at(k20250304T050607 - 3600, 500000000, 60)},
      // Refused.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:60:00Z", std::nullopt},
      {"2025-01-01T00:00:60Z", std::nullopt},
      {"2025-01-01t00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00z", std::nullopt},
      {"2025-01-01 00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+24:00", std::nullopt},
      {"2025-01-01T00:00:00+01:60", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"2025-01-01T00:00:00+01", std::nullopt},
      {"2025-01-01T00:00:00ZZ", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"12025-01-01T00:00:00Z", std::nullopt},
      {"225-01-01T00:00:00Z", std::nullopt},
      {"2025-1-01T00:00:00Z", std::nullopt},
      {"2025-01-01T0:00:00Z", std::nullopt},
      {"+025-01-01T00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:0aZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals covers both outcomes: an empty one equals only another empty one, so a
    // refused text must give no value at all.
    EXPECT_EQ(parseRfc3339(c.text), c.time);
  }
}

// The wall clock read the way Now() reads it. Not time(): Linux serves that
// from a coarse clock, which can still show the previous second for a few
// milliseconds after the precise one has moved on.
std::int64_t wallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(TimeTest, NowIsUtcWallClockAndAddSecondsKeepsOffset) {
  // Reading the clock on both sides lets the second change during the test without failing it; an
  // exact comparison would fail now and then.
  const std::int64_t before = wallSeconds();
  const Time now = Now();
  const std::int64_t after = wallSeconds();
  EXPECT_EQ(now.offsetMinutes, 0);
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);

  EXPECT_EQ(addSeconds(at(100, 7, 120), -30), at(70, 7, 120));
  // The sum stops at INT64_MAX instead of overflowing, which would be undefined for a signed
  // integer.
  EXPECT_EQ(addSeconds(at(INT64_MAX - 1), 10).seconds, INT64_MAX);
}

}  // namespace
}  // namespace connector
