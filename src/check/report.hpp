#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"

// How the checker's commands write their reports: lines written at once,
// columns, findings and event rows.
namespace check {

// Writes `line` and a line feed to standard output at once, without a
// buffer, so that a report's lines keep their order with whatever else
// writes to the same terminal. Failures are ignored. Once bufferOutput has
// run, the line goes to that buffer instead.
void say(std::string_view line);

// From now on, for run and agent, which supervise an agent while they
// report: say() never waits for the reader of standard output. Each line goes
// into a bounded buffer, held there until releaseOutput, and a thread of its
// own writes the buffer out, so that a reader who pauses (a pager, a terminal
// stopped with Ctrl-S, a stalled ssh session) holds up no time-out, lease,
// STOP or signal. While the buffer is full, lines are left out and counted,
// and once it has drained, one line says how many. A quiet report writes
// nothing until endOutput, and then only for a failure: cron mails only those.
enum class Written { AsItComes, OnlyOnFailure };
void bufferOutput(Written written);

// Starts writing the buffer, `first` (when it is not empty) before every
// line held so far.
void releaseOutput(std::string_view first = {});

// The supervision is over: from now on no line is left out, and the count
// of those that were comes next, so that the exit and the verdict are seen.
void supervisionOver();

// The report is over: a quiet one is written whole when the job `ended`
// otherwise than finished, and not at all when it finished. Waits until the
// buffer is written, or standard output fails, or a stop signal comes that
// had not come before the wait.
enum class JobEnded { Finished, Otherwise };
void endOutput(JobEnded ended);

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
  Space,           // the file system that holds the state directory is full: a save fails
  Relay,           // the acknowledgment cannot be delivered: INTERRUPTED, no agent
  Launch,          // the agent is started and fails at once: FAILED
};

// Findings, each written as it is made: "ok", "note" or "PROBLEM" and a text.
class Report {
 public:
  Report() = default;
  // A report that writes nothing and keeps the words of its first problem:
  // for a command that names the cause of a refusal as files would.
  static Report silent();

  void ok(std::string_view text);
  void note(std::string_view text);
  void problem(Stage stage, std::string_view text);
  // The stage of the first problem, Stage::None when there was none.
  Stage firstProblem() const noexcept { return first; }
  // The words of the first problem, empty when there was none.
  const std::string& firstProblemText() const noexcept { return firstText; }

 private:
  bool quiet = false;
  Stage first = Stage::None;
  std::string firstText;
};

// The words of `text`, split at blanks and tabs.
std::vector<std::string> words(std::string_view text);

// `text` without the blanks and tabs at its ends.
std::string_view trimBlanks(std::string_view text);

// One event as a row of a report: its sequence, kind, `when`, `status`
// ("delivered", "saved", ...) and `text`, each in its column.
std::string eventRow(const connector::Event& event, const std::string& when,
                     std::string_view status, const std::string& text = {});

// When event `e` was made: its time for the first event (`previous` null),
// else the time since `previous` ("+1.20 s"), so that a gap such as a
// time-out shows.
std::string eventTime(const connector::Event& e, const connector::Time* previous);

}  // namespace check
