#include "engine/engine.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.hpp"
#include "records/json.hpp"
#include "sample_values.hpp"
#include "testutil.hpp"

namespace connector {
namespace {

using testutil::TempDir;

using testutil::kAckFailedText;
using testutil::kAckText;
using testutil::kAdapterFailedText;
using testutil::kInterruptedText;

const std::error_code kRelayDown{EIO, std::system_category()};

// One log shared by the fake relay and the fake adapter, so that tests can
// assert the order of every call across both.
using CallLog = std::vector<std::string>;

// A relay that records every call, fails on cue, and notes what the journal
// held on disk at each delivery (to show that every event is saved first).
class FakeRelay final : public Relay {
 public:
  FakeRelay(CallLog& calls, const connector::Journal& records) : log(calls), journal(records) {}

  Violation Check(const Context&, const Assignment& assignment) override {
    log.push_back("check");
    checked.push_back(assignment);
    const auto it = checkFails.find(static_cast<int>(checked.size()));
    return {.failure = it == checkFails.end() ? std::error_code() : it->second};
  }

  Result<std::optional<Assignment>> Claim(const Context&) override {
    log.push_back("claim");
    return offered;
  }

  std::error_code Deliver(const Context&, const Assignment& assignment, const Event& event,
                          std::string_view form) override {
    // The form the engine hands over is the event's own, whatever the record went through.
    EXPECT_EQ(form, ToJSON(event).value_or(std::string()));
    log.push_back("deliver:" + std::to_string(event.Sequence));
    if (notesDisk) {
      auto onDisk = journal.Load(assignment);
      diskAtDelivery.push_back(onDisk && *onDisk ? **onDisk : std::optional<Record>());
    }
    if (onDeliver) onDeliver(event);
    const auto it = deliverFails.find(event.Sequence);
    if (it != deliverFails.end()) return it->second;
    delivered.push_back(event);
    deliveredWith.push_back(assignment);
    return {};
  }

  Result<std::optional<Assignment>> offered;
  std::map<int, std::error_code> checkFails;             // by number of the Check call, from 1
  std::map<std::int64_t, std::error_code> deliverFails;  // by sequence
  std::function<void(const Event&)> onDeliver;
  bool notesDisk = true;  // off for records so large that reading each back costs too much

  std::vector<Assignment> checked;
  std::vector<Event> delivered;  // accepted deliveries only
  std::vector<Assignment> deliveredWith;
  std::vector<std::optional<Record>> diskAtDelivery;

 private:
  CallLog& log;
  const connector::Journal& journal;
};

// An adapter that plays a script of heartbeats, outputs and actions, keeps
// what each callback returned, and then returns `result`.
class FakeAdapter final : public Adapter {
 public:
  using Step = std::function<void(const Heartbeat&, const Emit&)>;

  explicit FakeAdapter(CallLog& calls) : log(calls) {}

  std::error_code Run(const Context& ctx, const Assignment& assignment, const Heartbeat& heartbeat,
                      const Emit& emit) override {
    log.push_back("run");
    received = assignment;
    for (const auto& step : script) step(heartbeat, emit);
    ended = ctx.Err();
    // As a real adapter does: a run whose context has ended fails with its reason.
    return ended ? ended : result;
  }

  Step beat() {
    return [this](const Heartbeat& heartbeat, const Emit&) {
      log.push_back("heartbeat");
      returned.push_back(heartbeat());
    };
  }
  Step put(std::string kind, std::string text) {
    return [this, kind, text](const Heartbeat&, const Emit& emit) {
      log.push_back("emit:" + kind);
      returned.push_back(emit(Output{kind, text}));
    };
  }
  static Step act(std::function<void()> action) {
    return [action](const Heartbeat&, const Emit&) { action(); };
  }

  std::vector<Step> script;
  std::error_code result;
  std::optional<Assignment> received;
  std::vector<std::error_code> returned;  // one per beat or put, in order
  std::error_code ended;                  // the run context's reason at the end of the run

 private:
  CallLog& log;
};

// Lowers this process's file size limit, so that writing a record file fails
// for real with EFBIG, and ignores the signal that would otherwise end the
// process; both are restored on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }

 private:
  rlimit saved{};
  void (*previous)(int) = SIG_DFL;
};

// Notes what a cycle tells its observer, one entry per call, and keeps each
// refusal's violation.
class LoggingObserver final : public CycleObserver {
 public:
  void Claimed(const Assignment& claimed) override { log.push_back("claimed " + claimed.JobID); }
  void Found(const Record& record) override { log.push_back("found " + record.Phase); }
  // "saved close FAILED 3/2 kept 2 phase": the step, the phase, the events
  // and the delivered count saved, and what the save changed.
  void Saved(const Change& change, const Record& record, std::error_code result) override {
    log.push_back("saved " + name(change.step) + " " + record.Phase + " " +
                  std::to_string(record.Events.size()) + "/" +
                  std::to_string(record.DeliveredCount) + " kept " + std::to_string(change.kept) +
                  (change.newRecord ? " new" : "") + (change.phase ? " phase" : "") +
                  (change.delivered ? " delivered" : "") + failure(result));
  }
  void Delivered(Step step, const Event& event, std::error_code result) override {
    log.push_back("delivered " + name(step) + " " + std::to_string(event.Sequence) +
                  failure(result));
  }
  void Refused(Step step, Refusal by, const Violation& why) override {
    const char* names[] = {"assignment", "relay", "output"};
    log.push_back("refused " + name(step) + " by " + names[static_cast<int>(by)] +
                  failure(why.failure));
    refusals.push_back(why);
  }
  void Ran(std::error_code result) override { log.push_back("ran" + failure(result)); }

  CallLog log;
  std::vector<Violation> refusals;

 private:
  static std::string failure(std::error_code ec) { return ec ? ": " + ec.message() : ""; }
  static std::string name(Step step) {
    const char* names[] = {"claim",  "check", "acknowledge", "heartbeat",
                           "output", "close", "recover",     "deliver"};
    return names[static_cast<int>(step)];
  }
};

Time at(std::int64_t seconds) {
  Time t;
  t.seconds = seconds;
  return t;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto opened = OpenJournal(dir.path("state"));
    if (!opened) throw std::runtime_error("cannot open the journal: " + opened.error().message());
    journal.emplace(std::move(*opened));
    config = samples::sampleConfig();
    now = at(1900000000);
    now.nanos = 5;
    now.offsetMinutes = 120;  // the engine must still stamp events in UTC
    assignment = makeAssignment("job-1");
    relay = std::make_unique<FakeRelay>(log, *journal);
    relay->offered = std::optional<Assignment>(assignment);
    adapter = std::make_unique<FakeAdapter>(log);
    engine = std::make_unique<Engine>(config, *journal, *relay, *adapter, [this] { return now; });
  }
  ~EngineTest() override { EXPECT_FALSE(journal->Close()); }

