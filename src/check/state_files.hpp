#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

// The files of a state directory as the checker reads them: the lock's
// holder, record files, event files. Nothing here writes or locks.
namespace check {

// Who holds the flock on the lock file at `path`, from the kernel's list of
// locks: nothing when nobody does (or there is no such file); a description
// of the holder otherwise; "unknown" wording when the list cannot be read.
std::optional<std::string> lockHolder(const std::string& path);

// One event file of a relay folder, read strictly.
struct EventFile {
  std::string name;
  std::int64_t sequence = 0;
  std::optional<connector::Event> event;  // absent when the file does not read
  std::string trouble;                    // why it does not, for the report
};

// What stands at a state directory's path.
enum class Presence { Directory, Missing, Unusable };

// Looks at the state directory `dir` for a command that reads it; for
// Presence::Unusable, says why (it cannot be looked at, or is no directory).
Presence lookAtStateDirectory(const std::string& dir);

// One record file of a journal directory, read strictly.
struct RecordFile {
  std::string name;
  std::optional<connector::Record> record;  // absent when the file does not read
  std::string trouble;                      // why it does not, for the report
};

// The record file `name` in journal directory `dir`.
RecordFile readRecordFile(const std::string& dir, const std::string& name);

// The entries of directory `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> entriesOf(const std::string& dir);

// The event files of relay folder `dir` (the names the relay gives them), by sequence.
std::vector<EventFile> eventFiles(const std::string& dir);

}  // namespace check
