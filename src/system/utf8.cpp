#include "system/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace connector::utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load8(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace

bool isValid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    // ASCII is the common case: skip it eight bytes at a time.
    if (n >= 8 && (load8(p) & kHighBits) == 0) {
      p += 8;
      n -= 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      --n;
      continue;
    }
    const std::size_t len = sequenceLength(p, n);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

std::size_t countCodePoints(std::string_view text) noexcept {
  // In valid UTF-8 every code point has exactly one byte that is not a
  // continuation byte (10xxxxxx): count those, eight bytes at a time.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t count = 0;
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint64_t word = load8(p);
    const std::uint64_t continuation = (word & ~(word << 1) & kHighBits) >> 7;
    // One bit per byte; the multiplication sums the eight bytes into the top
    // one (std::popcount would be a library call without a POPCNT target).
    count += 8 - static_cast<std::size_t>((continuation * 0x0101010101010101ull) >> 56);
  }
  for (; n > 0; ++p, --n) count += (*p & 0xC0) != 0x80;
  return count;
}

}  // namespace connector::utf8
