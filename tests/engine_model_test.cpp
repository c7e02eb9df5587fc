// The engine against a reference model of the job cycle, over thousands of
// random sequences of what the relay, the adapter and the disk do: claims that
// offer nothing, fail or renew the lease; checks and deliveries that fail;
// STOP; leases that end; outputs of each kind, bad ones included; adapters
// that fail; saves that fail because the disk refuses the write; the user's
// stop request at any call; and a crash at any call, after which a new engine
// runs a new cycle on the same journal.
//
// Both the engine and the model meet a World of their own, made from the same
// seed. A world draws its decisions in the order it is called, so the two stay
// alike exactly as long as the engine makes the calls that the model makes.
// After every cycle the two call logs, the two results, the two records on
// "disk" and the events each relay holds must be equal.
//
//   engine_model_test                      a new random base seed each run
//   engine_model_test --seed=S             replays sequence S alone
//   engine_model_test --sequences=N        N sequences (default 2000)

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "sample_values.hpp"
#include "testutil.hpp"

namespace connector {

// Differences read as JSON rather than as bytes of memory (found by argument-
// dependent lookup, so in the records' own namespace).
void PrintTo(const Record& record, std::ostream* out) { *out << ToJSON(record).value_or("?"); }
void PrintTo(const Event& event, std::ostream* out) { *out << ToJSON(event).value_or("?"); }

namespace {

std::optional<std::uint64_t> replaySeed;
std::uint64_t sequenceCount = 2000;

using testutil::kAckFailedText;
using testutil::kAckText;
using testutil::kAdapterFailedText;
using testutil::kInterruptedText;

const std::error_code kRelayDown{EIO, std::system_category()};
const std::error_code kDiskRefused{EFBIG, std::system_category()};

// Thrown by a world to end a cycle where it stands, as a killed process would.
struct Crash {};

bool isTerminalKind(const std::string& kind) { return kind == "RESULT" || kind == "QUESTION"; }

// The relay, the adapter, the clock and the disk's mood, driven by one random
// stream. Every call and every step of the adapter is a point at which the
// world may crash, end the lease, put up STOP, and decide whether the disk
// takes the next save.
class World {
 public:
  World(std::uint64_t seed, const std::string& jobID) : random(seed) {
    now.seconds = 1900000000;
    offered = samples::sampleAssignment();
    offered.JobID = jobID;
    offered.Generation = 1;
    offered.LeaseID = "lease-0";
    offered.LeaseExpiresAt = addSeconds(now, 3600);
  }

  // Between cycles: STOP may be lifted; a calm world fails nothing. Each
  // cycle is a new connector process, which no user has asked to stop yet.
  void startCycle(bool beCalm) {
    calm = beCalm;
    if (stop && (calm || chance(50))) stop = false;
    userStop = false;
    setDisk(false);
  }

  Result<std::optional<Assignment>> claim() {
    point("claim");
    if (!calm && chance(4)) return fail(kRelayDown);
    if (!calm && chance(4)) return std::optional<Assignment>();
    if (chance(8) || !isLater(offered.LeaseExpiresAt, now)) {
      offered.LeaseID = "lease-" + std::to_string(++renewals);
      offered.LeaseExpiresAt = addSeconds(now, 3600);
    }
    const Assignment copy = offered;
    leave();
    return std::optional<Assignment>(copy);
  }

  std::error_code check(const Assignment& assignment) {
    point("check");
    const std::error_code ec = refusal(assignment);
    leave();
    return ec;
  }

