#include "engine/engine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "records/protocol.hpp"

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

}  // namespace

bool IsFinalKind(std::string_view kind) { return kind == kResult || kind == kQuestion; }

Violation CheckEmit(const Output& output, std::size_t earlier, bool afterFinal) {
  if (auto v = output.Check()) return v;
  if (earlier >= kMaxOutputs) {
    return Violation{ErrInvalid,
                     Rule::TooManyOutputs,
                     {},
                     std::to_string(earlier + 1),
                     std::to_string(kMaxOutputs)};
  }
  if (afterFinal) return Violation{ErrInvalid, Rule::AfterFinalOutput, "kind", output.Kind, {}};
  return {};
}

std::string_view PhaseAfterRun(bool runFailed, bool handedFinal) {
  return !runFailed && handedFinal ? kFinished : kFailed;
}

struct Engine::Cycle {
  const Context& ctx;
  const connector::Assignment& claimed;
  Record record;
};

Engine::Engine(connector::Config config, connector::Journal& journal, connector::Relay& relay,
               connector::Adapter& adapter, std::function<Time()> clockFn)
    : Config(std::move(config)),
      Journal(journal),
      Relay(relay),
      Adapter(adapter),
      clock(std::move(clockFn)) {}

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

  if (auto ec = claimed.Validate(clock(), Config)) return ec;
  if (auto ec = Relay.Check(ctx, claimed)) return ec;
  auto stored = Journal.Load(claimed);
  if (!stored) return stored.error();
  if (stored->has_value()) return recover(ctx, claimed, std::move(**stored));

  Cycle cycle{ctx, claimed, Record{claimed, std::string(kRunning), {}, 0}};
  Record& record = cycle.record;
  appendEvent(record, kAcknowledged, std::string(kAcknowledgedText));
  if (auto ec = Journal.Save(record)) return ec;
  // No agent may start before the relay has confirmed the acknowledgment.
  if (auto undelivered = deliverPending(ctx, record)) {
    record.Phase = kInterrupted;
    appendEvent(record, kFailed, std::string(kAcknowledgmentFailedText));
    if (auto saved = Journal.Save(record)) return saved;
    return undelivered;
  }

  const Heartbeat beat = [this, &cycle] { return heartbeat(cycle); };
  const Emit put = [this, &cycle](const Output& output) { return emit(cycle, output); };
  const connector::Assignment copy = claimed;
  // Only whether the run failed matters; the record's phase tells the outcome.
  const bool ranFailed = static_cast<bool>(Adapter.Run(ctx, copy, beat, put));

  record.Phase = PhaseAfterRun(ranFailed, holdsTerminal(record));
  if (record.Phase != kFinished) {
    removeTerminal(record);
    appendEvent(record, kFailed, std::string(kAdapterFailedText));
  }
  if (auto ec = Journal.Save(record)) return ec;
  return deliverPending(ctx, record);
}

// A record found at the start of a cycle means the job was started before, so
// it is never run again; only what is left undelivered goes out.
std::error_code Engine::recover(const Context& ctx, const connector::Assignment& claimed,
                                Record record) {
  record.Assignment = claimed;
  if (record.Phase == kRunning) {
    removeTerminal(record);
    record.Phase = kInterrupted;
    appendEvent(record, kFailed, std::string(kInterruptedText));
    if (auto ec = Journal.Save(record)) return ec;
  }
  return deliverPending(ctx, record);
}

std::error_code Engine::deliverPending(const Context& ctx, Record& record) {
  while (record.DeliveredCount < static_cast<std::int64_t>(record.Events.size())) {
    if (auto ec = Relay.Check(ctx, record.Assignment)) return ec;
    const Event& next = record.Events[static_cast<std::size_t>(record.DeliveredCount)];
    if (auto ec = Relay.Deliver(ctx, record.Assignment, next)) return ec;
    ++record.DeliveredCount;
    // A failed save leaves the raised count only in memory; the relay accepts
    // the same event again in a later cycle.
    if (auto ec = Journal.Save(record)) return ec;
  }
  return {};
}

std::error_code Engine::heartbeat(const Cycle& cycle) {
  if (auto ec = cycle.ctx.Err()) return ec;
  if (auto ec = cycle.claimed.Validate(clock(), Config)) return ec;
  return Relay.Check(cycle.ctx, cycle.claimed);
}

std::error_code Engine::emit(Cycle& cycle, const Output& output) {
  Record& record = cycle.record;
  // The acknowledgment always comes first: the outputs are the events after it.
  if (auto v = CheckEmit(output, record.Events.size() - 1, holdsTerminal(record))) {
    return v.failure;
  }
  appendEvent(record, output.Kind, output.Text);
  if (auto ec = Journal.Save(record)) return ec;
  // A terminal event waits for the end of the run: it may go out only once
  // the record's final phase is saved.
  if (output.Kind == kProgress) return deliverPending(cycle.ctx, record);
  return {};
}

void Engine::appendEvent(Record& record, std::string_view kind, std::string text) const {
  const auto sequence = static_cast<std::int64_t>(record.Events.size()) + 1;
  Time createdAt = clock();
  // Seconds and nanoseconds name the instant; dropping the offset gives it in UTC.
  createdAt.offsetMinutes = 0;
  record.Events.push_back(
      Event{MakeEventID(record.Assignment.JobID, record.Assignment.Generation, sequence),
            record.Assignment.JobID, record.Assignment.Generation, sequence, std::string(kind),
            std::move(text), createdAt});
}

}  // namespace connector
