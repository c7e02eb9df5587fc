#include "adapter/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace connector {
namespace {

// What the splitter hands out, and how its reading ends.
struct Split {
  std::vector<std::string> lines;
  std::optional<ReadEnd> end;
};

// The line the taker below refuses, as the adapter refuses a line that breaks
// the protocol.
constexpr char kRefused[] = "refused";

// What the splitter makes of `bytes` when a non-blocking pipe gives them: in
// reads of at most `chunk` bytes, each after a read that finds nothing yet
// (EAGAIN, or EINTR every third time), and then `atEnd`: the output's end
// when empty, else that read failure.
Split split(const std::string& bytes, std::size_t chunk, std::error_code atEnd = {}) {
  LineSplitter splitter;
  Split out;
  std::size_t at = 0;
  std::size_t reads = 0;
  const LineSplitter::Read read = [&](std::span<char> room) -> Result<std::size_t> {
    EXPECT_FALSE(room.empty());
    ++reads;
    if (reads % 6 == 1) return fail(std::make_error_code(std::errc::interrupted));
    if (reads % 2 == 1)
      return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (at == bytes.size()) return atEnd ? fail(atEnd) : Result<std::size_t>(0);
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
  const LineSplitter::Take take = [&out](std::string_view line) {
    out.lines.emplace_back(line);
    return line != kRefused;
  };
  while (!splitter.ended()) splitter.step(read, take);
  out.end = splitter.ended();
  if (out.end == ReadEnd::ReadFailed) {
    EXPECT_EQ(splitter.readFailure(), atEnd);
  }
  // Once ended, a step neither reads nor hands out anything.
  const std::size_t readsBefore = reads;
  const std::size_t linesBefore = out.lines.size();
  EXPECT_EQ(splitter.step(read, take), 0u);
  EXPECT_EQ(reads, readsBefore);
  EXPECT_EQ(out.lines.size(), linesBefore);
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
  std::vector<std::string> tenThousand(10000, line100.substr(0, 99));
  std::vector<std::string> andLast = tenThousand;
  andLast.push_back("z");
  const std::error_code eio(EIO, std::system_category());
  const struct {
    const char* name;
    std::string bytes;
    std::error_code atEnd;
    std::vector<std::string> lines;
    ReadEnd end;
  } cases[] = {
      {"lines", "a\nb\n", {}, {"a", "b"}, ReadEnd::EndOfInput},
      {"no final line feed", "a\nb", {}, {"a", "b"}, ReadEnd::EndOfInput},
      {"CR LF ends a line", "a\r\nb\r\n", {}, {"a", "b"}, ReadEnd::EndOfInput},
      {"CR at the very end", "a\nb\r", {}, {"a", "b"}, ReadEnd::EndOfInput},
      {"CR inside a line stays", "a\rb\n", {}, {"a\rb"}, ReadEnd::EndOfInput},
      {"only the last CR goes", "a\r\r\n", {}, {"a\r"}, ReadEnd::EndOfInput},
      {"empty lines", "\n\r\n\n", {}, {"", "", ""}, ReadEnd::EndOfInput},
      {"nothing", "", {}, {}, ReadEnd::EndOfInput},
      {"longest line", longest + "\n", {}, {longest}, ReadEnd::EndOfInput},
      {"longest line with CR LF",
       longest.substr(1) + "\r\n",
       {},
       {longest.substr(1)},
       ReadEnd::EndOfInput},
      {"longest last piece", longest, {}, {longest}, ReadEnd::EndOfInput},
      {"line one byte too long", longest + "x\n", {}, {}, ReadEnd::LineTooLong},
      {"too long after good lines", "a\n" + longest + "xy", {}, {"a"}, ReadEnd::LineTooLong},
      {"most output allowed", repeated(10000, line100), {}, tenThousand, ReadEnd::EndOfInput},
      {"one byte too many", repeated(10000, line100) + "z", {}, andLast, ReadEnd::OutputTooLarge},
      {"a refused line ends it", "a\nrefused\nb\nc", {}, {"a", "refused"}, ReadEnd::Refused},
      {"a refused last piece", "a\nrefused", {}, {"a", "refused"}, ReadEnd::Refused},
      {"a failed read, the last piece out", "a\nb", eio, {"a", "b"}, ReadEnd::ReadFailed},
      {"a failed read after a line", "a\n", eio, {"a"}, ReadEnd::ReadFailed},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    protocol::kMaxOutputLine, protocol::kOutputLimit}) {
      // Reads of one byte through a million bytes prove nothing more than seven.
      if (chunk == 1 && c.bytes.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      const Split got = split(c.bytes, chunk, c.atEnd);
      EXPECT_EQ(got.lines.size(), c.lines.size());
      EXPECT_TRUE(got.lines == c.lines);
      EXPECT_EQ(got.end, c.end);
    }
  }
}

// The room a read is given grows with reads that fill it, up to the line
// limit, and never exceeds what the output may still take.
TEST(LineSplitter, ReadsGrowToTheLineLimitAndStopExactlyAtTheOutputLimit) {
  LineSplitter splitter;
  std::vector<std::size_t> offered;
  std::size_t total = 0;
  const LineSplitter::Read fill = [&](std::span<char> room) -> Result<std::size_t> {
    offered.push_back(room.size());
    EXPECT_LE(total + room.size(), protocol::kOutputLimit);
    std::memset(room.data(), 'x', room.size());
    room.back() = '\n';
    total += room.size();
    return room.size();
  };
  std::size_t lines = 0;
  const LineSplitter::Take count = [&lines](std::string_view) {
    ++lines;
    return true;
  };
  while (!splitter.ended()) splitter.step(fill, count);
  EXPECT_LT(offered.front(), protocol::kMaxOutputLine);
  EXPECT_EQ(*std::max_element(offered.begin(), offered.end()), protocol::kMaxOutputLine);
  EXPECT_EQ(total, protocol::kOutputLimit);
  EXPECT_EQ(lines, offered.size());
  EXPECT_EQ(splitter.ended(), ReadEnd::OutputTooLarge);
}

// The reader may give up on an output that does not end: the last piece is
// still a line, and the end is the reader's.
TEST(LineSplitter, StopEndsTheReadingFromOutsideWithTheLastPieceHandedOut) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the last piece refused" : "the last piece taken");
    LineSplitter splitter;
    std::string pending = "a\nb";
    const LineSplitter::Read once = [&pending](std::span<char> room) -> Result<std::size_t> {
      if (pending.empty())
        return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
      const std::size_t n = pending.size();
      std::memcpy(room.data(), pending.data(), n);
      pending.clear();
      return n;
    };
    std::vector<std::string> lines;
    const LineSplitter::Take take = [&](std::string_view line) {
      lines.emplace_back(line);
      return !(refuse && line == "b");
    };
    EXPECT_EQ(splitter.step(once, take), 3u);
    EXPECT_EQ(splitter.step(once, take), 0u);
    EXPECT_EQ(splitter.ended(), std::nullopt);
    splitter.stop(ReadEnd::OutputHeldOpen, take);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitter.ended(), refuse ? ReadEnd::Refused : ReadEnd::OutputHeldOpen);
    // A second stop changes nothing.
    splitter.stop(ReadEnd::ReadFailed, take);
    EXPECT_EQ(splitter.ended(), refuse ? ReadEnd::Refused : ReadEnd::OutputHeldOpen);
    EXPECT_EQ(lines.size(), 2u);
  }
}

}  // namespace
}  // namespace connector