  std::error_code deliver(const Assignment& assignment, const Event& event) {
    point("deliver:" + std::to_string(event.Sequence));
    if (auto ec = refusal(assignment)) return ec;
    if (!calm && chance(5)) return kRelayDown;
    // What the relay is handed must already be on disk, and a terminal event
    // only once the record's final phase "FINISHED" is.
    const std::optional<Record> saved = load(assignment);
    const auto at = static_cast<std::size_t>(event.Sequence) - 1;
    if (!saved || at >= saved->Events.size() || !(saved->Events[at] == event)) {
      faults.push_back("delivered before saved: " + std::to_string(event.Sequence));
    } else if (isTerminalKind(event.Kind) && saved->Phase != "FINISHED") {
      faults.push_back("terminal event delivered from phase " + saved->Phase);
    }
    const auto [held, added] = delivered.emplace(event.Sequence, event);
    if (!added && !(held->second == event)) {
      faults.push_back("event " + std::to_string(event.Sequence) + " delivered with new content");
      return ErrInvalid;
    }
    leave();
    return {};
  }

  // An adapter run: a first heartbeat, then the agent starts and its steps
  // follow; the run stops at the first failed callback, as the process
  // adapter does, and otherwise ends with a last heartbeat or a failed exit.
  // The user's stop request ends it before its next callback, as the end of
  // its run context does.
  std::error_code run(const Heartbeat& heartbeat, const Emit& emit) {
    point("run");
    if (userStop) return finish(ErrInterrupted);
    if (auto ec = beat(heartbeat)) return finish(ec);
    if (++starts > 1) faults.push_back("agent started again");
    std::vector<Output> outputs;
    if (chance(1)) {
      outputs.assign(101, Output{"PROGRESS", "step"});  // past the limit of 99 outputs
    } else {
      for (int n = pick(6); n > 0; --n) outputs.push_back(anyOutput());
    }
    for (const Output& output : outputs) {
      if (userStop) return finish(ErrInterrupted);
      if (chance(30)) {
        if (auto ec = beat(heartbeat)) return finish(ec);
        if (userStop) return finish(ErrInterrupted);
      }
      point("emit:" + output.Kind);
      if (userStop) return finish(ErrInterrupted);
      if (auto ec = emit(output)) return finish(ec);
    }
    if (userStop) return finish(ErrInterrupted);
    if (!calm && chance(15)) return finish(ErrAdapterExited);
    return finish(beat(heartbeat));
  }

  Time now;
  Assignment offered;
  std::map<std::int64_t, Event> delivered;
  std::vector<std::string> calls;
  std::vector<std::string> faults;  // broken promises, seen from outside
  int starts = 0;
  // What the side's disk holds for the job; set by the side.
  std::function<std::optional<Record>(const Assignment&)> load;
  // Whether the next saves fail; the engine's side makes the disk refuse them.
  std::function<void(bool)> onDisk = [](bool) {};
  bool diskFull = false;
  // Whether the user has asked this cycle's connector to stop; the engine's
  // side passes it on to the engine's StopRequest.
  bool userStop = false;
  std::function<void()> onUserStop = [] {};

 private:
  bool chance(int percent) { return pick(100) < percent; }
  int pick(int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); }

  // A point in the run: time passes, and outside a calm cycle the world may
  // crash here, end the lease or put up STOP.
  void point(const std::string& call) {
    calls.push_back(call);
    now.nanos += 1000000;
    if (now.nanos >= 1000000000) {
      now.nanos -= 1000000000;
      ++now.seconds;
    }
    if (calm) return;
    if (chance(2)) throw Crash{};
    if (chance(2)) now = offered.LeaseExpiresAt;
    if (chance(2)) stop = true;
    if (chance(2)) {
      userStop = true;
      onUserStop();
    }
  }

  // The end of a call whose effect has happened: a crash may still come
  // before the caller learns of it; the disk's mood for what follows is set.
  void leave() {
    if (!calm && chance(2)) throw Crash{};
    setDisk(!calm && chance(8));
  }

  void setDisk(bool full) {
    diskFull = full;
    onDisk(full);
  }

  std::error_code refusal(const Assignment& assignment) {
    if (!(assignment == offered) || !isLater(assignment.LeaseExpiresAt, now) || stop) {
      return ErrNotPermitted;
    }
    if (!calm && chance(5)) return kRelayDown;
    return {};
  }