  // The sample job as job `jobID`, its lease an hour after the clock.
  Assignment makeAssignment(const std::string& jobID) const {
    Assignment a = samples::sampleAssignment();
    a.JobID = jobID;
    a.LeaseExpiresAt = at(now.seconds + 3600);
    return a;
  }

  // Replaces the engine by one that tells `observer` what it does.
  void observeWith(LoggingObserver& observer) {
    engine = std::make_unique<Engine>(
        config, *journal, *relay, *adapter, [this] { return now; }, StopRequest::never(),
        &observer);
  }

  // Offers another job, so that one test can run several fresh jobs.
  void offer(const Assignment& a) {
    assignment = a;
    relay->offered = std::optional<Assignment>(a);
  }

  std::optional<Record> stored() const {
    auto loaded = journal->Load(assignment);
    if (!loaded) throw std::runtime_error("cannot load: " + loaded.error().message());
    return *loaded;
  }

  std::string recordPath() const { return dir.path("state") + "/" + RecordFileName(assignment); }

  // Moves the record file aside and puts a directory in its place, so that
  // every later save fails for real (a rename cannot replace a directory).
  void blockSaves() {
    ASSERT_EQ(std::rename(recordPath().c_str(), dir.path("aside.json").c_str()), 0);
    ASSERT_EQ(::mkdir(recordPath().c_str(), 0700), 0);
  }
  void unblockSaves() {
    ASSERT_EQ(::rmdir(recordPath().c_str()), 0);
    ASSERT_EQ(std::rename(dir.path("aside.json").c_str(), recordPath().c_str()), 0);
  }

  // A record as an earlier cycle would have left it, saved for real.
  void saveRecord(const std::string& phase, const std::vector<std::string>& kinds,
                  std::int64_t deliveredCount, const Assignment& with) {
    Record r{with, phase, {}, deliveredCount};
    for (const auto& kind : kinds) {
      const auto seq = static_cast<std::int64_t>(r.Events.size()) + 1;
      r.Events.push_back(Event{MakeEventID(with.JobID, with.Generation, seq), with.JobID,
                               with.Generation, seq, kind, kind + " text", at(1800000000)});
    }
    ASSERT_EQ(journal->Save(r), std::error_code());
  }

  static std::vector<std::string> kinds(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }

  // In memory: some tests save records of megabytes many times over.
  TempDir dir{TempDir::Backing::Memory};
  std::optional<Journal> journal;
  Config config;
  Time now;
  Assignment assignment;
  CallLog log;
  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<FakeAdapter> adapter;
  std::unique_ptr<Engine> engine;
  Context ctx = Context::Background();
};

TEST_F(EngineTest, NothingClaimedOrClaimFailingEndsTheCycleBeforeAnyCheckOrJournalRead) {
  // Nothing offered, or the claim's own failure.
  const std::error_code cases[] = {{}, ErrNotPermitted};
  for (const std::error_code& want : cases) {
    SCOPED_TRACE(want.message());
    log.clear();
    if (want) {
      relay->offered = fail(want);
    } else {
      relay->offered = std::optional<Assignment>();
    }
    // A record file that cannot be read: a load would fail the cycle.
    testutil::writeFile(recordPath(), "not json");
    EXPECT_EQ(engine->RunOnce(ctx), want);
    EXPECT_EQ(log, CallLog{"claim"});
    EXPECT_EQ(testutil::readFile(recordPath()), "not json");
  }
}

TEST_F(EngineTest, RefusedAssignmentLeavesTheJournalUntouched) {
  struct Case {
    const char* name;
    std::function<void(Assignment&)> change;
    std::map<int, std::error_code> checkFails;
    std::error_code want;
    CallLog calls;
  };
  const Case cases[] = {
      {"other account", [](Assignment& a) { a.AccountID = "ACCT"; }, {}, ErrInvalid, {"claim"}},
      {"lease ends now",
       [this](Assignment& a) { a.LeaseExpiresAt = now; },
       {},
       ErrNotPermitted,
       {"claim"}},
      {"deadline passed",
       [this](Assignment& a) { a.DeadlineAt = at(now.seconds - 1); },
       {},
       ErrNotPermitted,
       {"claim"}},
      {"check refuses",
       [](Assignment&) {},
       {{1, ErrNotPermitted}},
       ErrNotPermitted,
       {"claim", "check"}},
      {"check fails", [](Assignment&) {}, {{1, kRelayDown}}, kRelayDown, {"claim", "check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    relay->checked.clear();
    Assignment a = makeAssignment(std::string("job-") + c.name);
    c.change(a);
    offer(a);
    relay->checkFails = c.checkFails;
    EXPECT_EQ(engine->RunOnce(ctx), c.want);
    EXPECT_EQ(log, c.calls);
    EXPECT_EQ(testutil::entries(dir.path("state")), std::vector<std::string>{"connector.lock"});
  }
}

TEST_F(EngineTest, UnreadableRecordFailsTheCycleAndStaysAsItWas) {
  testutil::writeFile(recordPath(), "{\"phase\":");
  EXPECT_EQ(engine->RunOnce(ctx), ErrInvalid);
  EXPECT_EQ(log, (CallLog{"claim", "check"}));
  EXPECT_EQ(testutil::readFile(recordPath()), "{\"phase\":");
}

TEST_F(EngineTest, NewJobIsAcknowledgedThenRunAndEveryEventSavedBeforeDelivery) {
  std::optional<Record> diskAtRun;
  adapter->script = {FakeAdapter::act([&] { diskAtRun = stored(); }), adapter->beat(),
                     adapter->put("PROGRESS", "half <way>"), adapter->put("RESULT", "all done")};

  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());

  EXPECT_EQ(log,
            (CallLog{"claim", "check", "check", "deliver:1", "run", "heartbeat", "check",
                     "emit:PROGRESS", "check", "deliver:2", "emit:RESULT", "check", "deliver:3"}));
  EXPECT_EQ(adapter->returned, (std::vector<std::error_code>{{}, {}, {}}));
  EXPECT_EQ(adapter->received, assignment);
  for (const auto& checked : relay->checked) EXPECT_EQ(checked, assignment);

  // The acknowledgment reached the relay before the adapter started.
  ASSERT_TRUE(diskAtRun.has_value());
  EXPECT_EQ(diskAtRun->Phase, "RUNNING");
  EXPECT_EQ(diskAtRun->DeliveredCount, 1);

  const auto record = stored();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Phase, "FINISHED");
  EXPECT_EQ(record->DeliveredCount, 3);
  EXPECT_EQ(record->Assignment, assignment);
  Time utc = now;
  utc.offsetMinutes = 0;
  const std::vector<Event> want = {
      {"job-1:2:1", "job-1", 2, 1, "ACKNOWLEDGED", kAckText, utc},
      {"job-1:2:2", "job-1", 2, 2, "PROGRESS", "half <way>", utc},
      {"job-1:2:3", "job-1", 2, 3, "RESULT", "all done", utc},
  };
  EXPECT_EQ(record->Events, want);
  EXPECT_EQ(relay->delivered, want);

  // Each event was on disk, with the count of those before it, when delivered;
  // the result only once "FINISHED" was saved.
  ASSERT_EQ(relay->diskAtDelivery.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(relay->diskAtDelivery[i].has_value());
    EXPECT_EQ(relay->diskAtDelivery[i]->DeliveredCount, static_cast<std::int64_t>(i));
    ASSERT_GT(relay->diskAtDelivery[i]->Events.size(), i);
    EXPECT_EQ(relay->diskAtDelivery[i]->Events[i], want[i]);
  }
  EXPECT_EQ(relay->diskAtDelivery[2]->Phase, "FINISHED");
}

