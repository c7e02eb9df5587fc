/*
 * Pins down which byte strings count as UTF-8 and how many code points they hold. Two tables, one
 * of valid and one of broken sequences, are run through whole-string validation. Each entry is
 * tried bare and then behind an ASCII run of eight different lengths, so that a result cannot
 * depend on where the entry falls within an eight-byte step. A last test measures single sequences
 * against a stated number of available bytes.
 */
#include "system/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sample_values.hpp"

namespace connector {
namespace {

using namespace samples;

TEST(Utf8Test, ValidSequencesAndTheirCodePointCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t codePoints;
  };
  // The entry holding byte 0 passes its length, because a string built from a bare literal would
  // end at that byte and hold only "a".
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"byte 0 is a code point", std::string("a\0b", 3), 3},
      {"U+0080, smallest two-byte", "\xC2\x80", 1},
      {"U+07FF, largest two-byte", "\xDF\xBF", 1},
      {"U+0800, smallest three-byte", "\xE0\xA0\x80", 1},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", 1},
      {"U+E000, just above the surrogates", "\xEE\x80\x80", 1},
      {"U+FFFF, largest three-byte", "\xEF\xBF\xBF", 1},
      {"U+10000, smallest four-byte", "\xF0\x90\x80\x80", 1},
      {"U+10FFFF, the largest code point", "\xF4\x8F\xBF\xBF", 1},
      {"mixed lengths", "a" + kTwoByte + kThreeByte + kFourByte + "z", 5},
      {"combining mark counts on its own", kCombining, 2},
  };
  // ASCII runs are skipped eight bytes at a time: each case also stands
  // between runs long enough for that, at every alignment.
  const std::string run = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(utf8::isValid(c.text));
    EXPECT_EQ(utf8::countCodePoints(c.text), c.codePoints);
    for (std::size_t shift = 0; shift < 8; ++shift) {
      // Dropping 0 to 7 digits leaves a prefix of 16 down to 9 bytes: always one full eight-byte
      // step, with the entry starting at each possible remainder modulo 8.
      const std::string padded = run.substr(shift) + c.text + run;
      EXPECT_TRUE(utf8::isValid(padded));
      // The padding is ASCII, one code point a byte. For U+0080 at shift 0 the string has 34
      // bytes, so 1 + 34 - 2 = 33 is expected.
      EXPECT_EQ(utf8::countCodePoints(padded), c.codePoints + padded.size() - c.text.size());
    }
  }
}

TEST(Utf8Test, InvalidSequences) {
  // Overlong entries decode to values that a shorter form can hold: E0 9F BF would give U+07FF,
  // which fits in two bytes. Some literals are split before "a" because a hex escape swallows the
  // hex digits after it.
  const std::pair<const char*, std::string> cases[] = {
      {"stray continuation byte", "\x80"},
      {"stray continuation after ascii", "a\xBF"},
      {"overlong two-byte NUL", "\xC0\x80"},
      {"overlong two-byte, C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x80\x80"},
      {"overlong three-byte, top of range", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x80\x80\x80"},
      {"overlong four-byte, top of range", "\xF0\x8F\xBF\xBF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"surrogate U+DFFF", "\xED\xBF\xBF"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "\xFF"},
      {"truncated two-byte at end", "ab\xC3"},
      {"truncated three-byte at end", "\xE2\x80"},
      {"truncated four-byte at end", "\xF0\x9F\x98"},
      {"two-byte lead followed by ascii",
       "\xC3"
       "a"},
      {"three-byte with ascii in the middle", "\xE2\x28\xA1"},
      {"three-byte cut short by ascii",
       "\xE2\x80"
       "a"},
      {"four-byte cut short by ascii",
       "\xF0\x9F\x98"
       "a"},
      {"invalid after valid text", kFourByte + kTwoByte + "\xFF"},
  };
  const std::string run = "0123456789abcdef";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(utf8::isValid(text));
    for (std::size_t shift = 0; shift < 8; ++shift) {
      // Here the entry ends the string, so a truncated sequence meets the end of the input right
      // after a run of ASCII.
      EXPECT_FALSE(utf8::isValid(run.substr(shift) + text));
      // With digits following, the same truncated sequence meets a byte that is no continuation
      // byte instead of the end.
      EXPECT_FALSE(utf8::isValid(run.substr(shift) + text + run));
    }
  }
}

TEST(Utf8Test, SequenceLengthNeverReadsPastTheAvailableBytes) {
  // The lead byte promises more than is available; the bytes after it in
  // memory would complete the sequence and must not be looked at.
  const unsigned char buf[] = {0xF0, 0x9F, 0x98, 0x80};
  for (std::size_t n = 1; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(utf8::sequenceLength(buf, n), 0u);
  }
  EXPECT_EQ(utf8::sequenceLength(buf, 4), 4u);
  const unsigned char three[] = {0xE2, 0x80, 0x94};
  // One byte short gives 0, not a partial length of 2.
  EXPECT_EQ(utf8::sequenceLength(three, 2), 0u);
  EXPECT_EQ(utf8::sequenceLength(three, 3), 3u);
  const unsigned char two[] = {0xC3, 0xA9};
  EXPECT_EQ(utf8::sequenceLength(two, 1), 0u);
  EXPECT_EQ(utf8::sequenceLength(two, 2), 2u);
}

}  // namespace
}  // namespace connector
