#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/process_adapter.hpp"
#include "engine/engine.hpp"
#include "records/records.hpp"

// The connector's own cycle, run through the driver that local-test runs and
// observed as it goes: what `agent` and `run` report. What happens is the
// connector's by construction; the observer adds only what it is told and the
// words for it.
namespace check {

// What the observer reports as it goes, besides the agent's own lines (each line
// of standard output with its verdict, standard error labelled, the start and
// the exit).
enum class Shown {
  AgentLines,  // nothing else: the state directory is a scratch one (agent)
  EveryStep,   // also each event saved and delivered, and each phase saved (run)
};

// What ended an observed cycle, by kind; run's exit statuses tell them apart.
enum class Ending {
  Finished,    // the job's record stands in FINISHED
  Busy,        // another process holds the state directory's lock
  NotStarted,  // refused, or failed, before the agent's run began
  Failed,      // the job did not finish once the agent's run had begun
  Stopped,     // a stop signal cut the cycle short
};

// What ended the cycle, and why, in one sentence.
struct Verdict {
  Ending ending = Ending::NotStarted;
  std::string phase;  // the record's phase as saved last, or empty when none was
  std::string why;
};

// Runs one cycle as local-test does and reports it as it goes. One use.
class ObservedCycle final : public connector::RunObserver, public connector::CycleObserver {
 public:
  // The agent's standard error is shown up to `stderrLimit` bytes of whole
  // lines; the rest is counted, and run() says how much was left out.
  ObservedCycle(Shown shown, std::string stateDir, std::size_t stderrLimit);
  ObservedCycle(const ObservedCycle&) = delete;
  ObservedCycle& operator=(const ObservedCycle&) = delete;

  // One cycle of `job` with `config` on the state directory, through the
  // driver (driver::execute), stopped by the user's stop signals, which the
  // caller has caught. Once the driver has returned, the supervision is over
  // (supervisionOver), a record left final and delivered settles the status
  // (workSettled), and the report says how much of the agent's standard
  // error was left out, if any was, and how to see more. What ended the job,
  // and why.
  [[nodiscard]] Verdict run(const connector::Config& config, const connector::Assignment& job);

  // The agent's exit, once run has returned: "Exit: status 0 after 1.20 s."
  // or that it was not started; after a failed run, with how many processes
  // of its tree were ended with it, so that an agent's developer learns that
  // the agent leaves helpers behind.
  std::string exitLine() const;

  // What the agent handed over last as its final output: "the RESULT on line
  // 3", or empty.
  std::string finalOutput() const;

  // Whether the agent's run began (Adapter::Run was called).
  bool runBegan() const { return ran.has_value(); }

  // Whether the claimed job was refused, by its own rules or the relay's
  // check, before the agent's run began.
  bool refusedAtClaim() const { return !claimRefusal.empty(); }

  // Whether the state directory's lock was taken and the job claimed.
  bool claimedJob() const { return claimed; }

  // Whether the relay stood in the way before the agent's run began: a
  // delivery failed, or the relay folder was refused.
  bool relayInTheWay() const { return relayBlocked; }

  // Whether a save or a delivery failed for want of room ("No space left on device").
  bool ranOutOfRoom() const { return outOfRoom; }

  // connector::RunObserver
  void Started(int pid, std::chrono::steady_clock::time_point at) override;
  void OutputLine(std::string_view line, const connector::Violation& verdict) override;
  void OutputStopped(const connector::Violation& why) override;
  void ErrorOutput(std::string_view bytes) override;
  void Exited(int waitStatus, std::chrono::steady_clock::time_point at) override;
  void TreeEnded(const connector::TreeEnd& end) override;

  // connector::CycleObserver
  void Claimed(const connector::Assignment& claimed) override;
  void Found(const connector::Record& record) override;
  void Saved(const connector::Change& change, const connector::Record& record,
             std::error_code result) override;
  void Delivered(connector::Step, const connector::Event& event, std::error_code result) override;
  void Refused(connector::Step step, connector::Refusal by,
               const connector::Violation& why) override;
  void Ran(std::error_code result) override;

 private:
  // A line of the report with the time since the agent's start, or a blank
  // time column before it started.
  void line(const std::string& text) const;
  std::string stamp() const;
  void errorLine(std::string_view text);
  // How much of the agent's standard error was left out, if any was.
  void finish();
  // A save that failed, in words.
  void saveFailed(const connector::Change& change, const connector::Record& record,
                  std::error_code result);
  // The accepted line whose output `e` a save holds, shown with it.
  void showAccepted(const connector::Event& e);
  // Words for a refusal by the relay's check.
  std::string relayRefusal(const connector::Violation& why) const;
  // An output refused by emit: the run's failure, unless one came first.
  void outputRefused(const connector::Violation& why);
  // A check's refusal while the agent's run was under way; the run's failure,
  // unless one came first.
  void refusedInRun(const std::string& words);
  // What ended the cycle, by how it ended, from what the driver returned.
  Verdict verdict(std::error_code result) const;
  Verdict stopped() const;
  std::string afterRun(std::error_code result) const;
  // Why the agent's run failed, from what Run returned and what was seen.
  std::string runFailure() const;
  // Why the cycle stopped before the agent's run began.
  std::string beforeRun(std::error_code result) const;
  // Shows a save, delivery or refused delivery that failed, and keeps the
  // first, before the run was over or after it; `result` tells one that
  // failed for want of room.
  void noteFailure(const std::string& what, std::error_code result = {});

  const Shown shown;
  const std::string state;
  connector::Config config;

  // The agent's start and exit.
  std::optional<int> pid;
  std::chrono::steady_clock::time_point startedAt;
  std::optional<int> status;
  std::chrono::nanoseconds ranFor{0};
  std::optional<connector::TreeEnd> treeEnd;  // what a failed run ended of its tree

  // Its standard output and error.
  std::size_t lastLine = 0;     // the lines of standard output so far, empty ones included
  std::size_t pendingLine = 0;  // a line read that emit has not judged yet
  std::string pendingStamp;
  std::string errorPiece;  // standard error after its last line feed
  const std::size_t errorLimit;
  std::size_t errorShown = 0;  // bytes of standard error shown, line feeds included
  std::size_t errorLinesLeftOut = 0;
  std::size_t errorBytesLeftOut = 0;
  std::size_t finalLine = 0;
  std::string finalKind;
  std::string protocolBreach;  // the first line, or end of the reading, that broke the protocol

  // The cycle.
  bool claimed = false;
  std::optional<connector::Record> found;
  std::string phase;                    // as saved last
  std::vector<std::string> savedKinds;  // the kinds of the events saved last
  std::int64_t delivered = 0;
  std::string claimRefusal;  // a check that refused before the agent's run began
  std::string runRefusal;    // a heartbeat's or emit's refusal during the run
  std::string firstFailure;  // the first save or delivery that failed before the run was over
  std::string lateFailure;   // the first save, delivery or relay check that failed after it
  bool relayBlocked = false;
  bool outOfRoom = false;
  std::optional<std::error_code> ran;
};

}  // namespace check
