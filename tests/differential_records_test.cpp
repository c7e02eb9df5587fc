// Damaged records, each judged by vantorin-check ("files" with the job and
// "state") and then by local-test on the same state directory: the checker
// must predict what local-test does, name the rule that stops it, and change
// nothing on disk while it looks.
//
// Each case makes the state directory a run could have left for one job
// (a record in a random phase with random events and deliveries, the event
// files delivered so far, the lock file) and breaks one thing in it, taken in
// turn from a table of damages: the checks of a stored record (counts,
// numbering, ids, job and generation of the events, the name against the
// key, the stored job apart from its lease), phases and terminal events,
// sizes at and around 2,000,000 bytes, deliveries still due, links and
// other users' directories where the connector refuses them, the lock, STOP
// and an ended lease.
//
//   differential_records_test                      the fixed seed, one case per damage
//   differential_records_test --seed=S --cases=N   N cases from seed S; case i is
//                                                  --seed=S+i --cases=1 on its own
//   differential_records_test --verbose            a line for each case

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "records/records.hpp"
#include "sample_values.hpp"
#include "scene.hpp"
#include "system/time.hpp"
#include "testutil.hpp"

namespace {

namespace protocol = connector::protocol;
using connector::Event;
using connector::Record;
using testutil::Outcome;

std::uint64_t firstSeed = 20261217;  // fixed, so that CI meets the same cases every run
std::optional<std::uint64_t> caseCount;
bool verbose = false;  // one line per case: the damage, the predictions and local-test's outcome

std::string json(const Record& r) { return connector::ToJSON(r).value(); }

// One state directory for one job, before and after its damage.
struct Case : testutil::Scene {
  // In memory: local-test's saves flush the disk, which costs time and proves nothing here.
  Case() : testutil::Scene(testutil::TempDir::Backing::Memory) {}
  ~Case() {
    if (heldLock >= 0) ::close(heldLock);
  }

  std::string recordPath() const { return journal() + "/" + recordName; }

