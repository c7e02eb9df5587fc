#include "engine/engine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/time.hpp"

namespace connector {
namespace {

using namespace protocol;

bool isTerminal(const Event& event) { return IsFinalKind(event.Kind); }

bool holdsTerminal(const Record& record) {
  return std::any_of(record.Events.begin(), record.Events.end(), isTerminal);
}

// A terminal event is delivered only once "FINISHED" is saved, so one that is
// dropped here has never reached the relay, and DeliveredCount stays right.
void removeTerminal(Record& record) { std::erase_if(record.Events, isTerminal); }
void removeTerminal(KeptRecord& record) { record.removeIf(isTerminal); }

// How many events stand before the first that closing `record` takes out.
std::size_t untilTerminal(const Record& record) {
  return static_cast<std::size_t>(
      std::find_if(record.Events.begin(), record.Events.end(), isTerminal) - record.Events.begin());
}

// The latest time an event can carry, written at its longest: 30 characters.
constexpr Time kLatestTime{253402300799, 999999999, 0};  // 9999-12-31T23:59:59.999999999Z

// The longest forms of what a later claim's renewed lease can put in a
// record: a lease id whose every byte is escaped in six (\u00XX), and a
// time with a fraction of nine digits and an offset.
constexpr std::int64_t kLongestLeaseID = 6 * static_cast<std::int64_t>(kMaxIdentifierBytes);
constexpr std::int64_t kLongestTimeText =
    static_cast<std::int64_t>(std::string_view("0000-00-00T00:00:00.000000000+00:00").size());
// A record holds at most 101 events, so its delivered count has three digits at most.
constexpr std::int64_t kLongestCount = 3;

std::int64_t length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

// The event that follows the `count` events of a record of assignment `a`,
// made at `at`; its sequence and id follow from its place.
Event nextEvent(const connector::Assignment& a, std::size_t count, std::string_view kind,
                std::string text, Time at) {
  const auto sequence = static_cast<std::int64_t>(count) + 1;
  // Seconds and nanoseconds name the instant; dropping the offset gives it in UTC.
  at.offsetMinutes = 0;
  return Event{MakeEventID(a.JobID, a.Generation, sequence),
               a.JobID,
               a.Generation,
               sequence,
               std::string(kind),
               std::move(text),
               at};
}

// How much longer closing a "RUNNING" record of a cycle can make its JSON
// form, so that an output is accepted only while a saved record can still be
// closed: the longer of the closing "FAILED" events, with the next sequence
// number and the latest time, and the comma before it; "INTERRUPTED" in place
// of "RUNNING"; the delivered count at three digits; and a lease renewed by a
// later cycle at its longest, in place of the record's own. What follows from
// the cycle's assignment alone is worked out once, when the cycle starts, so
// that each output costs only its own save.
class ClosingRoom {
 public:
  explicit ClosingRoom(const connector::Assignment& a) {
    const std::string leaseID[] = {a.LeaseID};
    const std::int64_t id = kLongestLeaseID - (length(ToJSONStrings(leaseID)) - 4);  // ["..."]
    std::string expiry;
    appendRfc3339(expiry, a.LeaseExpiresAt);
    const std::int64_t time = kLongestTimeText - length(expiry);
    lease = std::max<std::int64_t>(id, 0) + std::max<std::int64_t>(time, 0);
    // A sequence number's digits are all that changes the closing event's
    // form from one output to the next: one form for each count of them.
    std::int64_t sequence = 1;
    for (std::int64_t& size : closingBySequenceDigits) {
      size = closingEventSize(a, sequence);
      sequence *= 10;
    }
  }

  // The room that closing `record`, whose assignment is the cycle's, can take.
  std::int64_t operator()(const KeptRecord& kept) const {
    const Record& record = kept.record();
    const auto sequence = static_cast<std::int64_t>(record.Events.size()) + 1;
    const auto digits = static_cast<std::size_t>(length(std::to_string(sequence)));
    const std::int64_t event = (digits <= std::size(closingBySequenceDigits)
                                    ? closingBySequenceDigits[digits - 1]
                                    : closingEventSize(record.Assignment, sequence)) +
                               1;
    const std::int64_t phase =
        static_cast<std::int64_t>(kInterrupted.size()) - length(record.Phase);
    const std::int64_t count = kLongestCount - length(std::to_string(record.DeliveredCount));
    return event + std::max<std::int64_t>(phase, 0) + std::max<std::int64_t>(count, 0) + lease;
  }

