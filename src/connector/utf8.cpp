#include "connector/utf8.hpp"

namespace connector::utf8 {

bool isValid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    if (*p < 0x80) {  // ASCII is the common case: skip it without the full decoder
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
  // In valid UTF-8 every code point has exactly one byte that is not a continuation byte.
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace connector::utf8
