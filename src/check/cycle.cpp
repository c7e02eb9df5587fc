// The connector's cycle observed: each report line of `agent` and `run` as
// the engine and the adapter tell what they do, and what ended the job and
// why, from what they told. Nothing here decides what the connector does.

#include "check/cycle.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "adapter/agent_protocol.hpp"
#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "driver/execute.hpp"
#include "engine/fixture_relay.hpp"
#include "records/protocol.hpp"
#include "system/path.hpp"
#include "system/process_tree.hpp"
#include "system/stop.hpp"
#include "system/text.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

using connector::Rule;
using connector::Violation;

// Room for the time column: "+1 min 59 s" and a blank.
constexpr std::size_t kTimeWidth = 12;

std::string lineLabel(std::size_t number) { return "line " + std::to_string(number) + ": "; }

// The number is the one the event carries, not its place in the record's list.
std::string eventName(const connector::Event& e) {
  return "event " + std::to_string(e.Sequence) + " " + escaped(e.Kind);
}

// Whether a line's verdict is the end of a reading that cut the line off,
// rather than the line's own fault.
bool cutOff(const Violation& v) {
  // These three tell how the reading ended, so OutputLine words them with describe alone. Any
  // other rule is a fault in the text itself, and describeReading gets the text along with it.
  return v.rule == Rule::OutputTooLarge || v.rule == Rule::OutputHeldOpen ||
         v.rule == Rule::ReadFailed;
}

// The comma goes before a part once there is text to separate it from, so {"a", "b"} gives "a, b"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// The lock was not taken, or the state directory not opened.
Verdict unclaimed(const std::string& state, std::error_code result) {
  // The phase stays empty in both verdicts here, because without the lock or the directory no
  // record was looked at.
  if (result == connector::ErrBusy) {
    return {Ending::Busy, "",
            "the state directory's lock is held by " + stateLockHolder(state) +
                ": another local-test or run, or what its agent left behind; try later"};
  }
  std::string why = "the state directory cannot be used: " + result.message();
  if (result == connector::ErrInvalid) {
    why += " (vantorin-check files CONFIG JOB STATE says which rule it breaks)";
  }
  return {Ending::NotStarted, "", why};
}

// A record was found: it is recovered and delivered, and the agent is not run.
std::string recovered(const connector::Record& found, const std::string& lateFailure) {
  // The record judged is the copy Found took, not the phase saved last: closing a RUNNING record
  // saves a new phase, and by the time this is asked the member `phase` may no longer say RUNNING.
  std::string why =
      found.Phase == protocol::kRunning
          ? std::string(
                "the job's record stood in RUNNING: a connector was cut off while its "
                "agent ran (killed, or its machine stopped); it is closed INTERRUPTED and "
                "the agent is not started again")
          : "this job generation has a record in " + phaseName(found.Phase) +
                " already: it never runs again, and local-test only delivers what is left; to "
                "run the agent again, give the job a new generation and use a new state "
                "directory";
  // With a record found, noteFailure files each failure under lateFailure, so a delivery that
  // failed during the recovery is told here after the reason.
  if (!lateFailure.empty()) why += "; then " + lateFailure;
  return why;
}

// A wait status in words: "status 1", "signal 9 (Killed)".
std::string exitText(int status) {
  // A wait status packs exit code and signal into one int, so the macros must take it apart: an
  // exit with code 1 is not stored as the number 1.
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  // Neither an exit nor a death by signal: the raw number is shown rather than a wrong reading of
  // it.
  return "wait status " + std::to_string(status);
}

}  // namespace

ObservedCycle::ObservedCycle(Shown what, std::string stateDir, std::size_t stderrLimit)
    : shown(what), state(std::move(stateDir)), errorLimit(stderrLimit) {}

