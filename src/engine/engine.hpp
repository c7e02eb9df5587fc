#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "records/records.hpp"
#include "system/context.hpp"
#include "system/error.hpp"
#include "system/stop.hpp"

namespace connector {

// Declared only: the engine saves records through it, while an adapter, which
// includes this header for the Adapter interface, reaches the journal only
// through the heartbeat and emit that the engine hands to Run.
class Journal;
class KeptRecord;

// What a relay offers the engine.
class Relay {
 public:
  virtual ~Relay() = default;
  // May work on `assignment` go on now? Any failure refuses. The rule that
  // the refusal names, where the relay knows one, says why: Rule::Differs
  // when `assignment` is not the one offered, Rule::Ended when its lease has
  // ended; with ErrNotPermitted and no rule, the relay withdrew permission
  // by itself.
  [[nodiscard]] virtual Violation Check(const Context& ctx, const Assignment& assignment) = 0;
  // The assignment currently offered to this connector, or nothing.
  [[nodiscard]] virtual Result<std::optional<Assignment>> Claim(const Context& ctx) = 0;
  // Hands one event over; no failure means the relay holds it. A repeated
  // delivery of an event the relay holds with identical content succeeds.
  // `form` is the event's JSON form as ToJSON makes it, made once already
  // where the record keeps it, or empty for the relay to make it.
  [[nodiscard]] virtual std::error_code Deliver(const Context& ctx, const Assignment& assignment,
                                                const Event& event, std::string_view form) = 0;
  // Deliver with the form left to the relay.
  [[nodiscard]] std::error_code Deliver(const Context& ctx, const Assignment& assignment,
                                        const Event& event) {
    return Deliver(ctx, assignment, event, {});
  }
};

// The steps of a cycle, in their order, as a CycleObserver is told where a
// save, a delivery or a refusal belongs.
enum class Step {
  Claim,        // the relay's offer
  Check,        // the claimed assignment's rules and the relay's check, before the journal is asked
  Acknowledge,  // a new job's first record and its acknowledgment's delivery, or its closing
                // when that delivery fails; no agent runs before it is done
  Heartbeat,    // the checks that a run's heartbeat makes
  Output,       // one output of a run: its checks, its save and, for a "PROGRESS", its delivery
  Close,        // the record's final phase after the run, or "INTERRUPTED" when a stop cut it short
  Recover,      // the closing of a found "RUNNING" record
  Deliver,      // the delivery of what the close or the recovery left pending
};

// Callbacks bound to the current cycle, valid only during Adapter::Run.
using Heartbeat = std::function<std::error_code()>;
using Emit = std::function<std::error_code(const Output&)>;

// What does a job's work. The engine only asks whether Run failed: any
// failure fails the job's run, and the job's record says so.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Does the work of `assignment` until it is done or `ctx` ends. Calls
  // `heartbeat` before the work starts and `emit` with each output, one at a
  // time, on the caller's thread, and neither after it returns; once either
  // of them has failed, neither is called again.
  //
  // Nothing when the work succeeded. Otherwise a failure, among them: the
  // failure of `heartbeat` or `emit` that ended the run; the reason `ctx`
  // gave (ErrCancelled, ErrTimedOut, or ErrInterrupted for a stop the user
  // requested) when it ended first; ErrInvalid when what the work handed
  // over broke the protocol; ErrAdapterExited when the work ended without
  // success and nothing else failed.
  //
  // When Run returns, nothing it started remains: no process and no
  // descriptor.
  [[nodiscard]] virtual std::error_code Run(const Context& ctx, const Assignment& assignment,
                                            const Heartbeat& heartbeat, const Emit& emit) = 0;
};

// Whether an output of `kind` ends a run's outputs: "RESULT" or "QUESTION".
bool IsFinalKind(std::string_view kind);