  std::error_code beat(const Heartbeat& heartbeat) {
    point("heartbeat");
    return heartbeat();
  }

  std::error_code finish(std::error_code ec) {
    point("run-end");
    setDisk(!calm && chance(8));
    return ec;
  }

  Output anyOutput() {
    switch (pick(10)) {
      case 0:
      case 1:
        return {"RESULT", "result"};
      case 2:
        return {"QUESTION", "which?"};
      case 3:
        return {"PROGRESS", ""};  // breaks the output rule
      case 4:
        return {"DONE", "x"};  // breaks the output rule
      default:
        return {"PROGRESS", "step " + std::to_string(pick(1000))};
    }
  }

  std::mt19937_64 random;
  bool calm = false;
  bool stop = false;
  int renewals = 0;
};

// The job cycle as the design states it, over a record in memory and a disk
// that holds one optional record.
class Model {
 public:
  explicit Model(World& w) : world(w) {
    world.load = [this](const Assignment&) { return disk; };
  }

  std::error_code runOnce() {
    auto offered = world.claim();
    if (!offered) return offered.error();
    if (!offered->has_value()) return {};
    claimed = **offered;
    if (!leaseHolds()) return ErrNotPermitted;
    if (auto ec = world.check(claimed)) return ec;
    if (disk) {
      record = *disk;
      record.Assignment = claimed;
      if (record.Phase == "RUNNING") {
        closeInterrupted();
        if (auto ec = save()) return ec;
      }
      return deliverPending();
    }
    if (world.userStop) return ErrInterrupted;
    record = Record{claimed, "RUNNING", {}, 0};
    append("ACKNOWLEDGED", kAckText);
    if (auto ec = save()) return ec;
    if (auto undelivered = deliverPending()) {
      record.Phase = "INTERRUPTED";
      append("FAILED", kAckFailedText);
      if (auto saved = save()) return saved;
      return undelivered;
    }
    if (world.userStop) return cutShort();
    const bool ranFailed = static_cast<bool>(world.run(
        [this] { return heartbeat(); }, [this](const Output& output) { return emit(output); }));
    if (ranFailed && world.userStop) return cutShort();
    if (!ranFailed && holdsTerminal()) {
      record.Phase = "FINISHED";
    } else {
      dropTerminal();
      record.Phase = "FAILED";
      append("FAILED", kAdapterFailedText);
    }
    if (auto ec = save()) return ec;
    return deliverPending();
  }

  std::optional<Record> disk;

 private:
  bool leaseHolds() const { return isLater(claimed.LeaseExpiresAt, world.now); }

  // A job whose cycle was cut short ends as the next cycle would close it.
  std::error_code cutShort() {
    closeInterrupted();
    if (auto ec = save()) return ec;
    if (auto ec = deliverPending()) return ec;
    return ErrInterrupted;
  }

  void closeInterrupted() {
    dropTerminal();
    record.Phase = "INTERRUPTED";
    append("FAILED", kInterruptedText);
  }

  std::error_code heartbeat() {
    if (!leaseHolds()) return ErrNotPermitted;
    return world.check(claimed);
  }

  std::error_code emit(const Output& output) {
    const bool known =
        output.Kind == "PROGRESS" || output.Kind == "RESULT" || output.Kind == "QUESTION";
    if (!known || output.Text.empty()) return ErrInvalid;
    if (record.Events.size() >= 100 || holdsTerminal()) return ErrInvalid;
    append(output.Kind, output.Text);
    if (auto ec = save()) return ec;
    if (output.Kind == "PROGRESS") return deliverPending();
    return {};
  }

  std::error_code deliverPending() {
    while (record.DeliveredCount < static_cast<std::int64_t>(record.Events.size())) {
      if (auto ec = world.check(record.Assignment)) return ec;
      const Event& next = record.Events[static_cast<std::size_t>(record.DeliveredCount)];
      if (auto ec = world.deliver(record.Assignment, next)) return ec;
      ++record.DeliveredCount;
      if (auto ec = save()) return ec;
    }
    return {};
  }