TEST_F(EngineTest, AdapterOutcomeDecidesThePhase) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> outputs;
    std::error_code runResult;
    std::string phase;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"result",
       {{"PROGRESS", "p"}, {"RESULT", "r"}},
       {},
       "FINISHED",
       {"ACKNOWLEDGED", "PROGRESS", "RESULT"}},
      {"question", {{"QUESTION", "q?"}}, {}, "FINISHED", {"ACKNOWLEDGED", "QUESTION"}},
      {"fails without output", {}, kRelayDown, "FAILED", {"ACKNOWLEDGED", "FAILED"}},
      {"succeeds with progress only",
       {{"PROGRESS", "p"}, {"PROGRESS", "q"}},
       {},
       "FAILED",
       {"ACKNOWLEDGED", "PROGRESS", "PROGRESS", "FAILED"}},
      {"fails after result",
       {{"RESULT", "r"}},
       make_error_code(ErrAdapterExited),
       "FAILED",
       {"ACKNOWLEDGED", "FAILED"}},
      {"fails after question",
       {{"PROGRESS", "p"}, {"QUESTION", "q?"}},
       make_error_code(ErrTimedOut),
       "FAILED",
       {"ACKNOWLEDGED", "PROGRESS", "FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(makeAssignment(std::string("job-") + c.name));
    relay->delivered.clear();
    adapter->script.clear();
    for (const auto& [kind, text] : c.outputs) adapter->script.push_back(adapter->put(kind, text));
    adapter->result = c.runResult;

    EXPECT_EQ(engine->RunOnce(ctx), std::error_code());
    const auto record = stored();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Phase, c.phase);
    EXPECT_EQ(kinds(record->Events), c.kinds);
    if (c.phase == "FAILED") {
      EXPECT_EQ(record->Events.back().Text, kAdapterFailedText);
    }
    // A removed terminal event never reached the relay; the failure took its number.
    EXPECT_EQ(relay->delivered, record->Events);
    EXPECT_EQ(record->DeliveredCount, static_cast<std::int64_t>(record->Events.size()));
  }
}

TEST_F(EngineTest, OutputsAfterATerminalOneOrInvalidOnesAreRefusedAndNotRecorded) {
  struct Case {
    Output first;
    Output refused;
  };
  const Case cases[] = {
      {{"RESULT", "r"}, {"PROGRESS", "p"}}, {{"RESULT", "r"}, {"RESULT", "again"}},
      {{"RESULT", "r"}, {"QUESTION", "q"}}, {{"QUESTION", "q"}, {"PROGRESS", "p"}},
      {{"QUESTION", "q"}, {"RESULT", "r"}}, {{"PROGRESS", "p"}, {"progress", "lower case"}},
      {{"PROGRESS", "p"}, {"RESULT", ""}},  {{"PROGRESS", "p"}, {"RESULT", "bad \xff utf-8"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.Kind + " then " + c.refused.Kind + " " + c.refused.Text);
    offer(makeAssignment("job-" + std::to_string(++n)));
    adapter->returned.clear();
    std::optional<Record> before;
    adapter->script = {adapter->put(c.first.Kind, c.first.Text),
                       FakeAdapter::act([&] { before = stored(); }),
                       adapter->put(c.refused.Kind, c.refused.Text)};
    ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
    EXPECT_EQ(adapter->returned, (std::vector<std::error_code>{{}, ErrInvalid}));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->Events.size(), 2u);  // nothing appended or saved by the refusal
    const auto record = stored();
    EXPECT_EQ(record->Events[1].Text, c.first.Text);
  }
}

TEST_F(EngineTest, NinetyNinthOutputIsAcceptedAndTheHundredthRefused) {
  for (int i = 1; i <= 99; ++i) adapter->script.push_back(adapter->put("PROGRESS", "step"));
  adapter->script.push_back(adapter->put("RESULT", "one too many"));

  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  ASSERT_EQ(adapter->returned.size(), 100u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(adapter->returned[i], std::error_code()) << i;
  EXPECT_EQ(adapter->returned[99], ErrInvalid);

  const auto record = stored();
  EXPECT_EQ(record->Phase, "FAILED");  // the refused result does not count
  ASSERT_EQ(record->Events.size(), 101u);
  EXPECT_EQ(record->Events[99].Kind, "PROGRESS");
  EXPECT_EQ(record->Events[100].Kind, "FAILED");
  EXPECT_EQ(record->Events[100].EventID, "job-1:2:101");
  EXPECT_EQ(record->DeliveredCount, 101);
}

TEST_F(EngineTest, HeartbeatReportsEndedContextLapsedLeaseOrRelayRefusal) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::error_code want;
    bool checks;
  };
  Context cancellable = Context::WithCancel(Context::Background());
  const Case cases[] = {
      {"running", [] {}, {}, true},
      {"cancelled", [&] { cancellable.Cancel(); }, ErrCancelled, false},
      {"lease lapsed", [this] { now = assignment.LeaseExpiresAt; }, ErrNotPermitted, false},
      {"relay refuses",
       [this] {
         relay->checkFails = {{3, ErrNotPermitted}};
       },
       ErrNotPermitted, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cancellable = Context::WithCancel(Context::Background());
    now = at(1900000000);
    offer(makeAssignment("job-" + std::to_string(++n)));
    relay->checked.clear();
    relay->checkFails.clear();
    adapter->returned.clear();
    std::string diskBefore;
    CallLog afterBeat;
    adapter->script = {FakeAdapter::act([&] {
                         c.before();
                         diskBefore = testutil::readFile(recordPath());
                         log.clear();
                       }),
                       adapter->beat(), FakeAdapter::act([&] {
                         afterBeat = log;
                         EXPECT_EQ(testutil::readFile(recordPath()), diskBefore);
                         now = at(1900000000);
                       })};
    EXPECT_EQ(engine->RunOnce(cancellable), std::error_code());
    EXPECT_EQ(adapter->returned, std::vector<std::error_code>{c.want});
    EXPECT_EQ(afterBeat, c.checks ? (CallLog{"heartbeat", "check"}) : CallLog{"heartbeat"});
  }
}

