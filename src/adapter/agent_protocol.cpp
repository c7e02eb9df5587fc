#include "adapter/agent_protocol.hpp"

#include <cstddef>

#include "records/json.hpp"
#include "records/protocol.hpp"

namespace connector {
Result<std::string> AgentInputLine(const Assignment& assignment) {
  auto line = ToJSON(AgentInput::From(assignment));
  if (!line) return line;
  *line += '\n';
  if (line->size() > protocol::kMaxInputLine) return fail(ErrInvalid);
  return line;
}

Violation ReadOutputLine(std::string_view line, Output& output) {
  if (auto v = ReadStrict(line, output)) return v;
  return output.Check();
}

}  // namespace connector
