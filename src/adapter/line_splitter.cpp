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

std::span<char> LineSplitter::room() {
  if (start > 0) {
    std::memmove(buffer.data(), buffer.data() + start, end - start);
    end -= start;
    start = 0;
  }
  if ((end == buffer.size() || lastReadFilled) && buffer.size() < protocol::kMaxOutputLine) {
    buffer.resize(std::min(buffer.size() * 2, protocol::kMaxOutputLine));
  }
  if (limitReached()) return {};
  const std::size_t want = std::min(buffer.size() - end, protocol::kOutputLimit - total);
  return {buffer.data() + end, want};
}

void LineSplitter::took(std::size_t n) {
  lastReadFilled = n > 0 && n == std::min(buffer.size() - end, protocol::kOutputLimit - total);
  end += n;
  total += n;
}

std::optional<std::string_view> LineSplitter::next() {
  const char* begin = buffer.data() + start;
  const void* lf = std::memchr(begin + scanned, '\n', end - start - scanned);
  if (lf == nullptr) {
    scanned = end - start;
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  start += length + 1;
  scanned = 0;
  return withoutCarriageReturn(std::string_view(begin, length));
}

std::optional<LineSplitter::Limit> LineSplitter::limitReached() const {
  // A piece that fills the largest buffer cannot end within the limit.
  if (end - start == protocol::kMaxOutputLine) return Limit::LineTooLong;
  if (total == protocol::kOutputLimit) return Limit::OutputTooLarge;
  return std::nullopt;
}

std::optional<std::string_view> LineSplitter::last() {
  if (end == start || end - start == protocol::kMaxOutputLine) return std::nullopt;
  const std::string_view piece(buffer.data() + start, end - start);
  start = end;
  scanned = 0;
  return withoutCarriageReturn(piece);
}

}  // namespace connector