TEST_F(EngineTest, AcknowledgmentNotConfirmedInterruptsWithoutRunning) {
  struct Case {
    const char* name;
    std::map<int, std::error_code> checkFails;
    std::map<std::int64_t, std::error_code> deliverFails;
    std::error_code want;
  };
  const Case cases[] = {
      {"delivery fails", {}, {{1, kRelayDown}}, kRelayDown},
      {"check before delivery refuses", {{2, ErrNotPermitted}}, {}, ErrNotPermitted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(makeAssignment("job-" + std::to_string(++n)));
    log.clear();
    relay->checked.clear();
    relay->checkFails = c.checkFails;
    relay->deliverFails = c.deliverFails;
    relay->delivered.clear();

    EXPECT_EQ(engine->RunOnce(ctx), c.want);
    EXPECT_EQ(std::count(log.begin(), log.end(), "run"), 0);
    EXPECT_TRUE(relay->delivered.empty());
    const auto record = stored();
    EXPECT_EQ(record->Phase, "INTERRUPTED");
    EXPECT_EQ(kinds(record->Events), (std::vector<std::string>{"ACKNOWLEDGED", "FAILED"}));
    EXPECT_EQ(record->Events[1].Text, kAckFailedText);
    EXPECT_EQ(record->DeliveredCount, 0);
  }
}

TEST_F(EngineTest, AcknowledgmentAndTheSaveAfterItFailingReturnsTheSaveFailure) {
  relay->deliverFails = {{1, kRelayDown}};
  relay->onDeliver = [this](const Event&) { blockSaves(); };

  const std::error_code got = engine->RunOnce(ctx);
  EXPECT_EQ(got, std::errc::is_a_directory);
  EXPECT_NE(got, kRelayDown);
  EXPECT_EQ(std::count(log.begin(), log.end(), "run"), 0);

  // The record of the acknowledgment stays; the next cycle interrupts it.
  unblockSaves();
  ASSERT_EQ(stored()->Phase, "RUNNING");
  relay->deliverFails.clear();
  relay->onDeliver = nullptr;
  log.clear();
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(log, (CallLog{"claim", "check", "check", "deliver:1", "check", "deliver:2"}));
  const auto record = stored();
  EXPECT_EQ(record->Phase, "INTERRUPTED");
  EXPECT_EQ(kinds(record->Events), (std::vector<std::string>{"ACKNOWLEDGED", "FAILED"}));
  EXPECT_EQ(record->Events[1].Text, kInterruptedText);
  EXPECT_EQ(record->DeliveredCount, 2);
}

TEST_F(EngineTest, FirstSaveFailingLeavesNoRecordAndTheNextCycleStartsAfresh) {
  {
    const FileSizeLimit tiny(16);
    EXPECT_EQ(engine->RunOnce(ctx), std::errc::file_too_large);
  }
  EXPECT_EQ(log, (CallLog{"claim", "check"}));
  EXPECT_EQ(testutil::entries(dir.path("state")), std::vector<std::string>{"connector.lock"});

  adapter->script = {adapter->put("RESULT", "r")};
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(std::count(log.begin(), log.end(), "run"), 1);
  EXPECT_EQ(stored()->Phase, "FINISHED");
}

TEST_F(EngineTest, SaveFailingAfterTheRunLeavesARunningRecordThatTheNextCycleInterrupts) {
  adapter->script = {adapter->put("PROGRESS", "p"), adapter->put("RESULT", "r"),
                     FakeAdapter::act([this] { blockSaves(); })};
  EXPECT_EQ(engine->RunOnce(ctx), std::errc::is_a_directory);
  unblockSaves();
  auto record = stored();
  EXPECT_EQ(record->Phase, "RUNNING");
  EXPECT_EQ(kinds(record->Events),
            (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "RESULT"}));
  EXPECT_EQ(record->DeliveredCount, 2);

  log.clear();
  relay->delivered.clear();
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(log, (CallLog{"claim", "check", "check", "deliver:3"}));
  record = stored();
  EXPECT_EQ(record->Phase, "INTERRUPTED");
  EXPECT_EQ(kinds(record->Events),
            (std::vector<std::string>{"ACKNOWLEDGED", "PROGRESS", "FAILED"}));
  EXPECT_EQ(record->Events[2].EventID, "job-1:2:3");
  EXPECT_EQ(record->Events[2].Text, kInterruptedText);
  EXPECT_EQ(record->DeliveredCount, 3);
  ASSERT_EQ(relay->delivered.size(), 1u);
  EXPECT_EQ(relay->delivered[0], record->Events[2]);
}

