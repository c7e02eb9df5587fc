// The reader and the writer find the bytes that need care sixteen bytes at a
// time. Random strings, rich in exactly those bytes and in runs long enough
// to fill blocks, must come out as the byte-at-a-time rules give them.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "records/json.hpp"
#include "records/json_form.hpp"
#include "records/records.hpp"
#include "system/utf8.hpp"

namespace connector {
namespace {

using json_form::Scan;

// A random string: mostly plain ASCII in runs of up to `longestRun` bytes,
// with up to `mostPieces` of the bytes that stop a scan (quotation marks,
// backslashes, controls, < > &, DEL), valid and broken UTF-8, and
// U+2028/U+2029 mixed in.
std::string randomText(std::mt19937& rng, int longestRun = 40, int mostPieces = 6) {
  static const std::string_view kPieces[] = {
      "\"",
      "\\",
      "\n",
      "\t",
      "\x01",
      "\x1f",
      "\x7f",
      "<",
      ">",
      "&",
      "/",
      "\xc3\xa9",          // é
      "\xe6\x97\xa5",      // 日
      "\xf0\x9f\x9a\x80",  // an emoji
      "\xe2\x80\xa8",      // U+2028
      "\xe2\x80\xa9",      // U+2029
      "\xff",
      "\xc3",
      "\xe6\x97",
      "\x80",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
  };
  std::uniform_int_distribution<int> runLength(0, longestRun), letter(' ', '~'),
      pieceCount(0, mostPieces);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::string text;
  const int pieces = pieceCount(rng);
  for (int i = 0; i <= pieces; ++i) {
    for (int n = runLength(rng); n > 0; --n) {
      char c = static_cast<char>(letter(rng));
      if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') c = 'x';
      text += c;
    }
    if (i < pieces) text += kPieces[piece(rng)];
  }
  return text;
}

// A JSON string holding `text` as an agent may write it: quotation marks,
// backslashes and controls escaped, everything else raw, non-ASCII bytes valid
// or not.
std::string rawJSONString(std::string_view text) {
  std::string raw = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      raw += '\\';
      raw += c;
    } else if (u < 0x20) {
      raw += "\\u00";
      raw += "0123456789abcdef"[u >> 4];
      raw += "0123456789abcdef"[u & 15];
    } else {
      raw += c;
    }
  }
  return raw + "\"";
}

// The JSON form of a string by its rules, one byte at a time.
std::string escapedByteByByte(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t len = utf8::sequenceLength(p, static_cast<std::size_t>(end - p));
      const std::string_view sequence(reinterpret_cast<const char*>(p), len == 0 ? 1 : len);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
      } else if (sequence == "\xe2\x80\xa8") {
        out += "\\u2028";
      } else if (sequence == "\xe2\x80\xa9") {
        out += "\\u2029";
      } else {
        out += sequence;
      }
      p += sequence.size();
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++p;
  }
  return out + "\"";
}

// `text` with each byte that is no part of a valid UTF-8 sequence replaced by U+FFFD.
std::string replacedByteByByte(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const std::size_t len = utf8::sequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

TEST(BlockScanTest, ReadStopsAreFoundAsByteByByte) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = randomText(rng);
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    for (const auto* from = begin; from <= end; ++from) {
      ASSERT_EQ(json_form::findReadStop<Scan::Blocks>(from, end),
                json_form::findReadStop<Scan::Bytes>(from, end))
          << "in \"" << text << "\" from " << (from - begin);
    }
  }
}

TEST(BlockScanTest, WrittenAndReadStringsAreAsByteByByte) {
  std::mt19937 rng(42);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = randomText(rng);
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string written = ToJSON(Output{"PROGRESS", text}).value();
    ASSERT_EQ(written, R"({"kind":"PROGRESS","text":)" + escapedByteByByte(text) + "}");

    // Read back from the escaped form, and from the text as it is, its
    // quotation marks, backslashes and controls escaped and the rest raw:
    // non-ASCII bytes, valid or not, as an agent's output line may hold them.
    Output read;
    ASSERT_FALSE(DecodeStrict(written, read));
    EXPECT_EQ(read.Text, replacedByteByByte(text));
    Output rawRead;
    ASSERT_FALSE(
        DecodeStrict(R"({"kind":"PROGRESS","text":)" + rawJSONString(text) + "}", rawRead));
    EXPECT_EQ(rawRead.Text, replacedByteByByte(text));
  }
}

// The reader takes whole blocks of valid UTF-8 at once: text dense in
// sequences, valid and broken, of every length and cut at every block edge,
// must read as the byte-at-a-time rules give it.
TEST(BlockScanTest, DenseNonASCIIReadsAsByteByByte) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = randomText(rng, 2, 40);
    SCOPED_TRACE(testing::PrintToString(text));
    Output read;
    ASSERT_FALSE(DecodeStrict(R"({"kind":"PROGRESS","text":)" + rawJSONString(text) + "}", read));
    EXPECT_EQ(read.Text, replacedByteByByte(text));
  }
}

}  // namespace
}  // namespace connector
