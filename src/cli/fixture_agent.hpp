#pragma once

#include <system_error>

#include "records/records.hpp"

namespace cli {

// The built-in agent: reads at most 64000 bytes of standard input to its end,
// reads them strictly as an AgentInput, and writes a "PROGRESS" line and a
// "RESULT" line built from the task title to standard output. Writes nothing
// when the input is bad (ErrInvalid).
[[nodiscard]] std::error_code runFixtureAgent();

// Writes records as JSON lines to a descriptor it does not own.
class LineWriter {
 public:
  explicit LineWriter(int stream) noexcept : fd(stream) {}
  // The output's JSON form and one line feed, in one write call (retried on
  // EINTR and continued after a short write). Returns the write's failure.
  [[nodiscard]] std::error_code Write(const connector::Output& output) const;

 private:
  int fd;
};

}  // namespace cli
