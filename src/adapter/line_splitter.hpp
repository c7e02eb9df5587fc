#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "records/protocol.hpp"

namespace connector {

// Splits the bytes of an agent's standard output into lines, within the
// protocol's limits, with no I/O of its own: the caller reads into room()
// and counts the bytes in with took(), then takes the lines with next().
//
// A line ends with a line feed; a carriage return just before it belongs to
// the line end. Empty lines are lines too (the caller skips them). Limits:
// a line may hold at most protocol::kMaxOutputLine bytes with its line end, and all the
// output fewer than protocol::kOutputLimit bytes.
class LineSplitter {
 public:
  // Why the output cannot go on.
  enum class Limit { LineTooLong, OutputTooLarge };

  // Where the next read puts its bytes: the unfinished line is moved to the
  // front first, and the buffer grows once a line or a read fills it, so
  // that a fast writer is read in large pieces. Never larger than what the
  // output may still grow by; empty once a limit is reached.
  std::span<char> room();

  // Counts in `n` bytes that a read put at the start of room().
  void took(std::size_t n);

  // The next complete line without its line end, or nothing when no line
  // feed is buffered. Valid until the next call of room().
  std::optional<std::string_view> next();

  // Once next() has given every complete line: the limit that the buffered
  // output breaks, if any. Reading must stop then.
  std::optional<Limit> limitReached() const;

  // At the end of the output: the last piece, which had no line feed,
  // without a carriage return at its end; nothing when there is none or when
  // it is too long to be a line. Taking it empties the buffer.
  std::optional<std::string_view> last();

 private:
  static constexpr std::size_t kFirstBuffer = 4096;

  std::vector<char> buffer = std::vector<char>(kFirstBuffer);
  std::size_t start = 0;    // the first byte not yet given out
  std::size_t end = 0;      // the end of what was read
  std::size_t scanned = 0;  // bytes after `start` known to hold no line feed
  std::size_t total = 0;    // bytes read in all
  bool lastReadFilled = false;
};

}  // namespace connector
