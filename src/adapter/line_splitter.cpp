/*
 * Turns raw reads into lines within one reused buffer, where the bytes between `start` and `used`
 * are still to be handed out. A step compacts or grows the buffer, reads once, hands out each
 * complete line and only then checks the limits. Views passed to `take` point into that buffer, so
 * the next `room()` invalidates them.
 */
#include "adapter/line_splitter.hpp"

#include <algorithm>
#include <cstring>

namespace connector {
namespace {

std::string_view withoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::size_t LineSplitter::step(const Read& read, const Take& take) {
  if (end) return 0;
  const auto got = read(room());
  if (!got) {
    if (got.error() == std::errc::resource_unavailable_try_again ||
        got.error() == std::errc::interrupted) {
      return 0;
    }
    failure = got.error();
    finish(ReadEnd::ReadFailed, take);
    return 0;
  }
  if (*got == 0) {
    finish(ReadEnd::EndOfInput, take);
    return 0;
  }
  const std::size_t n = *got;
  // Must precede the two additions: it recomputes the size that `room()` offered from the old
  // `used` and `total`.
  lastReadFilled = n == std::min(buffer.size() - used, protocol::kOutputLimit - total);
  used += n;
  total += n;
  while (const auto line = next()) {
    if (!take(*line)) {
      end = ReadEnd::Refused;
      return n;
    }
  }
  if (const auto limit = limitReached()) finish(*limit, take);
  return n;
}

void LineSplitter::stop(ReadEnd why, const Take& take) {
  if (!end) finish(why, take);
}

void LineSplitter::finish(ReadEnd why, const Take& take) {
  // Set before `take` runs, so that the taker can ask `ended()` why the last piece was cut off.
  end = why;
  // The last piece is a line too, unless it fills the largest buffer: then it
  // cannot end within the limit.
  if (used == start || used - start == protocol::kMaxOutputLine) return;
  const std::string_view piece(buffer.data() + start, used - start);
  start = used;
  scanned = 0;
  if (!take(withoutCarriageReturn(piece))) end = ReadEnd::Refused;
}

std::span<char> LineSplitter::room() {
  if (start > 0) {
    std::memmove(buffer.data(), buffer.data() + start, used - start);
    used -= start;
    start = 0;
  }
  // A read that filled 4096 bytes with complete lines leaves `used` at 0, yet the buffer still
  // doubles to 8192.
  if ((used == buffer.size() || lastReadFilled) && buffer.size() < protocol::kMaxOutputLine) {
    buffer.resize(std::min(buffer.size() * 2, protocol::kMaxOutputLine));
  }
  const std::size_t want = std::min(buffer.size() - used, protocol::kOutputLimit - total);
  return {buffer.data() + used, want};
}

std::optional<std::string_view> LineSplitter::next() {
  const char* begin = buffer.data() + start;
  const void* lf = std::memchr(begin + scanned, '\n', used - start - scanned);
  if (lf == nullptr) {
    // Relative to `start`, so it survives the move in `room()`: after 10 bytes without a line
    // feed, the next search begins at the eleventh.
    scanned = used - start;
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  start += length + 1;
  scanned = 0;
  return withoutCarriageReturn(std::string_view(begin, length));
}

std::optional<ReadEnd> LineSplitter::limitReached() const {
  // A piece that fills the largest buffer cannot end within the limit.
  if (used - start == protocol::kMaxOutputLine) return ReadEnd::LineTooLong;
  // Equality suffices, since `room()` never offers more than the limit leaves.
  if (total == protocol::kOutputLimit) return ReadEnd::OutputTooLarge;
  return std::nullopt;
}

}  // namespace connector