Verdict ObservedCycle::run(const connector::Config& cfg, const connector::Assignment& job) {
  // A copy is kept because runFailure needs the time-out for its words after the driver has
  // returned.
  config = cfg;
  const driver::Observers observers{.cycle = this, .run = this};
  // Both observer roles go to this object. The calls made while execute runs fill the members that
  // finish and verdict read afterwards, so neither may be asked before it returns.
  const std::error_code result = driver::execute(state, driver::Cycles::One, config, job,
                                                 connector::signalledStop(), observers);
  supervisionOver();
  // As local-test: once the record is final and delivered, it decides.
  if (!result || result == connector::ErrNotFinished) workSettled();
  // finish comes after the driver's return because Ran may still add a last piece of standard
  // error to the counts.
  finish();
  return verdict(result);
}

std::string ObservedCycle::stamp() const {
  // Before Started there is no moment to count from. The blank column has the same width, so the
  // texts of early and later lines stand below each other.
  if (!pid) return pad("", kTimeWidth);
  return pad(connector::joined("+", duration(std::chrono::steady_clock::now() - startedAt)),
             kTimeWidth);
}

void ObservedCycle::line(const std::string& text) const { say(stamp() + text); }

void ObservedCycle::Started(int processID, std::chrono::steady_clock::time_point at) {
  // The pid and the start time are set before the line is written, as stamp leaves the time blank
  // without a pid.
  pid = processID;
  startedAt = at;
  line("started: process " + std::to_string(processID) +
       ", in a session and process group of its own, without a terminal");
}

void ObservedCycle::OutputLine(std::string_view text, const Violation& verdict) {
  // Empty lines are counted too, so the numbers match those an editor shows for the agent's
  // output.
  const std::size_t number = ++lastLine;
  if (text.empty()) {
    line(lineLabel(number) + "empty, skipped");
    return;
  }
  if (verdict) {
    // A cut-off line may have been sound as far as it went, so the blame is put on the end of the
    // reading and the line number only says where it struck.
    if (cutOff(verdict)) {
      const std::string why = describe(verdict);
      protocolBreach = why + " (within line " + std::to_string(number) + ", which it cut off)";
      line(lineLabel(number) + "cut off: " + why);
    } else {
      const std::string why = describeReading(verdict, text);
      protocolBreach = "line " + std::to_string(number) + " breaks the output rule: " + why;
      line(lineLabel(number) + "refused: " + why);
    }
    // The text goes on a second line below the verdict, indented by the width of the time column.
    // Quoting it whole lets the developer see exactly what was judged.
    say(pad("", kTimeWidth) + "the line: " + inQuotesWhole(text));
    return;
  }
  // Accepted lines are reported once emit has judged and saved them too.
  pendingLine = number;
  // The time is taken now, as the line is read. showAccepted and outputRefused print it later, so
  // the report gives the line's arrival and not the end of its save.
  pendingStamp = stamp();
}

void ObservedCycle::OutputStopped(const Violation& why) {
  protocolBreach = describe(why);
  // lastLine counts the lines handed over so far, so 0 means the reading stopped before the first
  // of them.
  line((lastLine == 0 ? std::string("before any line") : "after line " + std::to_string(lastLine)) +
       ": the reading stopped: " + protocolBreach);
}

void ObservedCycle::ErrorOutput(std::string_view bytes) {
  // The bytes come in pieces that need not end at a line's end. With "ab\ncd" the line "ab" is
  // shown and "cd" waits in errorPiece for its line feed, for the length limit below, or for Ran.
  errorPiece.append(bytes);
  std::size_t lf;
  while ((lf = errorPiece.find('\n')) != std::string::npos) {
    // The view points into errorPiece, so errorLine must be done with it before the erase on the
    // next step moves the bytes.
    errorLine(std::string_view(errorPiece).substr(0, lf));
    errorPiece.erase(0, lf + 1);
  }
  // A line without end is shown in pieces, so that it holds no more memory
  // than an output line may.
  if (errorPiece.size() >= protocol::kMaxOutputLine) {
    errorLine(errorPiece);
    errorPiece.clear();
  }
}

