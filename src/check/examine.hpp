#pragma once

#include <sys/types.h>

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
// buffer, so that a report's lines keep their order with whatever else
// writes to the same terminal. Failures are ignored.
void say(std::string_view line);

// `text` followed by blanks up to `width` characters, for a report's columns.
std::string pad(std::string text, std::size_t width);

// A file's permission bits as four octal digits: "0755".
std::string octal(mode_t mode);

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

// The agent's PATH as its environment gives it: "/usr/bin:/bin".
std::string_view agentPath();

// The agent's whole environment for a sentence: "PATH=/usr/bin:/bin and LANG=C.UTF-8".
std::string agentEnvironmentText();

// The configuration and the job as local-test reads them, each present only
// when it was read (and, for the job, re-read through its JSON form as the
// run stores it); `configValid` when the configuration passes its rules.
struct Inputs {
  std::optional<connector::Config> config;
  bool configValid = false;
  std::optional<connector::Assignment> job;
};

// Reads and checks both files as local-test does, reporting each problem:
// paths that are not absolute (Stage::Files, as local-test refuses them
// before it reads anything), files that cannot be read or are too large,
// strict reading, the configuration's rules.
Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath);

// Judges the job against the configuration at `now` as every claim and
// heartbeat does, and notes a lease or deadline that ends before the
// time-out would. False when a rule is broken.
bool checkJob(Report& report, const connector::Config& config, const connector::Assignment& job,
              const connector::Time& now);

// What the start of the agent would meet: the input line's size, the
// workspace, the executable's permission and its first bytes (a #! line with
// a carriage return or an interpreter outside the agent's PATH).
// `job` may be absent when it could not be read.
void checkLaunch(Report& report, const connector::Config& config, const connector::Assignment* job);

// A script's "#!" line taken apart as the kernel, and then env, take it,
// without looking at any file.
struct InterpreterLine {
  bool carriageReturn = false;  // the line ends in one; nothing else is taken apart then
  std::string interpreter;      // after "#!" and blanks, up to the next blank; may be empty
  std::string argument;         // the rest of the line, blanks around it removed: one argument
  bool viaEnv = false;          // the interpreter is an env ("/env" ends its name)
  // With env: the argument holds several words and no -S, so env takes them
  // all as one program name.
  bool unsplit = false;
  // With env: the first word of the argument that is no option and no
  // setting (NAME=value), which env looks for; empty when there is none.
  std::string program;
};

// `line`, which begins with "#!" and holds no line feed, taken apart.
InterpreterLine parseInterpreterLine(std::string_view line);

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

// One event as a row of a report: its sequence, kind, `when`, `status`
// ("delivered", "saved", ...) and `text`, each in its column.
std::string eventRow(const connector::Event& event, const std::string& when,
                     std::string_view status, const std::string& text = {});

// When event `e` was made: its time for the first event (`previous` null),
// else the time since `previous` ("+1.20 s"), so that a gap such as a
// time-out shows.
std::string eventTime(const connector::Event& e, const connector::Time* previous);

}  // namespace check