// Which check of a cycle refused, as a CycleObserver is told.
enum class Refusal {
  Assignment,  // the claimed assignment's rules (Assignment::Check), at the claim or in a heartbeat
  Relay,       // the relay's Check, at the claim, before a delivery or in a heartbeat
  Output,      // emit, for one more output: its rules, or the record's room to be closed
};

// The checks that a cycle makes of the job it claimed, in their order, before
// it asks the journal for the job's record: a job that one of them refuses
// is neither recovered nor run, whatever its record holds.
inline constexpr Refusal kClaimChecks[] = {Refusal::Assignment, Refusal::Relay};

// What a save adds to the record as it was saved before it (as it was found,
// for a recovery), so that an observer need not compare records.
struct Change {
  Step step = Step::Acknowledge;
  bool newRecord = false;  // the job's first record: nothing was saved before it
  bool phase = false;      // the phase was set anew
  bool delivered = false;  // the delivered count was raised
  // How many of the events saved before stand as they were. Those after them
  // in the record are new; any that stood after them before are taken out.
  std::size_t kept = 0;
};

// Observes a cycle from outside, for tools that explain it to a person; the
// connector runs its cycles without one. Called on the cycle's own thread, in
// the order things happen, and never after RunOnce returns. What it is told
// changes nothing of the cycle.
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  // The relay offered `claimed`; its checks and the journal's come next.
  virtual void Claimed(const Assignment& claimed) = 0;
  // The journal holds a record of the claimed job: it is recovered and
  // delivered, and never run again.
  virtual void Found(const Record& record) = 0;
  // A save of `record`, which `change` made, returned `result`. An output
  // refused for want of room to close the record is reported by Refused
  // instead: nothing was written.
  virtual void Saved(const Change& change, const Record& record, std::error_code result) = 0;
  // A delivery of `event` at `step` returned `result`.
  virtual void Delivered(Step step, const Event& event, std::error_code result) = 0;
  // A check at `step` refused: the rule `why` broke, or, from the relay, its
  // failure and the rule it names, if any. The cycle, or the run, ends with
  // `why.failure`.
  virtual void Refused(Step step, Refusal by, const Violation& why) = 0;
  // Adapter::Run returned `result`; the cycle itself only asks whether it failed.
  virtual void Ran(std::error_code result) = 0;
};

// The record that a cycle makes for a new job before its agent starts, and
// saves first: "RUNNING", the acknowledgment made at `now` its one event,
// nothing delivered.
Record NewRecord(const Assignment& claimed, const Time& now);

// Whether a record in `phase` is over: "FINISHED", "FAILED" or
// "INTERRUPTED", the phases a cycle leaves a job in. A cycle never changes
// it again, and only delivers what is pending.
bool IsFinalPhase(std::string_view phase);

// What a cycle makes of a record `found` that Load returned for the claim
// `claimed`, before it delivers what is pending; no agent is run. The record
// takes the claimed assignment (a renewed lease); one found "RUNNING" was cut
// off and is closed "INTERRUPTED": terminal events removed, the interruption
// event appended with the time `now`. Any other phase stays as it is: the
// engine's are final, and one it does not write is left alone. The driver
// succeeds only for "FINISHED".
Record Recovered(Record found, const Assignment& claimed, const Time& now);

// The last and largest save that a cycle makes of `found`, once it is
// `recovered`: the closing save of a record found "RUNNING", and one save per
// delivery after it, the last with every event delivered. Nothing when no
// save is made: a record found in any other phase with every event delivered
// is left as it is.
std::optional<Record> LastRecoverySave(const Record& found, const Record& recovered);

// Why a save that the cycle makes of `found`, once it is `recovered`, would be
// refused: the largest of them (LastRecoverySave) judged by CheckRecordSize.
Violation CheckRecovery(const Record& found, const Record& recovered);

