#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "records/violation.hpp"
#include "system/time.hpp"

// The records that cross every boundary of the connector. Field order is the
// order of the members in each record's one JSON form (json.hpp).
namespace connector {

// The connector's configuration.
struct Config {
  std::string AccountID;               // "accountId"
  std::string DeviceID;                // "deviceId"
  std::string AgentID;                 // "agentId"
  std::string Executable;              // "executable": absolute path of the agent program
  std::vector<std::string> Arguments;  // "arguments": passed after the program's name
  std::string Workspace;               // "workspace": absolute path of the working directory
  std::int64_t TimeoutSeconds = 0;     // "timeoutSeconds"

  // Judges the configuration: identities present, absolute paths, time-out 1
  // to 900 s, at most 32 arguments of at most 4096 bytes without a byte 0, then
  // (only if all that holds) Executable a regular file and Workspace a
  // directory, symbolic links followed. Every failure is ErrInvalid.
  [[nodiscard]] std::error_code Validate() const;
  // The same rules, saying which one broke first; Validate() is its failure.
  Violation Check() const;
};

// One job handed to the connector by the relay.
struct Assignment {
  std::string JobID;               // "jobId"
  std::int64_t Generation = 0;     // "generation"
  std::string AccountID;           // "accountId"
  std::string DeviceID;            // "deviceId"
  std::string AgentID;             // "agentId"
  std::string LeaseID;             // "leaseId"
  Time LeaseExpiresAt;             // "leaseExpiresAt"
  std::string TaskTitle;           // "taskTitle"
  std::string TaskNotes;           // "taskNotes"
  std::string Instructions;        // "instructions"
  std::string DefinitionOfDone;    // "definitionOfDone"
  std::optional<Time> DeadlineAt;  // "deadlineAt", left out of the JSON form when absent

  // Judges the assignment against `config` at instant `now`, in this order:
  // identities equal to the configuration's, JobID and LeaseID 1 to 200 bytes,
  // Generation at least 1 (ErrInvalid); lease, then deadline, strictly later
  // than `now` (ErrNotPermitted); the four free texts valid UTF-8 within their
  // code-point limits, Instructions and DefinitionOfDone not empty (ErrInvalid).
  [[nodiscard]] std::error_code Validate(const Time& now, const Config& config) const;
  // The same rules, saying which one broke first; Validate() is its failure.
  Violation Check(const Time& now, const Config& config) const;

  // Every field equal: texts byte for byte, times by instant and offset,
  // deadlines both absent or both present and equal.
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The record written to the agent's standard input: copies of the assignment's fields.
struct AgentInput {
  std::string JobID;             // "jobId"
  std::int64_t Generation = 0;   // "generation"
  std::string TaskTitle;         // "taskTitle"
  std::string TaskNotes;         // "taskNotes"
  std::string Instructions;      // "instructions"
  std::string DefinitionOfDone;  // "definitionOfDone"

  static AgentInput From(const Assignment& assignment);
  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

// One line of agent output.
struct Output {
  std::string Kind;  // "kind": "PROGRESS", "QUESTION" or "RESULT"
  std::string Text;  // "text"

  // Kind exactly one of the three words; Text not empty, valid UTF-8, at most
  // 12000 code points. Every failure is ErrInvalid.
  [[nodiscard]] std::error_code Validate() const;
  // The same rules, saying which one broke first; Validate() is its failure.
  Violation Check() const;
  friend bool operator==(const Output&, const Output&) = default;
};

// One numbered event of a job.
struct Event {
  std::string EventID;          // "eventId": MakeEventID(JobID, Generation, Sequence)
  std::string JobID;            // "jobId"
  std::int64_t Generation = 0;  // "generation"
  std::int64_t Sequence = 0;    // "sequence": position in its record, from 1
  std::string Kind;             // "kind"
  std::string Text;             // "text"
  Time CreatedAt;               // "createdAt"

  // Every field equal; CreatedAt by instant and offset.
  friend bool operator==(const Event&, const Event&) = default;
};

// A job's journal record.
struct Record {
  connector::Assignment Assignment;  // "assignment"
  std::string Phase;                 // "phase"
  std::vector<Event> Events;         // "events", in sequence order
  std::int64_t DeliveredCount = 0;   // "deliveredCount"

  friend bool operator==(const Record&, const Record&) = default;
};

// The event id rule: "%s:%d:%d" over job id, generation and sequence.
std::string MakeEventID(std::string_view jobID, std::int64_t generation, std::int64_t sequence);

}  // namespace connector