  connector::Assignment claim;     // the job file's, as local-test stores it
  Record record;                   // what the record file holds
  std::string recordName;          // its name in the journal; empty for no record file
  std::vector<Event> relayEvents;  // what the relay has received
  // Words of the rule that stops local-test, where one does, as "files" and
  // "state" name it; "state" judges the record for the job file that made it.
  std::string expect;
  std::optional<std::string> expectState;  // when "state" says it otherwise
  bool stateKnows = true;  // the stored job is the job file's, so that "state" can judge it
  int heldLock = -1;
};

using Rng = std::mt19937_64;

int pick(Rng& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

connector::Time now() {
  connector::Time t = connector::Now();
  t.offsetMinutes = 0;
  return t;
}

Event eventOf(const connector::Assignment& job, std::int64_t sequence, std::string_view kind,
              std::string text, Rng& rng) {
  connector::Time at = connector::addSeconds(now(), -600 + sequence);
  at.nanos = pick(rng, 0, 999'999'999);
  return Event{connector::MakeEventID(job.JobID, job.Generation, sequence),
               job.JobID,
               job.Generation,
               sequence,
               std::string(kind),
               std::move(text),
               at};
}

// A record of `c.claim` as the engine leaves it in `phase`, with `progress`
// outputs, and `delivered` events delivered (-1: a random count that the
// engine could have reached).
void makeRecord(Case& c, std::string_view phase, int progress, int delivered, Rng& rng) {
  Record& r = c.record;
  r = Record{c.claim, std::string(phase), {}, 0};
  const auto add = [&](std::string_view kind, std::string text) {
    r.Events.push_back(eventOf(c.claim, static_cast<std::int64_t>(r.Events.size()) + 1, kind,
                               std::move(text), rng));
  };
  add(protocol::kAcknowledged, std::string(protocol::kAcknowledgedText));
  for (int i = 0; i < progress; ++i) add(protocol::kProgress, "step " + std::to_string(i + 1));
  bool terminalPending = false;
  if (phase == protocol::kFinished) {
    add(pick(rng, 0, 1) ? protocol::kResult : protocol::kQuestion, "Done");
  } else if (phase == protocol::kFailed) {
    add(protocol::kFailed, std::string(protocol::kAdapterFailedText));
  } else if (phase == protocol::kInterrupted) {
    add(protocol::kFailed, std::string(protocol::kInterruptedText));
  } else if (pick(rng, 0, 2) == 0) {
    add(protocol::kResult, "Done");  // saved, not yet delivered
    terminalPending = true;
  }
  const int events = static_cast<int>(r.Events.size());
  const int most = terminalPending ? events - 1 : events;
  r.DeliveredCount = delivered >= 0 ? delivered : pick(rng, 1, most);
  c.recordName = connector::RecordFileName(c.claim);
}

// The relay holds what the record says it has received.
void deliveredSoFar(Case& c) {
  c.relayEvents.assign(
      c.record.Events.begin(),
      c.record.Events.begin() + std::max<std::int64_t>(c.record.DeliveredCount, 0));
}

// The text of the record's second event grown or shrunk so that the record's
// JSON form has exactly `size` bytes.
void padTo(Record& r, std::size_t size) {
  r.Events.at(1).Text.clear();
  const std::size_t base = json(r).size();
  r.Events.at(1).Text.assign(size - base, 'p');
}

void writeFile(const std::string& path, const std::string& data) {
  testutil::writeFile(path, data, 0600);
}

// The files of the case, as a run leaves them.
void writeCase(Case& c) {
  c.agent = "#!/bin/sh\ntouch ran\necho '{\"kind\":\"RESULT\",\"text\":\"Done\"}'\n";
  c.job = connector::ToJSON(c.claim).value();
  c.write();

  ASSERT_EQ(::mkdir(c.state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(c.journal().c_str(), 0700), 0);
  writeFile(c.journal() + "/" + connector::kLockFileName, "");
  if (!c.recordName.empty()) writeFile(c.recordPath(), json(c.record));
  ASSERT_EQ(::mkdir(c.relay().c_str(), 0700), 0);
  for (const Event& e : c.relayEvents) {
    const std::string text = connector::ToJSON(e).value();
    // An event the relay could not have taken (a padded one) is left out:
    // local-test never reads a delivered event again.
    if (static_cast<std::int64_t>(text.size()) > protocol::kMaxEventFileBytes) continue;
    writeFile(c.relay() + "/" + connector::EventFileName(e.Sequence), text);
  }
}

// One damage: what it changes in the record before the files are written,
// and in the files afterwards. Each sets the words of the rule it breaks.
struct Damage {
  const char* name;
  std::function<void(Case&, Rng&)> record{};
  std::function<void(Case&, Rng&)> files{};
  bool needsRoot = false;  // it gives a file to another user
};

// An event of the record other than the first, at random.
std::size_t someEvent(const Case& c, Rng& rng) {
  return static_cast<std::size_t>(pick(rng, 1, static_cast<int>(c.record.Events.size()) - 1));
}

std::string at(std::size_t i) { return "\"events[" + std::to_string(i) + "]."; }

void chownAway(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); }

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"none"},
      {"delivered count above the events",
       [](Case& c, Rng& rng) {
         const auto events = static_cast<std::int64_t>(c.record.Events.size());
         c.record.DeliveredCount = events + pick(rng, 1, 50);
         c.expect = "\"deliveredCount\" is " + std::to_string(c.record.DeliveredCount) +
                    "; it must be 0 to " + std::to_string(events);
       }},
      {"negative delivered count",
       [](Case& c, Rng& rng) {
         c.record.DeliveredCount = -pick(rng, 1, 3);
         c.expect = "\"deliveredCount\" is " + std::to_string(c.record.DeliveredCount);
       }},
      {"an event's sequence out of order",
       [](Case& c, Rng& rng) {
         const std::size_t i = someEvent(c, rng);
         c.record.Events[i].Sequence += pick(rng, 1, 5);
         c.expect = at(i) + "sequence\" is " + std::to_string(c.record.Events[i].Sequence);
       }},
      {"two events swapped",
       [](Case& c, Rng& rng) {
         const std::size_t i = someEvent(c, rng);
         std::swap(c.record.Events[i - 1], c.record.Events[i]);
         c.expect = at(i - 1) + "sequence\" is " + std::to_string(i + 1);
       }},
      {"an event id of another position",
       [](Case& c, Rng& rng) {
         const std::size_t i = someEvent(c, rng);
         c.record.Events[i].EventID = connector::MakeEventID(c.claim.JobID, c.claim.Generation,
                                                             static_cast<std::int64_t>(i));
         c.expect = at(i) + "eventId\" is";
       }},
      {"an event of another job",
       [](Case& c, Rng& rng) {
         const std::size_t i = someEvent(c, rng);
         c.record.Events[i].JobID += "-other";
         c.expect = at(i) + "jobId\" is";
       }},
      {"an event of another generation",
       [](Case& c, Rng& rng) {
         const std::size_t i = static_cast<std::size_t>(pick(rng, 0, 1));
         c.record.Events[i].Generation += 1;
         c.expect = at(i) + "generation\" is";
       }},
      {"the stored job changed apart from its key",
       [](Case& c, Rng& rng) {
         switch (pick(rng, 0, 2)) {
           case 0:
             c.record.Assignment.TaskTitle = "Another title";
             c.expect = "\"assignment.taskTitle\" is";
             break;
           case 1:
             c.record.Assignment.Instructions += " And more.";
             c.expect = "\"assignment.instructions\" is";
             break;
           default:
             c.record.Assignment.DeadlineAt = connector::addSeconds(now(), 7200);
             c.expect = "\"assignment.deadlineAt\" is";
             break;
         }
         // The record reads well for the job file that made it: only the
         // job file tells, and "state" has none.
         c.stateKnows = false;
       }},
      {"another job's record under this job's name",
       [](Case& c, Rng& rng) {
         connector::Assignment other = c.claim;
         other.JobID += "-other";
         const std::string name = c.recordName;
         // The other job's own record, consistent in itself.
         const connector::Assignment mine = c.claim;
         c.claim = other;
         makeRecord(c, c.record.Phase, pick(rng, 0, 2), -1, rng);
         c.claim = mine;
         c.recordName = name;
         c.expect = "it is not under its own name";
       }},
      {"this job's record under another name",
       [](Case& c, Rng&) {
         c.recordName = std::string(64, 'e') + ".json";
         // local-test, and "files" with it, find no record of the job.
         c.expectState = "it is not under its own name";
       }},
      {"a phase the connector does not write",
       [](Case& c, Rng& rng) {
         const char* phases[] = {"DONE", "finished", "", "FINISHED "};
         c.record.Phase = phases[pick(rng, 0, 3)];
       }},
      {"FINISHED without a terminal event",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, pick(rng, 1, 3), -1, rng);
         c.record.Events.pop_back();
         c.record.DeliveredCount = std::min<std::int64_t>(
             c.record.DeliveredCount, static_cast<std::int64_t>(c.record.Events.size()));
         deliveredSoFar(c);
       }},
      {"FINISHED with its terminal event in the middle",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, 2, -1, rng);
         std::swap(c.record.Events[2].Kind, c.record.Events[3].Kind);
         std::swap(c.record.Events[2].Text, c.record.Events[3].Text);
         deliveredSoFar(c);
       }},
      {"RUNNING, cut off with its result saved",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kRunning, pick(rng, 0, 2), 0, rng);
         c.record.Events.push_back(eventOf(c.claim,
                                           static_cast<std::int64_t>(c.record.Events.size()) + 1,
                                           protocol::kResult, "Done", rng));
         c.record.DeliveredCount = pick(rng, 1, static_cast<int>(c.record.Events.size()) - 1);
         deliveredSoFar(c);
       }},
      {"FINISHED turned INTERRUPTED",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, pick(rng, 0, 2), -1, rng);
         c.record.Phase = protocol::kInterrupted;
         deliveredSoFar(c);
       }},
      {"fewer events delivered than the relay holds",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, pick(rng, 1, 3), -1, rng);
         c.record.DeliveredCount = static_cast<std::int64_t>(c.record.Events.size());
         deliveredSoFar(c);
         c.record.DeliveredCount = pick(rng, 0, static_cast<int>(c.record.Events.size()) - 1);
       }},
      {"an event file that differs from an event still to deliver",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, pick(rng, 1, 3), -1, rng);
         c.record.DeliveredCount = static_cast<std::int64_t>(c.record.Events.size());
         deliveredSoFar(c);
         c.record.DeliveredCount = pick(rng, 0, static_cast<int>(c.record.Events.size()) - 1);
         const auto i = static_cast<std::size_t>(c.record.DeliveredCount);
         c.relayEvents[i].Text += " (changed)";
         c.expect = "/event-" + std::to_string(i + 1) + ".json holds another event";
       }},
      {"a record of exactly 2,000,000 bytes",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, 1, 3, rng);
         padTo(c.record, 2'000'000);
         deliveredSoFar(c);
       }},
      {"a record of 2,000,001 bytes",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, 1, 3, rng);
         padTo(c.record, 2'000'001);
         deliveredSoFar(c);
         c.expect = "the record is 2000001 bytes long; a record holds at most 2000000 bytes";
       }},
      {"a RUNNING record without room to close it",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kRunning, 1, 2, rng);
         // Without a saved result, whose removal would make room again.
         if (c.record.Events.back().Kind == protocol::kResult) c.record.Events.pop_back();
         padTo(c.record, 2'000'000 - static_cast<std::size_t>(pick(rng, 0, 200)));
         deliveredSoFar(c);
         c.expect = "bytes long; a record holds at most 2000000 bytes";
       }},
      {"a delivery that lengthens the count past 2,000,000 bytes",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, 8, 9, rng);
         padTo(c.record, 2'000'000);
         deliveredSoFar(c);
         c.expect = "the record is 2000001 bytes long";
       }},
      {"a delivery that lengthens the count to 2,000,000 bytes",
       [](Case& c, Rng& rng) {
         makeRecord(c, protocol::kFinished, 8, 9, rng);
         padTo(c.record, 1'999'999);
         deliveredSoFar(c);
       }},
      {"a directory in the record's place",
       {},
       [](Case& c, Rng&) {
         std::filesystem::remove(c.recordPath());
         ASSERT_EQ(::mkdir(c.recordPath().c_str(), 0700), 0);
         c.expect = "it is a directory, not a regular file";
       }},
      {"a FIFO in the record's place",
       {},
       [](Case& c, Rng&) {
         std::filesystem::remove(c.recordPath());
         ASSERT_EQ(::mkfifo(c.recordPath().c_str(), 0600), 0);
         c.expect = "it is a FIFO, not a regular file";
       }},
      {"the record a symbolic link to a copy",
       {},
       [](Case& c, Rng&) {
         std::filesystem::rename(c.recordPath(), c.dir.path("copy.json"));
         ASSERT_EQ(::symlink(c.dir.path("copy.json").c_str(), c.recordPath().c_str()), 0);
       }},
      {"an event file a symbolic link to a copy",
       {},
       [](Case& c, Rng&) {
         const std::string file = c.relay() + "/" + connector::EventFileName(1);
         std::filesystem::rename(file, c.dir.path("event-copy.json"));
         ASSERT_EQ(::symlink(c.dir.path("event-copy.json").c_str(), file.c_str()), 0);
       }},
      {"private-state a symbolic link to a copy",
       {},
       [](Case& c, Rng&) {
         std::filesystem::rename(c.journal(), c.dir.path("journal-copy"));
         ASSERT_EQ(::symlink(c.dir.path("journal-copy").c_str(), c.journal().c_str()), 0);
         c.expect = "private-state\" is a symbolic link";
       }},
      {"fixture-relay a symbolic link to a copy",
       {},
       [](Case& c, Rng&) {
         std::filesystem::rename(c.relay(), c.dir.path("relay-copy"));
         ASSERT_EQ(::symlink(c.dir.path("relay-copy").c_str(), c.relay().c_str()), 0);
         c.expect = "fixture-relay\" is a symbolic link";
       }},
      {"the lock file a directory",
       {},
       [](Case& c, Rng&) {
         const std::string lock = c.journal() + "/" + connector::kLockFileName;
         std::filesystem::remove(lock);
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
         c.expect = "Is a directory";
       }},
      {"the lock held by another process",
       {},
       [](Case& c, Rng&) {
         c.heldLock =
             ::open((c.journal() + "/" + connector::kLockFileName).c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(c.heldLock, 0);
         ASSERT_EQ(::flock(c.heldLock, LOCK_EX | LOCK_NB), 0);
         c.expect = "held by process " + std::to_string(::getpid());
       }},
      {"STOP in the relay folder",
       {},
       [](Case& c, Rng&) { writeFile(c.relay() + "/" + connector::kStopEntry, ""); }},
      {"the lease ended",
       [](Case& c, Rng& rng) {
         c.claim.LeaseExpiresAt = connector::addSeconds(now(), -pick(rng, 5, 5000));
         c.record.Assignment = c.claim;
         c.expect = "leaseExpiresAt ended";
         c.expectState = "its lease ended";
       }},
      {"the deadline passed",
       [](Case& c, Rng& rng) {
         c.claim.DeadlineAt = connector::addSeconds(now(), -pick(rng, 5, 5000));
         c.record.Assignment = c.claim;
         c.expect = "deadlineAt ended";
       }},
      {"the record another user's", {}, [](Case& c, Rng&) { chownAway(c.recordPath()); }, true},
      {"private-state another user's",
       {},
       [](Case& c, Rng&) {
         chownAway(c.journal());
         c.expect = "private-state\" (owner nobody";
       },
       true},
      {"fixture-relay another user's",
       {},
       [](Case& c, Rng&) {
         chownAway(c.relay());
         c.expect = "fixture-relay\" (owner nobody";
       },
       true},
      {"the state directory another user's",
       {},
       [](Case& c, Rng&) {
         chownAway(c.state);
         c.expect = "belongs to user nobody";
       },
       true},
  };
  return table;
}