// Runs job cycles: claim, validate, acknowledge, run, record and deliver.
// Every event is saved before it is delivered, and a job that has a record is
// never run again.
class Engine {
 public:
  // `journal`, `relay`, `adapter` and `stop` must outlive the engine.
  // `clock` gives the wall-clock time used for validation and event times.
  // `stop`, once requested, cuts the cycle short: the agent is not started,
  // or its run is ended as a time-out would end it. `observer`, when given,
  // must outlive the engine.
  Engine(connector::Config config, connector::Journal& journal, connector::Relay& relay,
         connector::Adapter& adapter, std::function<Time()> clock = Now,
         const StopRequest& stop = StopRequest::never(), CycleObserver* observer = nullptr);

  // One cycle. ErrBusy at once if a cycle already runs on this engine; the
  // failure of claim, validation, check, load, a save or a delivery otherwise.
  // A failed adapter run is not a failure of the cycle: the record says it.
  // ErrInterrupted when a stop request cut the cycle short: before a new
  // job's record was made, with nothing written; or with the job's record
  // closed as a later cycle would close it after a crash (terminal event
  // removed, "INTERRUPTED", the interruption event), saved and delivered. A
  // found record is recovered and delivered whatever the request.
  [[nodiscard]] std::error_code RunOnce(const Context& ctx);

 private:
  // The running cycle: its context, the claimed assignment and the job's
  // record. heartbeat and emit reach it through the callables handed to Run.
  struct Cycle;

  [[nodiscard]] std::error_code runCycle(const Context& ctx);
  // A job without a record: acknowledged, run, closed and delivered.
  [[nodiscard]] std::error_code runJob(const Context& ctx, const connector::Assignment& claimed);
  // Saves the new record and delivers its acknowledgment; when that delivery
  // fails, the record is closed "INTERRUPTED" and the delivery's failure returned.
  [[nodiscard]] std::error_code acknowledge(Cycle& cycle);
  [[nodiscard]] std::error_code recover(const Context& ctx, const connector::Assignment& claimed,
                                        Record record);
  // Closes the record of a cycle that a stop request cut short, saves it and
  // delivers what is pending; ErrInterrupted unless that fails first.
  [[nodiscard]] std::error_code cutShort(const Context& ctx, KeptRecord& record);
  // The terminal event removed, "INTERRUPTED", the interruption event appended.
  void closeInterrupted(KeptRecord& record) const;
  // Delivers the saved events the relay has not yet confirmed, in order, and
  // saves the raised delivered count after each: all of it part of `step`.
  [[nodiscard]] std::error_code deliverPending(Step step, const Context& ctx, KeptRecord& record);
  [[nodiscard]] std::error_code heartbeat(const Cycle& cycle);
  [[nodiscard]] std::error_code emit(Cycle& cycle, const Output& output);
  void appendEvent(KeptRecord& record, std::string_view kind, std::string text) const;
  // Journal.Save, told to the observer with the `change` that it saves.
  [[nodiscard]] std::error_code save(const KeptRecord& record, const Change& change);
  // The relay's Check, a refusal told to the observer.
  [[nodiscard]] std::error_code checkRelay(Step step, const Context& ctx,
                                           const connector::Assignment& a);
  // The assignment's rules at the clock's time, a refusal told to the observer.
  [[nodiscard]] std::error_code checkAssignment(Step step, const connector::Assignment& a);
  // One of kClaimChecks of the claimed assignment.
  [[nodiscard]] std::error_code checkClaim(Refusal check, const Context& ctx,
                                           const connector::Assignment& claimed);
  // Tells the observer, if any, of a refusal and returns its failure.
  [[nodiscard]] std::error_code refuse(Step step, Refusal by, const Violation& why) const;

  connector::Config Config;
  connector::Journal& Journal;
  connector::Relay& Relay;
  connector::Adapter& Adapter;
  std::function<Time()> clock;
  const StopRequest& stop;
  CycleObserver* const observer;
  std::mutex mu;  // only ever try-locked: a second cycle is refused, not queued
};

}  // namespace connector
