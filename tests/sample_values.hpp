#pragma once

// Values that several test programs build cases from: instants with their
// RFC 3339 text in the name, and UTF-8 sequences of each length.

#include <cstdint>
#include <string>

#include "system/time.hpp"

namespace connector::samples {

inline constexpr std::int64_t k20250304T050607 = 1741064767;
inline constexpr std::int64_t k20300101T080000 = 1893484800;
inline constexpr std::int64_t k99991231T235959 = 253402300799;
inline constexpr std::int64_t k00000101T000000 = -62167219200;

inline Time at(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offsetMinutes = 0) {
  return Time{seconds, nanos, offsetMinutes};
}

inline const std::string kTwoByte = "\xC3\xA9";           // U+00E9
inline const std::string kThreeByte = "\xE2\x80\x94";     // U+2014
inline const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600
inline const std::string kCombining = "e\xCC\x81";        // e + U+0301, two code points

}  // namespace connector::samples