// The user's stop request cuts the cycle short wherever it comes: no new job
// is taken on, no agent starts once it is made, a run under way is ended, and
// the record ends as the next cycle would close it after a crash, saved and
// delivered. A run that has succeeded keeps its outcome, and a found record
// is recovered and delivered as always.
TEST_F(EngineTest, StopRequestCutsTheCycleShort) {
  enum class When { BeforeTheCycle, WhileAcknowledging, DuringTheRun, AfterASuccessfulRun };
  struct Case {
    const char* name;
    When when;
    bool found;  // a "RUNNING" record is there from an earlier cycle
    std::error_code result;
    std::vector<std::string> kinds;  // none: no record
    std::string phase;
    bool ran;
  };
  const std::vector<std::string> cutShort = {"ACKNOWLEDGED", "PROGRESS", "FAILED"};
  const Case cases[] = {
      {"before a new job is taken", When::BeforeTheCycle, false, ErrInterrupted, {}, "", false},
      {"while the acknowledgment goes out",
       When::WhileAcknowledging,
       false,
       ErrInterrupted,
       {"ACKNOWLEDGED", "FAILED"},
       "INTERRUPTED",
       false},
      {"during the run", When::DuringTheRun, false, ErrInterrupted, cutShort, "INTERRUPTED", true},
      {"after a successful run",
       When::AfterASuccessfulRun,
       false,
       {},
       {"ACKNOWLEDGED", "PROGRESS", "RESULT"},
       "FINISHED",
       true},
      {"a found record", When::BeforeTheCycle, true, {}, cutShort, "INTERRUPTED", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(makeAssignment("job-stop-" + std::to_string(++n)));
    relay->delivered.clear();
    relay->onDeliver = nullptr;
    log.clear();
    StopRequest stop;
    Engine stoppable(
        config, *journal, *relay, *adapter, [this] { return now; }, stop);
    if (c.found) saveRecord("RUNNING", {"ACKNOWLEDGED", "PROGRESS", "RESULT"}, 2, assignment);
    if (c.when == When::BeforeTheCycle) stop.request(SIGINT);
    if (c.when == When::WhileAcknowledging) {
      relay->onDeliver = [&](const Event&) { stop.request(SIGTERM); };
    }
    adapter->script = {adapter->put("PROGRESS", "p")};
    if (c.when == When::DuringTheRun) {
      adapter->script.push_back(adapter->put("RESULT", "r"));
      adapter->script.push_back(FakeAdapter::act([&] { stop.request(SIGHUP); }));
    }
    if (c.when == When::AfterASuccessfulRun) {
      adapter->script.push_back(adapter->put("RESULT", "r"));
      relay->onDeliver = [&](const Event& e) {
        if (e.Kind == "RESULT") stop.request(SIGQUIT);
      };
    }

    EXPECT_EQ(stoppable.RunOnce(ctx), c.result);
    EXPECT_EQ(std::count(log.begin(), log.end(), "run"), c.ran ? 1 : 0);
    if (c.when == When::DuringTheRun) {
      EXPECT_EQ(adapter->ended, ErrInterrupted);
    }
    const auto record = stored();
    if (c.kinds.empty()) {
      EXPECT_FALSE(record.has_value());
      EXPECT_TRUE(relay->delivered.empty());
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Phase, c.phase);
    EXPECT_EQ(kinds(record->Events), c.kinds);
    if (c.phase == "INTERRUPTED") {
      EXPECT_EQ(record->Events.back().Text, kInterruptedText);
    }
    EXPECT_EQ(record->DeliveredCount, static_cast<std::int64_t>(record->Events.size()));
    EXPECT_EQ(relay->delivered.back(), record->Events.back());
  }
}

// Outputs are stored escaped: "<" takes six bytes, so an agent can bring its
// record near the size limit with far less output. An output is accepted
// only while the record with it can still be closed in every way: the longer
// closing event appended, "INTERRUPTED", a three-digit delivered count and a
// renewed lease at its longest must fit in 2,000,000 bytes. The boundary is
// computed from the real encoding of that closed form: one byte above it the
// output is refused, one byte below it and at it accepted, and the job ends
// "FAILED" or, after a crash and a claim with the longest lease, "INTERRUPTED",
// its closing event saved and delivered.
TEST_F(EngineTest, OutputIsAcceptedOnlyWhileTheRecordKeepsRoomToClose) {
  const std::string fill(12000, '<');  // 72000 bytes in the record
  constexpr int kFills = 27;
  Time utc = now;
  utc.offsetMinutes = 0;

  // The record as emit saves it with the fills and a last PROGRESS of `text`.
  auto recordWith = [&](const Assignment& a, const std::string& text) {
    Record r{a, "RUNNING", {}, 0};
    auto add = [&](const std::string& kind, const std::string& t) {
      const auto seq = static_cast<std::int64_t>(r.Events.size()) + 1;
      r.Events.push_back(
          Event{MakeEventID(a.JobID, a.Generation, seq), a.JobID, a.Generation, seq, kind, t, utc});
    };
    add("ACKNOWLEDGED", kAckText);
    for (int i = 0; i < kFills; ++i) add("PROGRESS", fill);
    r.DeliveredCount = static_cast<std::int64_t>(r.Events.size());
    add("PROGRESS", text);
    return r;
  };
  Assignment longestLease;
  longestLease.LeaseID = std::string(200, '<');
  longestLease.LeaseExpiresAt = *parseRfc3339("9999-12-31T23:59:59.999999999+23:59");
  // The record closed in the longest way there is.
  auto closed = [&](Record r) {
    const Assignment& a = r.Assignment;
    const auto seq = static_cast<std::int64_t>(r.Events.size()) + 1;
    const std::string longer = std::strlen(kInterruptedText) > std::strlen(kAdapterFailedText)
                                   ? kInterruptedText
                                   : kAdapterFailedText;
    r.Events.push_back(Event{MakeEventID(a.JobID, a.Generation, seq), a.JobID, a.Generation, seq,
                             "FAILED", longer, *parseRfc3339("9999-12-31T23:59:59.999999999Z")});
    r.Phase = "INTERRUPTED";
    r.DeliveredCount = 100;
    r.Assignment.LeaseID = longestLease.LeaseID;
    r.Assignment.LeaseExpiresAt = longestLease.LeaseExpiresAt;
    return r;
  };
  auto size = [](const Record& r) { return static_cast<std::int64_t>(ToJSON(r).value().size()); };

  // The last output's text that brings the record to `offset` bytes from the
  // boundary: "&" takes six bytes, "x" one.
  auto lastText = [&](std::int64_t offset) {
    const std::int64_t wanted = 2000000 - size(closed(recordWith(assignment, ""))) + offset;
    EXPECT_GT(wanted, 0);
    std::string text = std::string(static_cast<std::size_t>(wanted / 6), '&') +
                       std::string(static_cast<std::size_t>(wanted % 6), 'x');
    EXPECT_EQ(size(closed(recordWith(assignment, text))), 2000000 + offset);
    return text;
  };
  auto fillUp = [&] {
    adapter->returned.clear();
    adapter->script.clear();
    for (int i = 0; i < kFills; ++i) adapter->script.push_back(adapter->put("PROGRESS", fill));
  };
  relay->notesDisk = false;

  // One byte above: refused and not recorded, so that one byte below is then
  // accepted. The run ends without a final output: "FAILED". An observer is
  // told the refusal as the rule it is, one byte over the most the record may
  // hold with it.
  LoggingObserver observer;
  observeWith(observer);
  offer(makeAssignment("job-room-1"));
  fillUp();
  const std::string below = lastText(-1);
  adapter->script.push_back(adapter->put("PROGRESS", lastText(1)));
  adapter->script.push_back(adapter->put("PROGRESS", below));
  EXPECT_EQ(engine->RunOnce(ctx), std::error_code());
  ASSERT_EQ(adapter->returned.size(), static_cast<std::size_t>(kFills) + 2);
  EXPECT_EQ(adapter->returned[kFills], ErrInvalid);
  ASSERT_EQ(observer.refusals.size(), 1u);
  const Violation& full = observer.refusals[0];
  EXPECT_EQ(full.failure, ErrInvalid);
  EXPECT_EQ(full.rule, Rule::NoRoomToClose);
  EXPECT_EQ(std::stoll(full.found) - std::stoll(full.wanted), 1)
      << full.found << " " << full.wanted;
  EXPECT_EQ(adapter->returned[kFills + 1], std::error_code());
  auto record = stored();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Phase, "FAILED");
  EXPECT_EQ(record->Events.size(), static_cast<std::size_t>(kFills) + 3);
  EXPECT_EQ(record->Events[kFills + 1].Text, below);
  EXPECT_EQ(record->DeliveredCount, static_cast<std::int64_t>(record->Events.size()));
  EXPECT_EQ(relay->delivered.back(), record->Events.back());

  // At the boundary: accepted. The connector dies with it saved and
  // delivered; a later claim renews the lease at its longest, and the record
  // still closes: "INTERRUPTED", its closing event delivered.
  offer(makeAssignment("job-room-2"));
  fillUp();
  adapter->script.push_back(adapter->put("PROGRESS", lastText(0)));
  adapter->script.push_back(FakeAdapter::act([this] { blockSaves(); }));
  EXPECT_EQ(engine->RunOnce(ctx), std::errc::is_a_directory);
  EXPECT_EQ(adapter->returned.back(), std::error_code());
  unblockSaves();
  EXPECT_EQ(stored()->Phase, "RUNNING");
  Assignment renewed = assignment;
  renewed.LeaseID = longestLease.LeaseID;
  renewed.LeaseExpiresAt = longestLease.LeaseExpiresAt;
  offer(renewed);
  EXPECT_EQ(engine->RunOnce(ctx), std::error_code());
  record = stored();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Phase, "INTERRUPTED");
  EXPECT_EQ(record->Events.size(), static_cast<std::size_t>(kFills) + 3);
  EXPECT_EQ(record->DeliveredCount, static_cast<std::int64_t>(record->Events.size()));
  EXPECT_EQ(relay->delivered.back(), record->Events.back());
  EXPECT_LE(std::filesystem::file_size(recordPath()), 2000000u);
}

