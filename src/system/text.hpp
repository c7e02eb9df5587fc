#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace connector {

// The piece of `rest` before the first `separator`, which it takes off `rest`
// together with the separator; with no separator left, all of `rest`, which
// it leaves empty. A loop `while (!rest.empty())` thus sees every piece,
// empty ones included, but none after a trailing separator.
[[nodiscard]] inline std::string_view takePiece(std::string_view& rest,
                                                std::string_view separator) noexcept {
  const std::size_t at = rest.find(separator);
  const std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + separator.size());
  return piece;
}

// `bytes` as lowercase hexadecimal digits, two to a byte.
[[nodiscard]] inline std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// `head` followed by `tail`, built by appending to a new string. GCC 12 at -O3
// misreads both `"+" + text` and a literal assigned to a string as an
// overlapping copy (-Wrestrict), so a literal goes in front through here.
[[nodiscard]] inline std::string joined(std::string_view head, std::string_view tail) {
  std::string out(head);
  out += tail;
  return out;
}

}  // namespace connector
