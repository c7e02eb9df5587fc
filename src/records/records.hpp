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
// order of the members in each record's one JSON form (json.hpp); their JSON
// names are listed once, in json_form.hpp, where its reader and writer walk them.
namespace connector {

// The connector's configuration.
struct Config {
  std::string AccountID;
  std::string DeviceID;
  std::string AgentID;
  std::string Executable;              // absolute path of the agent program
  std::vector<std::string> Arguments;  // passed after the program's name
  std::string Workspace;               // absolute path of the working directory
  std::int64_t TimeoutSeconds = 0;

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
  std::string JobID;
  std::int64_t Generation = 0;
  std::string AccountID;
  std::string DeviceID;
  std::string AgentID;
  std::string LeaseID;
  Time LeaseExpiresAt;
  std::string TaskTitle;
  std::string TaskNotes;
  std::string Instructions;
  std::string DefinitionOfDone;
  std::optional<Time> DeadlineAt;  // left out of the JSON form when absent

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
  std::string JobID;
  std::int64_t Generation = 0;
  std::string TaskTitle;
  std::string TaskNotes;
  std::string Instructions;
  std::string DefinitionOfDone;

  static AgentInput From(const Assignment& assignment);
  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

// One line of agent output.
struct Output {
  std::string Kind;  // "PROGRESS", "QUESTION" or "RESULT"
  std::string Text;

  // Kind exactly one of the three words; Text not empty, valid UTF-8, at most
  // 12000 code points. Every failure is ErrInvalid.
  [[nodiscard]] std::error_code Validate() const;
  // The same rules, saying which one broke first; Validate() is its failure.
  Violation Check() const;
  // Check() of an output that the strict reader has just filled: its texts
  // are valid UTF-8 by construction (each byte that is no part of a valid
  // sequence reads as U+FFFD), so an output that passes is not tested for it
  // a second time. Any other output must use Check().
  Violation CheckRead() const;
  friend bool operator==(const Output&, const Output&) = default;
};

// One numbered event of a job.
struct Event {
  std::string EventID;  // MakeEventID(JobID, Generation, Sequence)
  std::string JobID;
  std::int64_t Generation = 0;
  std::int64_t Sequence = 0;  // position in its record, from 1
  std::string Kind;
  std::string Text;
  Time CreatedAt;

  // Every field equal; CreatedAt by instant and offset.
  friend bool operator==(const Event&, const Event&) = default;
};

// A job's journal record.
struct Record {
  connector::Assignment Assignment;
  std::string Phase;
  std::vector<Event> Events;  // in sequence order
  std::int64_t DeliveredCount = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

// The event id rule: "%s:%d:%d" over job id, generation and sequence.
std::string MakeEventID(std::string_view jobID, std::int64_t generation, std::int64_t sequence);

}  // namespace connector