// One line of standard error. A JSON object there is most likely an output
// written to the wrong stream, which the connector would never see.
void ObservedCycle::errorLine(std::string_view text) {
  // Within the cap, or left out with everything after it, so that what is
  // shown is the beginning, whole, and the log stays readable.
  if (errorLinesLeftOut != 0 || errorShown + text.size() + 1 > errorLimit) {
    // One line left out closes the display for good. With a limit of 10, a first line of 5 bytes
    // counts 6 and is shown; a second would make 12 and is left out; a third of 1 byte would fit
    // with 8, but is left out as well.
    ++errorLinesLeftOut;
    errorBytesLeftOut += text.size() + 1;
    return;
  }
  // The added byte stands for the line feed. A piece shown without one is counted the same way.
  errorShown += text.size() + 1;
  // Escaped, so that no line of standard error acts on the terminal or
  // passes for a line of the report: each keeps its label.
  line("stderr: " + escaped(text));
  // The carriage return goes after the line was shown, so the report still reveals it while the
  // trial reading below sees the bare text.
  if (text.ends_with('\r')) text.remove_suffix(1);
  connector::Output output;
  // ReadOutputLine answers with a violation, so a false result means the text is a valid output.
  // The output read is thrown away: the trial serves the hint alone.
  if (!text.empty() && !connector::ReadOutputLine(text, output)) {
    say(pad("", kTimeWidth) +
        "(an output line on standard error: the connector reads outputs only from standard "
        "output, and throws standard error away)");
  }
}

void ObservedCycle::finish() {
  // A run whose standard error fitted within the limit gets no closing line.
  if (errorLinesLeftOut == 0) return;
  say(pad("", kTimeWidth) + "standard error: " + std::to_string(errorLinesLeftOut) +
      (errorLinesLeftOut == 1 ? " line" : " lines") + " (" + std::to_string(errorBytesLeftOut) +
      " bytes) left out after the first " + std::to_string(errorShown) +
      " bytes, as the limit of " + std::to_string(errorLimit) +
      " bytes per run says; --stderr-limit BYTES shows more");
}

void ObservedCycle::Exited(int waitStatus, std::chrono::steady_clock::time_point at) {
  status = waitStatus;
  // The duration comes from the exit's own moment, not from when this call arrives, and exitLine
  // prints the same value. That is why the line below builds its time column itself instead of
  // calling line.
  ranFor = at - startedAt;
  // The time of the exit itself, as the exit line says it too.
  say(pad(connector::joined("+", duration(ranFor)), kTimeWidth) +
      "exited: " + exitText(waitStatus));
}

void ObservedCycle::Claimed(const connector::Assignment&) { claimed = true; }

void ObservedCycle::Found(const connector::Record& record) {
  // From here `found` steers the rest: failures count as late, the relay is no longer said to be
  // in the way of a run, and verdict tells of a recovery.
  found = record;
  phase = record.Phase;
  // savedKinds mirrors the events on disk. It is filled from the loaded record so that the first
  // save of the recovery is compared with what was really there.
  savedKinds.clear();
  for (const connector::Event& e : record.Events) savedKinds.push_back(e.Kind);
  delivered = record.DeliveredCount;
  if (shown == Shown::EveryStep) {
    line("found: the job's record, phase " + phaseName(record.Phase) + ", " +
         std::to_string(record.Events.size()) + " events, " +
         std::to_string(record.DeliveredCount) +
         " delivered: this job generation is not run again");
  }
}