// An observer is told each save and delivery with its result, each refusal
// with its rule, the record found and what the run returned, in the order of
// the cycle: what vantorin-check reports of a run comes from these calls.
TEST_F(EngineTest, ObserverIsToldEachStepOfTheCycleInItsOrder) {
  LoggingObserver observer;
  observeWith(observer);
  adapter->script = {adapter->put("PROGRESS", "p"), adapter->put("RESULT", "r"),
                     adapter->put("PROGRESS", "late")};
  adapter->result = ErrAdapterExited;
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(observer.log,
            (CallLog{"claimed job-1", "saved acknowledge RUNNING 1/0 kept 0 new phase",
                     "delivered acknowledge 1", "saved acknowledge RUNNING 1/1 kept 1 delivered",
                     "saved output RUNNING 2/1 kept 1", "delivered output 2",
                     "saved output RUNNING 2/2 kept 2 delivered", "saved output RUNNING 3/2 kept 2",
                     "refused output by output: " + make_error_code(ErrInvalid).message(),
                     "ran: " + make_error_code(ErrAdapterExited).message(),
                     "saved close FAILED 3/2 kept 2 phase", "delivered deliver 3",
                     "saved deliver FAILED 3/3 kept 3 delivered"}));
  ASSERT_EQ(observer.refusals.size(), 1u);
  EXPECT_EQ(observer.refusals[0].rule, Rule::AfterFinalOutput);
  EXPECT_EQ(observer.refusals[0].found, "PROGRESS");

  // Found again: recovered, and with nothing left to deliver, nothing else.
  observer.log.clear();
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(observer.log, (CallLog{"claimed job-1", "found FAILED"}));

  // Found cut off while it ran: closed, its RESULT taken out, then delivered.
  const Assignment cutOff = makeAssignment("job-cut-off");
  saveRecord("RUNNING", {"ACKNOWLEDGED", "PROGRESS", "RESULT"}, 1, cutOff);
  offer(cutOff);
  observer.log.clear();
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(
      observer.log,
      (CallLog{"claimed job-cut-off", "found RUNNING", "saved recover INTERRUPTED 3/1 kept 2 phase",
               "delivered deliver 2", "saved deliver INTERRUPTED 3/2 kept 3 delivered",
               "delivered deliver 3", "saved deliver INTERRUPTED 3/3 kept 3 delivered"}));

  // Refusals of the claim by the assignment's rules (with the rule) or by
  // the relay (with its failure), a refused delivery, and a failed save.
  struct Case {
    const char* name;
    std::function<void(Assignment&)> change;
    std::function<void()> before;
    std::error_code want;
    CallLog told;
    Rule rule;
  };
  const std::string notPermitted = ": " + make_error_code(ErrNotPermitted).message();
  std::optional<FileSizeLimit> tiny;
  const Case cases[] = {
      {"lease ended at the claim",
       [this](Assignment& a) { a.LeaseExpiresAt = now; },
       [] {},
       ErrNotPermitted,
       {"refused check by assignment" + notPermitted},
       Rule::Ended},
      {"relay refuses the claim",
       [](Assignment&) {},
       [this] {
         relay->checkFails = {{1, ErrNotPermitted}};
       },
       ErrNotPermitted,
       {"refused check by relay" + notPermitted},
       Rule::None},
      {"acknowledgment not delivered",
       [](Assignment&) {},
       [this] {
         relay->deliverFails = {{1, kRelayDown}};
       },
       kRelayDown,
       {"saved acknowledge RUNNING 1/0 kept 0 new phase",
        "delivered acknowledge 1: " + kRelayDown.message(),
        "saved acknowledge INTERRUPTED 2/0 kept 1 phase"},
       Rule::None},
      {"first save fails",
       [](Assignment&) {},
       [&tiny] { tiny.emplace(16); },
       testutil::systemError(EFBIG),
       {"saved acknowledge RUNNING 1/0 kept 0 new phase: " +
        testutil::systemError(EFBIG).message()},
       Rule::None},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assignment a = makeAssignment("job-told-" + std::to_string(++n));
    c.change(a);
    offer(a);
    relay->checked.clear();
    relay->checkFails.clear();
    relay->deliverFails.clear();
    adapter->script.clear();
    adapter->result = {};
    c.before();
    observer.log.clear();
    observer.refusals.clear();
    EXPECT_EQ(engine->RunOnce(ctx), c.want);
    CallLog told = c.told;
    told.insert(told.begin(), "claimed " + a.JobID);
    EXPECT_EQ(observer.log, told);
    if (c.rule != Rule::None) {
      ASSERT_EQ(observer.refusals.size(), 1u);
      EXPECT_EQ(observer.refusals[0].rule, c.rule);
    }
  }
}