 private:
  static std::int64_t closingEventSize(const connector::Assignment& a, std::int64_t sequence) {
    const std::string_view text =
        kInterruptedText.size() > kAdapterFailedText.size() ? kInterruptedText : kAdapterFailedText;
    const Event closing = nextEvent(a, static_cast<std::size_t>(sequence - 1), kFailed,
                                    std::string(text), kLatestTime);
    // Writing fails only for a time outside the years 0000 to 9999, which
    // this one is not.
    return length(ToJSON(closing).value_or(std::string()));
  }

  std::int64_t lease = 0;
  // A record holds at most 101 events, so a closing one has three digits at most.
  std::int64_t closingBySequenceDigits[3] = {};
};

void appendEventAt(Record& record, std::string_view kind, std::string text, const Time& at) {
  record.Events.push_back(
      nextEvent(record.Assignment, record.Events.size(), kind, std::move(text), at));
}
void appendEventAt(KeptRecord& record, std::string_view kind, std::string text, const Time& at) {
  record.append(
      nextEvent(record.record().Assignment, record.events().size(), kind, std::move(text), at));
}

void closeInterruptedAt(Record& record, const Time& at) {
  removeTerminal(record);
  record.Phase = kInterrupted;
  appendEventAt(record, kFailed, std::string(kInterruptedText), at);
}
void closeInterruptedAt(KeptRecord& record, const Time& at) {
  removeTerminal(record);
  record.setPhase(kInterrupted);
  appendEventAt(record, kFailed, std::string(kInterruptedText), at);
}

// Why the journal refused `record`, whose newest event is an output, with
// `keepFree` bytes kept free: its JSON form leaves fewer of the record's
// bytes unused.
Violation noRoomToClose(const KeptRecord& record, std::int64_t keepFree) {
  const auto size = record.jsonSize();
  return Violation{.failure = ErrInvalid,
                   .rule = Rule::NoRoomToClose,
                   .found = size ? std::to_string(*size) : std::string(),
                   .wanted = std::to_string(kMaxRecordBytes - keepFree)};
}

}  // namespace

Record NewRecord(const Assignment& claimed, const Time& now) {
  Record record{claimed, std::string(kRunning), {}, 0};
  appendEventAt(record, kAcknowledged, std::string(kAcknowledgedText), now);
  return record;
}

bool IsFinalPhase(std::string_view phase) {
  return phase == kFinished || phase == kFailed || phase == kInterrupted;
}

Record Recovered(Record found, const Assignment& claimed, const Time& now) {
  found.Assignment = claimed;
  if (found.Phase == kRunning) closeInterruptedAt(found, now);
  return found;
}

std::optional<Record> LastRecoverySave(const Record& found, const Record& recovered) {
  const auto events = static_cast<std::int64_t>(recovered.Events.size());
  if (found.Phase != kRunning && found.DeliveredCount == events) return std::nullopt;
  // The delivered count only grows, so the last save is the longest.
  Record last = recovered;
  last.DeliveredCount = events;
  return last;
}

Violation CheckRecovery(const Record& found, const Record& recovered) {
  const auto last = LastRecoverySave(found, recovered);
  if (!last) return {};
  auto text = ToJSON(*last);
  if (!text) return {};  // a time that cannot be written fails the save otherwise
  return CheckRecordSize(static_cast<std::int64_t>(text->size()));
}

bool IsFinalKind(std::string_view kind) { return kind == kResult || kind == kQuestion; }

namespace {

// What emit requires of one more output of a run, after `earlier` outputs
// (the acknowledgment not counted), `afterFinal` when one of them was a
// "RESULT" or "QUESTION": the output rule, at most 99 outputs a run, and
// nothing after a final output. Every failure is ErrInvalid. emit then saves
// the record with the output only while it keeps room to be closed, and
// refuses it otherwise (Rule::NoRoomToClose).
Violation checkEmit(const Output& output, std::size_t earlier, bool afterFinal) {
  if (auto v = output.Check()) return v;
  if (earlier >= kMaxOutputs) {
    return Violation{.failure = ErrInvalid,
                     .rule = Rule::TooManyOutputs,
                     .found = std::to_string(earlier + 1),
                     .wanted = std::to_string(kMaxOutputs)};
  }
  if (afterFinal) {
    return Violation{.failure = ErrInvalid,
                     .rule = Rule::AfterFinalOutput,
                     .member = "kind",
                     .found = output.Kind};
  }
  return {};
}

// The phase a run leaves its job in: "FINISHED" when the run succeeded and
// handed over a "RESULT" or "QUESTION", "FAILED" otherwise.
std::string_view phaseAfterRun(bool runFailed, bool handedFinal) {
  return !runFailed && handedFinal ? kFinished : kFailed;
}

}  // namespace

struct Engine::Cycle {
  const Context& ctx;
  const connector::Assignment& claimed;
  KeptRecord record;
  ClosingRoom closingRoom;
};

Engine::Engine(connector::Config config, connector::Journal& journal, connector::Relay& relay,
               connector::Adapter& adapter, std::function<Time()> clockFn,
               const StopRequest& stopRequest, CycleObserver* cycleObserver)
    : Config(std::move(config)),
      Journal(journal),
      Relay(relay),
      Adapter(adapter),
      clock(std::move(clockFn)),
      stop(stopRequest),
      observer(cycleObserver) {}

std::error_code Engine::RunOnce(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return ErrBusy;
  return runCycle(ctx);
}

std::error_code Engine::runCycle(const Context& ctx) {
  auto offered = Relay.Claim(ctx);
  if (!offered) return offered.error();
  if (!offered->has_value()) return {};
  const connector::Assignment claimed = std::move(**offered);
  if (observer != nullptr) observer->Claimed(claimed);

  for (const Refusal check : kClaimChecks) {
    if (auto ec = checkClaim(check, ctx, claimed)) return ec;
  }
  auto stored = Journal.Load(claimed);
  if (!stored) return stored.error();
  if (stored->has_value()) {
    if (observer != nullptr) observer->Found(**stored);
    return recover(ctx, claimed, std::move(**stored));
  }
  // Once the user has asked to stop, no new job is taken on.
  if (stop.requested()) return ErrInterrupted;
  return runJob(ctx, claimed);
}

std::error_code Engine::acknowledge(Cycle& cycle) {
  KeptRecord& record = cycle.record;
  if (auto ec = save(record, {.step = Step::Acknowledge, .newRecord = true, .phase = true})) {
    return ec;
  }
  auto undelivered = deliverPending(Step::Acknowledge, cycle.ctx, record);
  if (!undelivered) return {};
  const Change closed{.step = Step::Acknowledge, .phase = true, .kept = record.events().size()};
  record.setPhase(kInterrupted);
  appendEvent(record, kFailed, std::string(kAcknowledgmentFailedText));
  if (auto saved = save(record, closed)) return saved;
  return undelivered;
}

std::error_code Engine::runJob(const Context& ctx, const connector::Assignment& claimed) {
  Cycle cycle{ctx, claimed, KeptRecord(NewRecord(claimed, clock())), ClosingRoom(claimed)};
  KeptRecord& record = cycle.record;
  // No agent may start before the relay has confirmed the acknowledgment.
  if (auto ec = acknowledge(cycle)) return ec;
  if (stop.requested()) return cutShort(ctx, record);

  const Heartbeat beat = [this, &cycle] { return heartbeat(cycle); };
  const Emit put = [this, &cycle](const Output& output) { return emit(cycle, output); };
  const connector::Assignment copy = claimed;
  // A stop request ends the run as its time-out would; the saves and
  // deliveries after it still go on under `ctx`.
  const Context work = Context::WithStop(ctx, stop);
  const std::error_code ran = Adapter.Run(work, copy, beat, put);
  if (observer != nullptr) observer->Ran(ran);
  // Only whether the run failed matters; the record's phase tells the outcome.
  const bool ranFailed = static_cast<bool>(ran);
  if (ranFailed && stop.requested()) return cutShort(ctx, record);

  Change closed{.step = Step::Close, .phase = true, .kept = record.events().size()};
  record.setPhase(phaseAfterRun(ranFailed, holdsTerminal(record.record())));
  if (record.record().Phase != kFinished) {
    closed.kept = untilTerminal(record.record());
    removeTerminal(record);
    appendEvent(record, kFailed, std::string(kAdapterFailedText));
  }
  if (auto ec = save(record, closed)) return ec;
  return deliverPending(Step::Deliver, ctx, record);
}

// A record found at the start of a cycle means the job was started before, so
// it is never run again; only what is left undelivered goes out.
std::error_code Engine::recover(const Context& ctx, const connector::Assignment& claimed,
                                Record found) {
  const bool cutOff = found.Phase == kRunning;
  const Change closed{.step = Step::Recover, .phase = true, .kept = untilTerminal(found)};
  KeptRecord record(Recovered(std::move(found), claimed, clock()));
  if (cutOff) {
    if (auto ec = save(record, closed)) return ec;
  }
  return deliverPending(Step::Deliver, ctx, record);
}

// The record ends as the next cycle would find and close it had the
// connector been killed here, so that neither the journal nor the relay
// sees anything that a crash could not have left.
std::error_code Engine::cutShort(const Context& ctx, KeptRecord& record) {
  const Change closed{.step = Step::Close, .phase = true, .kept = untilTerminal(record.record())};
  closeInterrupted(record);
  if (auto ec = save(record, closed)) return ec;
  if (auto ec = deliverPending(Step::Deliver, ctx, record)) return ec;
  return ErrInterrupted;
}

void Engine::closeInterrupted(KeptRecord& record) const { closeInterruptedAt(record, clock()); }

std::error_code Engine::deliverPending(Step step, const Context& ctx, KeptRecord& kept) {
  const Record& record = kept.record();
  while (record.DeliveredCount < static_cast<std::int64_t>(record.Events.size())) {
    if (auto ec = checkRelay(step, ctx, record.Assignment)) return ec;
    const auto at = static_cast<std::size_t>(record.DeliveredCount);
    const Event& next = record.Events[at];
    // The record keeps the event's form for its saves; the relay writes the same bytes.
    const std::error_code delivered =
        Relay.Deliver(ctx, record.Assignment, next, *kept.forms()[at]);
    if (observer != nullptr) observer->Delivered(step, next, delivered);
    if (delivered) return delivered;
    kept.setDeliveredCount(record.DeliveredCount + 1);
    // A failed save leaves the raised count only in memory; the relay accepts
    // the same event again in a later cycle.
    if (auto ec = save(kept, {.step = step, .delivered = true, .kept = record.Events.size()})) {
      return ec;
    }
  }
  return {};
}

std::error_code Engine::heartbeat(const Cycle& cycle) {
  if (auto ec = cycle.ctx.Err()) return ec;
  if (auto ec = checkAssignment(Step::Heartbeat, cycle.claimed)) return ec;
  return checkRelay(Step::Heartbeat, cycle.ctx, cycle.claimed);
}

std::error_code Engine::emit(Cycle& cycle, const Output& output) {
  KeptRecord& record = cycle.record;
  // The acknowledgment always comes first: the outputs are the events after it.
  if (auto v = checkEmit(output, record.events().size() - 1, holdsTerminal(record.record()))) {
    return refuse(Step::Output, Refusal::Output, v);
  }
  appendEvent(record, output.Kind, output.Text);
  const std::int64_t room = cycle.closingRoom(record);
  const std::error_code saved = Journal.Save(record, room);
  if (saved == ErrInvalid) {
    // An output that would leave no room to close the record breaks its size
    // limit: it is refused, so it is no part of the job, and the closing
    // event still fits.
    const Violation full = noRoomToClose(record, room);
    record.removeLast();
    return refuse(Step::Output, Refusal::Output, full);
  }
  if (observer != nullptr) {
    observer->Saved({.step = Step::Output, .kept = record.events().size() - 1}, record.record(),
                    saved);
  }
  if (saved) return saved;
  // A terminal event waits for the end of the run: it may go out only once
  // the record's final phase is saved.
  if (output.Kind == kProgress) return deliverPending(Step::Output, cycle.ctx, record);
  return {};
}

std::error_code Engine::save(const KeptRecord& record, const Change& change) {
  const std::error_code ec = Journal.Save(record);
  if (observer != nullptr) observer->Saved(change, record.record(), ec);
  return ec;
}

std::error_code Engine::checkRelay(Step step, const Context& ctx, const connector::Assignment& a) {
  if (auto why = Relay.Check(ctx, a)) return refuse(step, Refusal::Relay, why);
  return {};
}

std::error_code Engine::checkAssignment(Step step, const connector::Assignment& a) {
  if (auto v = a.Check(clock(), Config)) return refuse(step, Refusal::Assignment, v);
  return {};
}

std::error_code Engine::checkClaim(Refusal check, const Context& ctx,
                                   const connector::Assignment& claimed) {
  if (check == Refusal::Assignment) return checkAssignment(Step::Check, claimed);
  return checkRelay(Step::Check, ctx, claimed);
}

std::error_code Engine::refuse(Step step, Refusal by, const Violation& why) const {
  if (observer != nullptr) observer->Refused(step, by, why);
  return why.failure;
}

void Engine::appendEvent(KeptRecord& record, std::string_view kind, std::string text) const {
  appendEventAt(record, kind, std::move(text), clock());
}

}  // namespace connector
