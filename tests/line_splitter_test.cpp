#include "adapter/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace connector {
namespace {

using Limit = LineSplitter::Limit;

// What the splitter makes of `bytes` when they arrive in reads of at most
// `chunk` bytes, as the adapter drives it.
struct Split {
  std::vector<std::string> lines;
  std::optional<Limit> limit;
  std::optional<std::string> last;  // the piece after the last line feed, at the end

  bool operator==(const Split&) const = default;
};

Split split(const std::string& bytes, std::size_t chunk) {
  LineSplitter splitter;
  Split out;
  std::size_t at = 0;
  while (at < bytes.size() && !out.limit) {
    const std::span<char> room = splitter.room();
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    splitter.took(n);
    at += n;
    while (const auto line = splitter.next()) out.lines.emplace_back(*line);
    out.limit = splitter.limitReached();
  }
  if (const auto last = splitter.last()) out.last = std::string(*last);
  return out;
}

std::string repeated(std::size_t count, const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line;
  return out;
}

TEST(LineSplitter, SplitsAtLineFeedsWithinTheLimitsHoweverTheBytesArrive) {
  const std::string longest(protocol::kMaxOutputLine - 1, 'x');  // with its line feed: the limit
  const std::string line100 = std::string(99, 'p') + "\n";
  const struct {
    const char* name;
    std::string bytes;
    Split want;
  } cases[] = {
      {"lines", "a\nb\n", {{"a", "b"}, {}, {}}},
      {"no final line feed", "a\nb", {{"a"}, {}, "b"}},
      {"CR LF ends a line", "a\r\nb\r\n", {{"a", "b"}, {}, {}}},
      {"CR at the very end", "a\nb\r", {{"a"}, {}, "b"}},
      {"CR inside a line stays", "a\rb\n", {{"a\rb"}, {}, {}}},
      {"only the last CR goes", "a\r\r\n", {{"a\r"}, {}, {}}},
      {"empty lines", "\n\r\n\n", {{"", "", ""}, {}, {}}},
      {"nothing", "", {{}, {}, {}}},
      {"longest line", longest + "\n", {{longest}, {}, {}}},
      {"longest line with CR LF", longest.substr(1) + "\r\n", {{longest.substr(1)}, {}, {}}},
      {"longest last piece", longest, {{}, {}, longest}},
      {"line one byte too long", longest + "x\n", {{}, Limit::LineTooLong, {}}},
      {"too long after good lines", "a\n" + longest + "xy", {{"a"}, Limit::LineTooLong, {}}},
      {"most output allowed",
       repeated(10000, line100),
       {std::vector<std::string>(10000, line100.substr(0, 99)), {}, {}}},
      {"one byte too many",
       repeated(10000, line100) + "z",
       {std::vector<std::string>(10000, line100.substr(0, 99)), Limit::OutputTooLarge, "z"}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    protocol::kMaxOutputLine, protocol::kOutputLimit}) {
      // Reads of one byte through a million bytes prove nothing more than seven.
      if (chunk == 1 && c.bytes.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      const Split got = split(c.bytes, chunk);
      EXPECT_EQ(got.lines.size(), c.want.lines.size());
      EXPECT_TRUE(got.lines == c.want.lines);
      EXPECT_EQ(got.limit, c.want.limit);
      EXPECT_EQ(got.last, c.want.last);
    }
  }
}

// The buffer grows with a long line and with reads that fill it, and never
// offers more room than the output may still take.
TEST(LineSplitter, RoomGrowsToTheLineLimitAndShrinksToWhatTheOutputMayStillTake) {
  LineSplitter splitter;
  std::size_t offered = splitter.room().size();
  EXPECT_LT(offered, protocol::kMaxOutputLine);
  for (int i = 0; i < 10; ++i) {
    const std::span<char> room = splitter.room();
    offered = room.size();
    std::memset(room.data(), 'x', room.size());
    room.back() = '\n';
    splitter.took(room.size());
    while (splitter.next()) {
    }
  }
  EXPECT_EQ(offered, protocol::kMaxOutputLine);

  LineSplitter nearTheEnd;
  std::size_t total = 0;
  while (true) {
    const std::span<char> room = nearTheEnd.room();
    if (room.empty()) break;
    EXPECT_LE(total + room.size(), protocol::kOutputLimit);
    std::memset(room.data(), '\n', room.size());
    nearTheEnd.took(room.size());
    total += room.size();
    while (nearTheEnd.next()) {
    }
  }
  EXPECT_EQ(total, protocol::kOutputLimit);
  EXPECT_EQ(nearTheEnd.limitReached(), Limit::OutputTooLarge);
}

}  // namespace
}  // namespace connector