void ObservedCycle::Saved(const connector::Change& change, const connector::Record& record,
                          std::error_code result) {
  // A failed save leaves savedKinds, phase and delivered alone, so they keep describing the last
  // save that succeeded.
  if (result) {
    saveFailed(change, record, result);
    return;
  }
  // The events of a save that failed are new to the next one that succeeds.
  const std::size_t kept = std::min(change.kept, savedKinds.size());
  // Example for the limit above: two events are saved and the save of a third fails. If the next
  // change keeps 3 of 4 events, min(3, 2) is 2, so events 3 and 4 are both reported as new.
  std::vector<std::string> parts;
  if (change.phase) parts.push_back("phase " + phaseName(record.Phase));
  // Events saved earlier but no longer kept are named from savedKinds, since the new record does
  // not hold them. With three kinds saved and kept at 2, the third is told as taken out of event
  // 3.
  for (std::size_t i = kept; i < savedKinds.size(); ++i) {
    parts.push_back("the " + escaped(savedKinds[i]) + " of event " + std::to_string(i + 1) +
                    " taken out");
  }
  // The dropped kinds must go before the new ones are added, or the places in savedKinds would no
  // longer match those in record.Events.
  savedKinds.resize(kept);
  for (std::size_t i = kept; i < record.Events.size(); ++i) {
    const connector::Event& e = record.Events[i];
    savedKinds.push_back(e.Kind);
    // showAccepted sets pendingLine back to 0, so one save ties at most one event to the line that
    // was read. Further new events in it are listed under "saved".
    if (change.step == connector::Step::Output && pendingLine != 0) {
      showAccepted(e);
    } else {
      parts.push_back(eventName(e) + " " + inQuotesWhole(e.Text));
    }
  }
  // The bookkeeping around this runs in both modes; Shown decides just whether the step is
  // printed.
  if (shown == Shown::EveryStep && !parts.empty()) line("saved: " + joined(parts));
  phase = record.Phase;
  delivered = record.DeliveredCount;
}

void ObservedCycle::saveFailed(const connector::Change& change, const connector::Record& record,
                               std::error_code result) {
  std::string what = "saving the record";
  // The order goes from the most telling cause to the least. A change may carry several marks at
  // once, and the first that matches names the failure; with none, the general words stand.
  if (change.newRecord) {
    what = "saving the job's new record";
  } else if (change.step == connector::Step::Output && pendingLine != 0) {
    what = "saving the output of line " + std::to_string(pendingLine);
  } else if (change.phase) {
    what = "saving the record's phase " + phaseName(record.Phase);
  } else if (change.delivered) {
    what = "saving the count of delivered events (" + std::to_string(record.DeliveredCount) + ")";
  }
  noteFailure(what + " failed: " + result.message(), result);
  // Cleared after the words above have used it. A number left here would make a later save of an
  // output claim this line.
  pendingLine = 0;
}

void ObservedCycle::showAccepted(const connector::Event& e) {
  // The stamp and the number are those kept by OutputLine, because by now the save has taken time
  // of its own.
  say(pendingStamp + lineLabel(pendingLine) + "accepted " + e.Kind + " " + inQuotesWhole(e.Text) +
      (shown == Shown::EveryStep ? ", saved as event " + std::to_string(e.Sequence) : ""));
  // A later final output replaces an earlier one, so finalOutput names the last.
  if (connector::IsFinalKind(e.Kind)) {
    finalLine = pendingLine;
    finalKind = e.Kind;
  }
  pendingLine = 0;
}

void ObservedCycle::Delivered(connector::Step, const connector::Event& event,
                              std::error_code result) {
  if (result) {
    // Once true it stays true. A failed delivery counts as the relay's obstruction just while no
    // run began and no record was found; after that it is an ordinary late failure.
    relayBlocked = relayBlocked || (!ran && !found);
    // The count in `delivered` is not touched here or on success: it follows the saved record, in
    // Saved.
    noteFailure("delivering " + eventName(event) + " failed: " + result.message(), result);
    return;
  }
  if (shown == Shown::EveryStep) line("delivered: " + eventName(event));
}

