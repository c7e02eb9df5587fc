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
  // Read over emptied strings: nothing of an earlier output survives a member
  // left out or null, so the text judged is the reader's own, and the strings
  // keep their room for the next line.
  output.Kind.clear();
  output.Text.clear();
  if (auto v = ReadStrict(line, output)) return v;
  return output.CheckRead();
}

}  // namespace connector
