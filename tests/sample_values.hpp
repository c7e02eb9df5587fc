#pragma once

// Values that the test programs, the benchmarks and the fuzz targets build
// their cases from: instants with their RFC 3339 text in the name, UTF-8
// sequences of each length, and the one sample job with its configuration.

#include <cstdint>
#include <string>

#include "records/records.hpp"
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

// The configuration whose identity the sample job carries. Its executable
// and workspace exist on every machine; its time-out is a minute.
inline Config sampleConfig() { return Config{"acct", "dev", "agent", "/bin/sh", {}, "/", 60}; }

// The sample job: every field set but the deadline, texts that the JSON form
// escapes (< > & and a line feed) and one beyond ASCII, a lease in an offset
// other than UTC that ends in 2030, and the identity of sampleConfig(). A
// case changes only what it is about.
inline Assignment sampleAssignment() {
  Assignment a;
  a.JobID = "7f3a";
  a.Generation = 2;
  a.AccountID = "acct";
  a.DeviceID = "dev";
  a.AgentID = "agent";
  a.LeaseID = "lease-1";
  a.LeaseExpiresAt = at(k20300101T080000, 0, 120);
  a.TaskTitle = "Title <1>";
  a.TaskNotes = "notes\n";
  a.Instructions = "do it & report";
  a.DefinitionOfDone = "done \u2713";
  return a;
}

}  // namespace connector::samples