std::string ObservedCycle::relayRefusal(const Violation& why) const {
  const std::string relayDir = connector::joinPath(state, connector::kRelayDirName);
  // The error code gives the kind of refusal. For a withdrawn permission the rule tells more:
  // Rule::None goes with a STOP entry, another rule with the lease or an entry already gone.
  const std::error_code ec = why.failure;
  if (ec == connector::ErrNotPermitted && why.rule == Rule::None) {
    return "a STOP entry in " + escaped(relayDir) + " withdrew permission";
  }
  if (ec == connector::ErrNotPermitted) {
    return "the relay withdrew permission (its lease ended as it checked, or a STOP entry came "
           "and went)";
  }
  if (ec == connector::ErrInvalid) {
    return "the relay folder " + quotedPath(relayDir) +
           " is refused (a symbolic link, or another user's directory)";
  }
  return "the relay's check failed: " + ec.message();
}

void ObservedCycle::Refused(connector::Step step, connector::Refusal by, const Violation& why) {
  // An output refused by its content concerns one line of the agent, not the relay or the job's
  // rules, so it takes a path of its own.
  if (by == connector::Refusal::Output) {
    outputRefused(why);
    return;
  }
  const bool byRelay = by == connector::Refusal::Relay;
  const std::string words = byRelay ? relayRefusal(why) : "the job's " + describe(why);
  // A relay check that fails in another way, such as a withdrawn permission, does not set the
  // mark: the folder itself has to be refused as invalid.
  relayBlocked =
      relayBlocked || (byRelay && !ran && !found && why.failure == connector::ErrInvalid);
  // Refusals at Check and Acknowledge end up in claimRefusal, which beforeRun puts before every
  // other reason and refusedAtClaim reports.
  if (step == connector::Step::Check) {
    claimRefusal = words;
  } else if (step == connector::Step::Acknowledge) {
    claimRefusal = "the acknowledgment could not be delivered: " + words;
  } else if (step == connector::Step::Heartbeat || step == connector::Step::Output ||
             (!ran && !found)) {
    // A stop that came before the agent's run closes the record too: its
    // deliveries are told as the run's.
    refusedInRun(words);
  } else {
    // delivered counts the events already out, so with 2 delivered the refused one is event 3.
    noteFailure("the delivery of event " + std::to_string(delivered + 1) +
                " was refused: " + words);
  }
}

void ObservedCycle::outputRefused(const Violation& why) {
  std::string words = describe(why);
  // Without a pending line the refusal belongs to no single line, and the words are kept without a
  // number.
  if (pendingLine != 0) {
    say(pendingStamp + lineLabel(pendingLine) + "refused: " + words);
    words = "line " + std::to_string(pendingLine) + ": " + words;
    pendingLine = 0;
  }
  // The first refusal is kept, as those that follow may merely result from it.
  if (runRefusal.empty()) runRefusal = words;
}

void ObservedCycle::refusedInRun(const std::string& words) {
  if (runRefusal.empty()) runRefusal = words + ", while the agent ran";
  // Each refusal is shown as it comes, while runRefusal above keeps the first for the verdict.
  line("heartbeat refused: " + words);
}

void ObservedCycle::noteFailure(const std::string& what, std::error_code result) {
  outOfRoom = outOfRoom || result == std::errc::no_space_on_device;
  // The reference picks the slot. Before the run is over a failure may explain why the run failed;
  // afterwards, or with a found record, it is told as something that followed.
  std::string& first = ran || found ? lateFailure : firstFailure;
  if (first.empty()) first = what;
  line(what);
}

void ObservedCycle::Ran(std::error_code result) {
  // An error code without an error still fills the optional. So `ran` alone asks whether Run was
  // called and has returned, and *ran asks whether it failed; from here on noteFailure files
  // failures as late.
  ran = result;
  // The last piece of standard error, without a line feed.
  if (!errorPiece.empty()) errorLine(errorPiece);
  errorPiece.clear();
}

void ObservedCycle::TreeEnded(const connector::TreeEnd& end) { treeEnd = end; }

