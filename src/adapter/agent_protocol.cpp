#include "adapter/agent_protocol.hpp"

#include <cstddef>

#include "records/json.hpp"

namespace connector {
namespace {

constexpr std::size_t kMaxInputLine = 64000;  // the input line with its line feed

}  // namespace

Result<std::string> AgentInputLine(const Assignment& assignment) {
  auto line = ToJSON(AgentInput::From(assignment));
  if (!line) return line;
  *line += '\n';
  if (line->size() > kMaxInputLine) return fail(ErrInvalid);
  return line;
}

Violation ReadOutputLine(std::string_view line, Output& output) {
  if (auto v = ReadStrict(line, output)) return v;
  return output.Check();
}

}  // namespace connector