// A save or delivery that fails once the record holds its final events ends
// the cycle with that failure and delivers nothing unsaved; the next cycle
// delivers what is left, without running anything.
TEST_F(EngineTest, FailureAfterTheFinalEventsIsReturnedAndTheNextCycleDeliversTheRest) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool blocksSaves;  // setup or the relay puts a directory in the record's place
    bool tinyFiles;    // writing fails while reading still works
    std::error_code want;
    CallLog wantCalls;      // of the failing cycle
    std::string phase;      // on disk after it
    CallLog wantCallsNext;  // of the cycle after it
    std::string phaseNext;
  };
  const Case cases[] = {
      {"final delivery fails",
       [this] {
         adapter->script = {adapter->put("RESULT", "r")};
         relay->deliverFails = {{2, kRelayDown}};
       },
       false,
       false,
       kRelayDown,
       {"claim", "check", "check", "deliver:1", "run", "emit:RESULT", "check", "deliver:2"},
       "FINISHED",
       {"claim", "check", "check", "deliver:2"},
       "FINISHED"},
      {"save after an accepted delivery fails",
       [this] {
         adapter->script = {adapter->put("RESULT", "r")};
         relay->onDeliver = [this](const Event& e) {
           if (e.Sequence == 2) blockSaves();
         };
       },
       true,
       false,
       std::error_code(EISDIR, std::system_category()),
       {"claim", "check", "check", "deliver:1", "run", "emit:RESULT", "check", "deliver:2"},
       "FINISHED",
       {"claim", "check", "check", "deliver:2"},  // offered again; the relay holds it already
       "FINISHED"},
      {"save of an interrupted record fails",
       [this] {
         saveRecord("RUNNING", {"ACKNOWLEDGED", "RESULT"}, 1, assignment);
       },
       false,
       true,
       std::error_code(EFBIG, std::system_category()),
       {"claim", "check"},
       "RUNNING",
       {"claim", "check", "check", "deliver:2"},
       "INTERRUPTED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(makeAssignment("job-" + std::to_string(++n)));
    adapter->script.clear();
    relay->deliverFails.clear();
    relay->onDeliver = nullptr;
    log.clear();
    c.setup();

    {
      std::optional<FileSizeLimit> tiny;
      if (c.tinyFiles) tiny.emplace(16);
      EXPECT_EQ(engine->RunOnce(ctx), c.want);
    }
    EXPECT_EQ(log, c.wantCalls);
    if (c.blocksSaves) unblockSaves();
    auto record = stored();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Phase, c.phase);
    EXPECT_EQ(record->DeliveredCount, 1);

    relay->deliverFails.clear();
    relay->onDeliver = nullptr;
    log.clear();
    ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
    EXPECT_EQ(log, c.wantCallsNext);
    record = stored();
    EXPECT_EQ(record->Phase, c.phaseNext);
    EXPECT_EQ(kinds(record->Events),
              (std::vector<std::string>{"ACKNOWLEDGED",
                                        c.phaseNext == "FINISHED" ? "RESULT" : "FAILED"}));
    EXPECT_EQ(record->DeliveredCount, 2);
  }
}

TEST_F(EngineTest, FoundRecordIsNeverRunAgainAndOnlyItsUndeliveredEventsGoOut) {
  struct Case {
    std::string phase;
    std::vector<std::string> kinds;
    std::int64_t delivered;
    std::string wantPhase;
    std::vector<std::string> wantKinds;
    CallLog wantCalls;
  };
  const Case cases[] = {
      {"RUNNING",
       {"ACKNOWLEDGED", "PROGRESS", "RESULT"},
       2,
       "INTERRUPTED",
       {"ACKNOWLEDGED", "PROGRESS", "FAILED"},
       {"claim", "check", "check", "deliver:3"}},
      {"RUNNING",
       {"ACKNOWLEDGED"},
       0,
       "INTERRUPTED",
       {"ACKNOWLEDGED", "FAILED"},
       {"claim", "check", "check", "deliver:1", "check", "deliver:2"}},
      {"FINISHED",
       {"ACKNOWLEDGED", "PROGRESS", "RESULT"},
       1,
       "FINISHED",
       {"ACKNOWLEDGED", "PROGRESS", "RESULT"},
       {"claim", "check", "check", "deliver:2", "check", "deliver:3"}},
      {"FAILED",
       {"ACKNOWLEDGED", "FAILED"},
       1,
       "FAILED",
       {"ACKNOWLEDGED", "FAILED"},
       {"claim", "check", "check", "deliver:2"}},
      {"INTERRUPTED",
       {"ACKNOWLEDGED", "FAILED"},
       0,
       "INTERRUPTED",
       {"ACKNOWLEDGED", "FAILED"},
       {"claim", "check", "check", "deliver:1", "check", "deliver:2"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " delivered " + std::to_string(c.delivered));
    offer(makeAssignment("job-" + std::to_string(++n)));
    saveRecord(c.phase, c.kinds, c.delivered, assignment);
    log.clear();
    ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
    EXPECT_EQ(log, c.wantCalls);
    const auto record = stored();
    EXPECT_EQ(record->Phase, c.wantPhase);
    EXPECT_EQ(kinds(record->Events), c.wantKinds);
    EXPECT_EQ(record->DeliveredCount, static_cast<std::int64_t>(c.wantKinds.size()));
    if (c.phase == "RUNNING") {
      EXPECT_EQ(record->Events.back().Text, kInterruptedText);
      EXPECT_EQ(record->Events.back().EventID,
                "job-" + std::to_string(n) + ":2:" + std::to_string(c.wantKinds.size()));
    }
  }
}

TEST_F(EngineTest, FinishedAndDeliveredRecordCausesNoSaveAndNoDelivery) {
  saveRecord("FINISHED", {"ACKNOWLEDGED", "RESULT"}, 2, assignment);
  const std::string before = testutil::readFile(recordPath());
  struct stat st1 {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st1), 0);

  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(log, (CallLog{"claim", "check"}));
  struct stat st2 {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st1.st_ino);  // a save would have renamed a new file into place
  EXPECT_EQ(testutil::readFile(recordPath()), before);
}

