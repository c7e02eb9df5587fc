#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"
#include "system/time.hpp"

// What the checker's commands share: the report they write, and the
// inspections of files, the agent's start and the state directory's lock.
// Nothing here writes to a file or takes a lock.
namespace check {

// Writes `line` and a line feed to standard output at once, without a
// buffer, so that the agent's standard error, passed through to the
// terminal, shows up in its place among the lines. Failures are ignored.
void say(std::string_view line);

// How far local-test would get, judged by the first problem found.
enum class Stage {
  None,            // no problem: local-test would start the agent
  Files,           // the arguments or the files: nothing is created
  StateDirectory,  // the state or journal directory is refused, or cannot be opened or locked
  Claim,           // the job is refused after the lock is taken: only the lock file is left
  Record,          // the job generation has a record: no agent is started again
  Relay,           // the acknowledgment cannot be delivered: INTERRUPTED, no agent
  Launch,          // the agent is started and fails at once: FAILED
};

// Findings, each written as it is made: "ok", "note" or "PROBLEM" and a text.
class Report {
 public:
  void ok(std::string_view text);
  void note(std::string_view text);
  void problem(Stage stage, std::string_view text);
  // The stage of the first problem, Stage::None when there was none.
  Stage firstProblem() const noexcept { return first; }

 private:
  Stage first = Stage::None;
};

// The configuration and the job as local-test reads them, each present only
// when it was read (and, for the job, re-read through its JSON form as the
// run stores it); `configValid` when the configuration passes its rules.
struct Inputs {
  std::optional<connector::Config> config;
  bool configValid = false;
  std::optional<connector::Assignment> job;
};

// Reads and checks both files as local-test does, reporting each problem:
// paths that are not absolute, files that cannot be read or are too large,
// strict reading, the configuration's rules.
Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath);

// Judges the job against the configuration at `now` as every claim and
// heartbeat does, and notes a lease or deadline that ends before the
// time-out would. False when a rule is broken.
bool checkJob(Report& report, const connector::Config& config, const connector::Assignment& job,
              const connector::Time& now);

// What the start of the agent would meet: the input line's size, the
// workspace, the executable's permission and its first bytes (a #! line with
// a carriage return or an interpreter outside PATH=/usr/bin:/bin).
// `job` may be absent when it could not be read.
void checkLaunch(Report& report, const connector::Config& config, const connector::Assignment* job);

// Who holds the flock on the lock file at `path`, from the kernel's list of
// locks: nothing when nobody does (or there is no such file); a description
// of the holder otherwise; "unknown" wording when the list cannot be read.
std::optional<std::string> lockHolder(const std::string& path);

// One "event-<sequence>.json" file of a relay folder, read strictly.
struct EventFile {
  std::string name;
  std::int64_t sequence = 0;
  std::optional<connector::Event> event;  // absent when the file does not read
  std::string trouble;                    // why it does not, for the report
};

// The entries of directory `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> entriesOf(const std::string& dir);

// The event files of relay folder `dir`, by sequence.
std::vector<EventFile> eventFiles(const std::string& dir);

}  // namespace check