  std::error_code save() {
    if (world.diskFull) return kDiskRefused;
    disk = record;
    return {};
  }

  bool holdsTerminal() const {
    for (const Event& e : record.Events) {
      if (isTerminalKind(e.Kind)) return true;
    }
    return false;
  }

  void dropTerminal() {
    std::erase_if(record.Events, [](const Event& e) { return isTerminalKind(e.Kind); });
  }

  void append(const std::string& kind, const std::string& text) {
    const auto sequence = static_cast<std::int64_t>(record.Events.size()) + 1;
    const Assignment& a = record.Assignment;
    record.Events.push_back(
        Event{a.JobID + ":" + std::to_string(a.Generation) + ":" + std::to_string(sequence),
              a.JobID, a.Generation, sequence, kind, text, world.now});
  }

  World& world;
  Assignment claimed;
  Record record;
};

// The engine's side of a world: its relay and its adapter.
class WorldRelay final : public Relay {
 public:
  explicit WorldRelay(World& w) : world(w) {}
  Violation Check(const Context&, const Assignment& assignment) override {
    return {.failure = world.check(assignment)};
  }
  Result<std::optional<Assignment>> Claim(const Context&) override { return world.claim(); }
  std::error_code Deliver(const Context&, const Assignment& assignment, const Event& event,
                          std::string_view) override {
    return world.deliver(assignment, event);
  }

 private:
  World& world;
};

class WorldAdapter final : public Adapter {
 public:
  explicit WorldAdapter(World& w) : world(w) {}
  std::error_code Run(const Context&, const Assignment&, const Heartbeat& heartbeat,
                      const Emit& emit) override {
    return world.run(heartbeat, emit);
  }