std::string ObservedCycle::exitLine() const {
  if (!status) return "Exit: none, the agent was not started.";
  std::string text = "Exit: " + exitText(*status) + " after " + duration(ranFor) + ".";
  // With no TreeEnded call a default value stands in, and treeEnd itself is asked before a cgroup
  // or /proc is credited with the ending.
  const connector::TreeEnd tree = treeEnd.value_or(connector::TreeEnd{});
  if (tree.ended > 0) {
    text += " Ended with it: " + std::to_string(tree.ended) +
            (tree.ended == 1 ? " more process" : " more processes") +
            " of its tree, which it had started and left running.";
  }
  if (treeEnd && tree.reach == connector::TreeReach::Cgroup) {
    text +=
        " Its tree was ended through a cgroup of its own (cgroup.kill), then looked for in"
        " /proc.";
  } else if (treeEnd && tree.reach == connector::TreeReach::Sweep) {
    text += " Its tree was ended through /proc, process by process (no cgroup of its own here).";
  }
  // This replaces the warning below rather than joining it: where just the group could be reached,
  // what may be left has a different cause and another way to look for it.
  if (tree.reach == connector::TreeReach::GroupOnly) {
    text +=
        " Only its process group could be ended: /proc does not show this pid namespace"
        " (mount a /proc of its own, e.g. unshare --mount-proc), so processes that left the"
        " group may be left: look for them (ps -ef).";
  } else if (!tree.complete) {
    text += " Not all of its tree could be ended: a process did not die within " +
            duration(connector::kTreeEndBound) +
            " of SIGKILL (stuck in the kernel, e.g. on a frozen or unreachable file system):"
            " look for what is left (ps -eo pid,stat,cmd, state D).";
  }
  return text;
}

std::string ObservedCycle::finalOutput() const {
  // Lines are numbered from 1, so 0 means that no final output was accepted.
  if (finalLine == 0) return "";
  return "the " + finalKind + " on line " + std::to_string(finalLine);
}

std::string ObservedCycle::runFailure() const {
  const std::error_code ec = ran.value_or(std::error_code());
  // Run reported no error, yet the job counts as failed. What is left as the cause is that no
  // final output came.
  if (!ec) return "the agent exited 0 without writing a RESULT or QUESTION";
  // The same code covers several causes, so the recorded ones are tried from the most exact to the
  // least. A missing pid points to the input line, as the agent had not started when Run gave up.
  if (ec == connector::ErrInvalid) {
    if (!protocolBreach.empty()) return protocolBreach;
    if (!runRefusal.empty()) return runRefusal;
    if (!pid) {
      return "the job's line for the agent's standard input cannot be made, or exceeds " +
             std::to_string(protocol::kMaxInputLine) +
             " bytes (the characters < > & are written as 6-byte escapes)";
    }
  }
  if (ec == connector::ErrNotPermitted && !runRefusal.empty()) return runRefusal;
  if (ec == connector::ErrTimedOut) {
    return "the time-out of " + std::to_string(config.TimeoutSeconds) +
           " s struck, and the agent's whole tree was ended";
  }
  if (ec == connector::ErrAdapterExited && status) {
    const int s = *status;
    // Exit status 0 with this error means the process itself ended well but its streams did not
    // close in time.
    if (WIFEXITED(s) && WEXITSTATUS(s) == 0) {
      return "the agent exited 0, but its standard input or standard error was still open " +
             duration(protocol::kGracePeriod) + " later: a process it started holds them";
    }
    std::string text = "the agent ended with " + exitText(s);
    // By the shells' convention 127 means a command not found and 126 one that could not be
    // executed. The agent's PATH is added for 127 because it is short and often the reason.
    if (WIFEXITED(s) && WEXITSTATUS(s) == 127) {
      text += " (127: a program it runs was not found; the agent's PATH is " +
              std::string(agentPath()) + ")";
    } else if (WIFEXITED(s) && WEXITSTATUS(s) == 126) {
      text += " (126: a program it runs could not be executed)";
    }
    // Without this addition a developer who saw the line accepted would not understand why the job
    // failed all the same.
    if (finalLine != 0) {
      text += "; its " + finalKind + " on line " + std::to_string(finalLine) +
              " counts only when the agent exits with status 0";
    }
    return text;
  }
  if (!firstFailure.empty()) return firstFailure;
  // No process and an error of the operating system: the start itself failed, and the system's
  // message names the reason.
  if (!pid && ec.category() == std::system_category()) {
    return "the agent could not be started: " + ec.message();
  }
  return ec.message();
}

