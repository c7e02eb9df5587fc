/*
 * Copies out the part of an assignment that the agent is given, and composes event ids.
 */
#include "records/records.hpp"

namespace connector {

AgentInput AgentInput::From(const connector::Assignment& assignment) {
  // Filled by position, so this order must stay that of AgentInput's fields; swapped texts would
  // still compile.
  return {assignment.JobID,     assignment.Generation,   assignment.TaskTitle,
          assignment.TaskNotes, assignment.Instructions, assignment.DefinitionOfDone};
}

// Job "a:b", generation 2, sequence 3 gives "a:b:2:3": colons in jobID stay unescaped, so only the
// last two separate fields.
std::string MakeEventID(std::string_view jobID, std::int64_t generation, std::int64_t sequence) {
  std::string id(jobID);
  id += ':';
  id += std::to_string(generation);
  id += ':';
  id += std::to_string(sequence);
  return id;
}

}  // namespace connector
