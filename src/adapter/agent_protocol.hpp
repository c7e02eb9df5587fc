#pragma once

#include <string>
#include <string_view>

#include "records/records.hpp"
#include "records/violation.hpp"
#include "system/error.hpp"

// The two ends of the agent protocol as the process adapter applies them, for
// the adapter and for tools that must judge exactly as it does.
namespace connector {

// The line written to the agent's standard input: the JSON form of
// AgentInput::From(assignment) and one line feed. ErrInvalid when the line,
// line feed included, exceeds 64000 bytes.
[[nodiscard]] Result<std::string> AgentInputLine(const Assignment& assignment);

// One line of the agent's standard output, its line end already removed and
// not empty, read strictly into `output` and judged by the output rule: a
// violation of either, or none when the output may be handed on. Whatever
// `output` held before is replaced, so one Output may serve every line.
Violation ReadOutputLine(std::string_view line, Output& output);

}  // namespace connector
