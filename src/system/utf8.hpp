#pragma once

#include <cstddef>
#include <string_view>

namespace connector::utf8 {

// Length of the valid UTF-8 sequence (RFC 3629) that starts at `p`, with `n`
// bytes available, or 0 when the bytes there are not one: a stray
// continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate (U+D800 to U+DFFF) or a value above U+10FFFF. `n` must be >= 1.
inline std::size_t sequenceLength(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto continuation = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    // E0 needs A0..BF (no overlong form); ED needs 80..9F (no surrogate).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    // F0 needs 90..BF (no overlong form); F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Whether `text` is valid UTF-8 as a whole. The empty text is.
bool isValid(std::string_view text) noexcept;

// Number of code points of a text that has passed isValid.
std::size_t countCodePoints(std::string_view text) noexcept;

}  // namespace connector::utf8