// What a command predicts local-test does.
enum class Prediction {
  Succeeds,  // from the record, without starting the agent
  Fails,
  StartsAfresh,  // starts the agent, as for a new job
};

const char* name(Prediction p) {
  switch (p) {
    case Prediction::Succeeds:
      return "succeeds from the record";
    case Prediction::Fails:
      return "fails";
    case Prediction::StartsAfresh:
      return "starts the job afresh";
  }
  return "";
}

// The line of `out` that starts with `prefix`, without it.
std::string lineAfter(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.rfind("\n" + prefix);
  if (at == std::string::npos) return "";
  const std::size_t start = at + 1 + prefix.size();
  return out.substr(start, out.find('\n', start) - start);
}

Prediction ofFiles(const Outcome& files) {
  const std::string verdict = lineAfter(files.out, "Verdict: ");
  if (files.status != 0) return Prediction::Fails;
  if (verdict.starts_with("local-test would succeed without starting the agent")) {
    return Prediction::Succeeds;
  }
  return Prediction::StartsAfresh;
}

// "state" has no job file: it predicts what local-test does with the job file
// that made the record.
Prediction ofState(const Outcome& state) {
  const std::string meaning = lineAfter(state.out, "Meaning: ");
  if (meaning.starts_with("the job finished; ")) return Prediction::Succeeds;
  if (meaning.find("start afresh") != std::string::npos) return Prediction::StartsAfresh;
  return Prediction::Fails;
}