 private:
  World& world;
};

// While set, this process may write no byte to a regular file: every save
// then fails for real, at its write, with EFBIG.
void refuseWrites(bool refuse) {
  static const rlimit saved = [] {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    return r;
  }();
  rlimit now = saved;
  if (refuse) now.rlim_cur = 0;
  if (::setrlimit(RLIMIT_FSIZE, &now) != 0) throw std::runtime_error("setrlimit failed");
}

std::string describe(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += c + " ";
  return out;
}

class EngineModelTest : public ::testing::Test {
 protected:
  // Every save is flushed to disk; in memory the flushes cost nothing, and
  // thousands of sequences take seconds. The model checks the cycle's logic:
  // what reaches the disk is the journal's own test.
  EngineModelTest() {
    auto opened = OpenJournal(dir.path("state"));
    if (!opened) throw std::runtime_error("cannot open the journal");
    journal.emplace(std::move(*opened));
    // A write past the file size limit raises SIGXFSZ, which would end the process.
    previous = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~EngineModelTest() override {
    refuseWrites(false);
    std::signal(SIGXFSZ, previous);
    [[maybe_unused]] const auto closed = journal->Close();
  }

  // One sequence; false once a difference has been reported.
  bool runSequence(std::uint64_t seed) {
    const std::string jobID = "job-" + std::to_string(seed);
    World engineWorld(seed, jobID);
    World modelWorld(seed, jobID);
    Model model(modelWorld);
    engineWorld.load = [this](const Assignment& a) { return stored(a); };
    engineWorld.onDisk = refuseWrites;
    const Config config = samples::sampleConfig();
    WorldRelay relay(engineWorld);
    WorldAdapter adapter(engineWorld);
    const Context ctx = Context::Background();

    // A few cycles in which anything may happen, then calm ones.
    const int wildCycles = 1 + static_cast<int>(seed % 5);
    std::int64_t deliveredBefore = 0;
    for (int cycle = 0; cycle < wildCycles + 2; ++cycle) {
      const bool calm = cycle >= wildCycles;
      engineWorld.startCycle(calm);
      modelWorld.startCycle(calm);

      // A new engine each cycle: whatever a crash left in memory is gone.
      StopRequest stop;
      engineWorld.onUserStop = [&stop] { stop.request(SIGINT); };
      Engine engine(
          config, *journal, relay, adapter, [&engineWorld] { return engineWorld.now; }, stop);
      std::optional<std::error_code> engineResult, modelResult;
      try {
        engineResult = engine.RunOnce(ctx);
      } catch (const Crash&) {
      }
      refuseWrites(false);
      try {
        modelResult = model.runOnce();
      } catch (const Crash&) {
      }

      const std::string where = "seed " + std::to_string(seed) + ", cycle " +
                                std::to_string(cycle) +
                                "; replay with --seed=" + std::to_string(seed);
      SCOPED_TRACE(where);
      if (engineWorld.calls != modelWorld.calls) {
        ADD_FAILURE() << "calls differ\n engine: " << describe(engineWorld.calls)
                      << "\n model:  " << describe(modelWorld.calls);
        return false;
      }
      EXPECT_EQ(engineResult, modelResult) << describe(engineWorld.calls);
      const std::optional<Record> onDisk = stored(engineWorld.offered);
      EXPECT_EQ(onDisk, model.disk) << describe(engineWorld.calls);
      EXPECT_EQ(engineWorld.delivered, modelWorld.delivered);
      EXPECT_EQ(engineWorld.faults, std::vector<std::string>());
      EXPECT_EQ(modelWorld.faults, std::vector<std::string>());
      if (onDisk) {
        EXPECT_GE(onDisk->DeliveredCount, deliveredBefore) << "the delivered count went back";
        deliveredBefore = onDisk->DeliveredCount;
        // Every event the relay holds is the record's event of that sequence.
        for (const auto& [sequence, event] : engineWorld.delivered) {
          const auto at = static_cast<std::size_t>(sequence) - 1;
          EXPECT_TRUE(at < onDisk->Events.size() && onDisk->Events[at] == event)
              << "relay holds event " << sequence << " unlike the record";
        }
      }
      if (HasFailure()) return false;

      if (calm) {
        // One calm cycle brings any job to its end: a final phase, all delivered.
        EXPECT_EQ(engineResult, std::optional<std::error_code>(std::error_code()));
        EXPECT_TRUE(onDisk.has_value());
        if (onDisk) {
          EXPECT_NE(onDisk->Phase, "RUNNING");
          EXPECT_EQ(onDisk->DeliveredCount, static_cast<std::int64_t>(onDisk->Events.size()));
        }
        return !HasFailure();
      }
    }
    return true;
  }

  std::optional<Record> stored(const Assignment& assignment) const {
    auto loaded = journal->Load(assignment);
    if (!loaded) throw std::runtime_error("a record does not load: " + loaded.error().message());
    return *loaded;
  }

  testutil::TempDir dir{testutil::TempDir::Backing::Memory};
  std::optional<Journal> journal;
  void (*previous)(int) = SIG_DFL;
};

TEST_F(EngineModelTest, EngineFollowsTheModelThroughRandomSequences) {
  if (replaySeed) {
    std::printf("replaying sequence %llu\n", static_cast<unsigned long long>(*replaySeed));
    runSequence(*replaySeed);
    return;
  }
  const std::uint64_t base = (static_cast<std::uint64_t>(std::random_device()()) << 20);
  std::printf("%llu sequences from seed %llu\n", static_cast<unsigned long long>(sequenceCount),
              static_cast<unsigned long long>(base));
  for (std::uint64_t i = 0; i < sequenceCount; ++i) {
    if (!runSequence(base + i)) return;
  }
}

}  // namespace
}  // namespace connector

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seed=", 0) == 0) connector::replaySeed = std::stoull(arg.substr(7));
    if (arg.rfind("--sequences=", 0) == 0) connector::sequenceCount = std::stoull(arg.substr(12));
  }
  return RUN_ALL_TESTS();
}