std::string ObservedCycle::beforeRun(std::error_code result) const {
  // A phase is present once a record has been saved. An empty one means the refusal left nothing
  // in the state directory to report on.
  if (!claimRefusal.empty()) {
    if (!phase.empty()) return claimRefusal + "; the job is INTERRUPTED";
    return claimRefusal;
  }
  if (!firstFailure.empty()) {
    // RUNNING is left unsaid here because the agent did not run, and the word would suggest that
    // it did.
    if (!phase.empty() && phase != protocol::kRunning)
      return firstFailure + "; the job is " + phaseName(phase);
    return firstFailure;
  }
  // Nothing was refused, no save or delivery failed and no phase is known, so the cycle ended
  // while loading the record.
  if (phase.empty()) {
    std::string text = "the job's record cannot be loaded: " + result.message();
    if (result == connector::ErrInvalid) {
      text +=
          " (it does not pass the journal's checks: vantorin-check state STATE says what is "
          "broken)";
    }
    return text;
  }
  return result.message();
}

Verdict ObservedCycle::verdict(std::error_code result) const {
  // Both halves are needed: the error says the cycle was interrupted, the request says that a
  // signal from the user did it.
  if (result == connector::ErrInterrupted && connector::signalledStop().requested()) {
    return stopped();
  }
  if (!result) {
    return {Ending::Finished, phase,
            found ? "this job generation had finished already; its success is reported again "
                    "from its record, and the agent is not started again"
                  : "the agent exited 0 after " + finalOutput()};
  }
  // The order of these tests matters. Without a claim nothing else is known; a found record means
  // no run, so it is asked before `ran`; and the last two may rely on the run being over.
  if (!claimed) return unclaimed(state, result);
  if (found) return {Ending::NotStarted, phase, recovered(*found, lateFailure)};
  if (!ran) return {Ending::NotStarted, phase, beforeRun(result)};
  if (result == connector::ErrNotFinished) return {Ending::Failed, phase, runFailure()};
  return {Ending::Failed, phase, afterRun(result)};
}

Verdict ObservedCycle::stopped() const {
  std::string why = "stopped by you (" + signalName(connector::signalledStop().signal()) + ")";
  // The third case, a run that ended without a process having started, gets neither addition.
  if (pid) {
    why += " while the agent ran, and its whole tree was ended";
  } else if (!ran) {
    why += " before the agent started";
  }
  if (!phase.empty()) why += "; the job is " + phaseName(phase);
  return {Ending::Stopped, phase, why};
}

// The run is over, and a save, a delivery or the relay's check after it failed.
std::string ObservedCycle::afterRun(std::error_code result) const {
  const std::string late = lateFailure.empty() ? result.message() : lateFailure;
  // *ran may be read without a check because verdict returns earlier when it is empty. Both
  // conditions are needed: an exit without error but without a final output is told by runFailure.
  const bool runSucceeded = !*ran && finalLine != 0;
  std::string why = runSucceeded ? "the agent exited 0 after " + finalOutput() + ", but " + late
                                 : runFailure() + "; then " + late;
  why += phase == protocol::kRunning
             ? "; the record stays RUNNING, and the next local-test closes it INTERRUPTED"
             : "; the next local-test delivers what is left";
  return why;
}

}  // namespace check