// Every entry under `dir`, links not followed: kind, mode, owner, size,
// modification time and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string& entry = seen[it->path().string()];
    entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
            std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) entry += " " + testutil::readFile(it->path().string());
  }
  return seen;
}

// Runs case `seed`; false when the checker and local-test disagree.
bool runCase(std::uint64_t seed) {
  const auto& table = damages();
  const Damage* damage = &table[seed % table.size()];
  if (damage->needsRoot && ::geteuid() != 0) damage = &table.front();
  SCOPED_TRACE("case " + std::to_string(seed) + " (" + damage->name +
               "); replay with --seed=" + std::to_string(seed) + " --cases=1");
  Rng rng(seed);
  Case c;
  c.claim = connector::samples::sampleAssignment();
  c.claim.JobID = "job-" + std::to_string(seed % 1000);
  c.claim.Generation = pick(rng, 1, 3);
  c.claim.LeaseID = "lease-" + std::to_string(pick(rng, 1, 9));
  c.claim.LeaseExpiresAt = connector::addSeconds(now(), 3600);
  c.claim.LeaseExpiresAt.nanos = 0;
  c.claim = connector::AsStored(c.claim).value();
  const std::string_view phases[] = {protocol::kFinished, protocol::kFinished, protocol::kFailed,
                                     protocol::kInterrupted, protocol::kRunning};
  makeRecord(c, phases[pick(rng, 0, 4)], pick(rng, 1, 3), -1, rng);
  deliveredSoFar(c);
  // A damage that builds a record anew delivers it itself, as far as it says.
  if (damage->record) damage->record(c, rng);
  writeCase(c);
  if (damage->files) damage->files(c, rng);
  if (::testing::Test::HasFatalFailure()) return false;

  const auto before = snapshot(c.dir.path());
  const Outcome files = c.files();
  const Outcome state = c.stateReport();
  EXPECT_EQ(snapshot(c.dir.path()), before) << "the checker changed the state directory";
  const Outcome local = c.localTest();
  const bool ran = std::filesystem::exists(c.dir.path("work/ran"));

  const std::string shown = "\nfiles:\n" + files.out + "\nstate:\n" + state.out +
                            "\nlocal-test: status " + std::to_string(local.status) +
                            (ran ? ", the agent ran" : ", the agent did not run") + "\n";
  const auto agrees = [&](Prediction p) {
    switch (p) {
      case Prediction::Succeeds:
        return local.status == 0 && !ran;
      case Prediction::Fails:
        return local.status != 0;
      case Prediction::StartsAfresh:
        return ran;
    }
    return false;
  };
  const Prediction byFiles = ofFiles(files);
  if (verbose) {
    std::printf("case %llu, %s: files: %s; state: %s; local-test: status %d%s\n",
                static_cast<unsigned long long>(seed), damage->name, name(byFiles),
                c.stateKnows ? name(ofState(state)) : "(no job file)", local.status,
                ran ? ", the agent ran" : "");
  }
  EXPECT_TRUE(agrees(byFiles)) << "files: local-test " << name(byFiles) << shown;
  if (c.stateKnows) {
    const Prediction byState = ofState(state);
    // A record that is not under its own name is never taken for its job,
    // which then starts as a new one or collides with its own event files.
    const bool agreed =
        byState == Prediction::StartsAfresh ? !agrees(Prediction::Succeeds) : agrees(byState);
    EXPECT_TRUE(agreed) << "state: local-test " << name(byState) << shown;
    EXPECT_EQ(state.status, 0) << shown;
  }
  if (!c.expect.empty()) {
    EXPECT_NE(files.out.find(c.expect), std::string::npos)
        << "files names another rule than: " << c.expect << shown;
  }
  const std::string expectState = c.expectState.value_or(c.expect);
  if (c.stateKnows && !expectState.empty()) {
    EXPECT_NE(state.out.find(expectState), std::string::npos)
        << "state names another rule than: " << expectState << shown;
  }
  return !::testing::Test::HasFailure();
}

TEST(DifferentialRecordsTest, CheckerAndLocalTestAgreeOnDamagedRecords) {
  const std::uint64_t count = caseCount.value_or(damages().size());
  std::printf("%llu cases from seed %llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(firstSeed));
  if (::geteuid() != 0) {
    std::printf("not root: the damages that give a file to another user are left out\n");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!runCase(firstSeed + i)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seed=", 0) == 0) firstSeed = std::stoull(arg.substr(7));
    if (arg.rfind("--cases=", 0) == 0) caseCount = std::stoull(arg.substr(8));
    if (arg == "--verbose") verbose = true;
  }
  return RUN_ALL_TESTS();
}
