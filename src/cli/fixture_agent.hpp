#pragma once

#include <system_error>

namespace cli {

// The built-in agent: reads at most 64000 bytes of standard input to its end,
// reads them strictly as an AgentInput, and writes a "PROGRESS" line and a
// "RESULT" line built from the task title to standard output. Writes nothing
// when the input is bad (ErrInvalid).
[[nodiscard]] std::error_code runFixtureAgent();

}  // namespace cli