TEST_F(EngineTest, RenewedLeaseIsWrittenOnlyWhenSomethingIsDelivered) {
  for (const std::int64_t delivered : {2, 1}) {
    SCOPED_TRACE(delivered);
    Assignment old = makeAssignment("job-" + std::to_string(delivered));
    saveRecord("FINISHED", {"ACKNOWLEDGED", "RESULT"}, delivered, old);
    Assignment renewed = old;
    renewed.LeaseID = "lease-2";
    renewed.LeaseExpiresAt = at(now.seconds + 7200);
    offer(renewed);
    relay->deliveredWith.clear();

    ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
    const auto record = stored();
    if (delivered == 2) {
      EXPECT_EQ(record->Assignment, old);
      EXPECT_TRUE(relay->deliveredWith.empty());
    } else {
      EXPECT_EQ(record->Assignment, renewed);
      EXPECT_EQ(relay->deliveredWith, std::vector<Assignment>{renewed});
    }
  }
}

TEST_F(EngineTest, SecondCycleWhileOneRunsIsBusyAtOnce) {
  std::error_code second;
  // Another thread, as a second caller would be: re-entering from the thread
  // that holds the mutex is not a valid use of it.
  adapter->script = {FakeAdapter::act([&] {
                       std::thread other([&] { second = engine->RunOnce(ctx); });
                       other.join();
                     }),
                     adapter->put("RESULT", "r")};
  ASSERT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(second, ErrBusy);
  EXPECT_EQ(std::count(log.begin(), log.end(), "claim"), 1);
  EXPECT_EQ(stored()->Phase, "FINISHED");

  // The mutex was released: the next cycle runs, finds the record, and is done.
  log.clear();
  EXPECT_EQ(engine->RunOnce(ctx), std::error_code());
  EXPECT_EQ(log, (CallLog{"claim", "check"}));
}

// Saves write each event's form kept from when it was added, around a frame
// made at the save. Every file a cycle writes must still be exactly ToJSON of
// the record it saved, whatever the cycle did to the record before: events
// appended, a terminal one removed, a refused output taken back, the phase
// and the delivered count raised, a found record closed under a renewed lease.
class SavedFileComparer final : public CycleObserver {
 public:
  explicit SavedFileComparer(std::string journalDir) : dir(std::move(journalDir)) {}
  void Claimed(const Assignment&) override {}
  void Found(const Record&) override {}
  void Saved(const Change&, const Record& record, std::error_code result) override {
    if (result) return;
    ++compared;
    const std::string file = testutil::readFile(dir + "/" + RecordFileName(record.Assignment));
    const std::string expected = ToJSON(record).value();
    if (file != expected) {
      differing.push_back(record.Phase + " " + std::to_string(record.Events.size()) + "/" +
                          std::to_string(record.DeliveredCount));
    }
  }
  void Delivered(Step, const Event&, std::error_code) override {}
  void Refused(Step, Refusal, const Violation&) override {}
  void Ran(std::error_code) override {}

  int compared = 0;
  std::vector<std::string> differing;  // the saves whose file differs

 private:
  std::string dir;
};

TEST_F(EngineTest, EverySavedRecordFileIsExactlyTheJSONFormOfItsRecord) {
  // Texts that every part of the writer treats differently: escapes, markup,
  // non-ASCII, bytes that are no UTF-8, the JavaScript line ends, and a run
  // long enough to be written in blocks.
  const std::vector<std::string> texts = {
      "plain",
      "\"quoted\" \\ back <b>&amp;</b>\n\ttab\x01\x1f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80 \xe2\x80\xa8\xe2\x80\xa9",
      "broken \xff\xfe \xc3 \xed\xa0\x80 end",
      std::string(5000, 'a') + "<" + std::string(3000, 'z') + "\xc3\xa9",
  };
  enum class Ending { Result, FailedRun, StoppedDuringRun, FoundRunning, FoundHalfDelivered };
  struct Case {
    const char* name;
    Ending ending;
    std::string wantPhase;
  };
  const Case cases[] = {
      {"finished", Ending::Result, "FINISHED"},
      {"failed run, its result taken back", Ending::FailedRun, "FAILED"},
      {"stopped during the run", Ending::StoppedDuringRun, "INTERRUPTED"},
      {"found running, lease renewed", Ending::FoundRunning, "INTERRUPTED"},
      {"found finished, half delivered", Ending::FoundHalfDelivered, "FINISHED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedFileComparer comparer(dir.path("state"));
    StopRequest stop;
    Engine watched(
        config, *journal, *relay, *adapter, [this] { return now; }, stop, &comparer);
    offer(makeAssignment("job-\"form\"-<" + std::to_string(++n) + ">"));
    adapter->script.clear();
    adapter->result = {};
    for (const auto& text : texts) adapter->script.push_back(adapter->put("PROGRESS", text));
    adapter->script.push_back(adapter->put("RESULT", texts[1]));
    switch (c.ending) {
      case Ending::Result:
        break;
      case Ending::FailedRun:
        adapter->result = ErrAdapterExited;
        break;
      case Ending::StoppedDuringRun:
        adapter->script.push_back(FakeAdapter::act([&] { stop.request(SIGTERM); }));
        break;
      case Ending::FoundRunning:
      case Ending::FoundHalfDelivered: {
        saveRecord(c.ending == Ending::FoundRunning ? "RUNNING" : "FINISHED",
                   {"ACKNOWLEDGED", "PROGRESS", "PROGRESS", "RESULT"}, 1, assignment);
        Assignment renewed = assignment;
        renewed.LeaseID = "lease-\xe2\x80\xa8-2";
        renewed.LeaseExpiresAt = *parseRfc3339("2031-01-01T12:00:00.123456789+05:30");
        offer(renewed);
        break;
      }
    }
    const std::error_code ran = watched.RunOnce(ctx);
    EXPECT_EQ(ran, c.ending == Ending::StoppedDuringRun ? ErrInterrupted : std::error_code());
    EXPECT_EQ(stored()->Phase, c.wantPhase);
    EXPECT_GE(comparer.compared, 2);
    EXPECT_EQ(comparer.differing, std::vector<std::string>());
  }
}

}  // namespace
}  // namespace connector
