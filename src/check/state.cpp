// state STATE: what a state directory holds, readably, and what its shape
// says about the last local-test. It reads the directory as the connector
// opens it, judges every record as the connector's Load does, and writes,
// creates and locks nothing.

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "engine/engine.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// The acknowledgment text of the engine, which a record of a job that was
// acknowledged but never delivered ends with.
bool acknowledgmentFailed(const connector::Record& record) {
  return !record.Events.empty() && record.Events.back().Kind == protocol::kFailed &&
         record.Events.back().Text == protocol::kAcknowledgmentFailedText;
}

void printRecord(const std::string& name, const connector::Record& record) {
  const connector::Assignment& job = record.Assignment;
  say("  record " + escaped(name));
  say("    job " + inQuotesWhole(job.JobID) + " generation " + std::to_string(job.Generation) +
      ", phase " + phaseName(record.Phase) + ", " + std::to_string(record.Events.size()) +
      " events, " + std::to_string(record.DeliveredCount) + " delivered; lease until " +
      connector::timeText(job.LeaseExpiresAt));
  const connector::Time* previous = nullptr;
  for (std::size_t i = 0; i < record.Events.size(); ++i) {
    const connector::Event& e = record.Events[i];
    const bool delivered = static_cast<std::int64_t>(i) < record.DeliveredCount;
    say("    " + eventRow(e, eventTime(e, previous), delivered ? "delivered" : "not delivered",
                          inQuotesWhole(e.Text)));
    previous = &e.CreatedAt;
  }
}

// The last time a record changed, judged by its last event.
connector::Time lastChange(const connector::Record& record) {
  return record.Events.empty() ? connector::Time{} : record.Events.back().CreatedAt;
}

// Whether a refusal is one of strict reading, which the words call "does not read".
bool readingRule(connector::Rule rule) {
  switch (rule) {
    case connector::Rule::CannotRead:
    case connector::Rule::NotRegularFile:
    case connector::Rule::RecordTooLarge:
      return false;
    default:
      return true;
  }
}

// How to end what holds the lock, after the holders' words: nothing while a
// connector holds it, whose job is alive and well, stopped or not.
std::string ending(const LockFile& lock) {
  if (connectorHolds(lock)) return "";
  const std::string end = endingText(lock);
  return end.empty() ? "" : " (to end: " + end + ")";
}

// What stands where the lock file should, for the words.
std::string lockRefusalText(const LockFile& file) {
  return file.refused == connector::ErrInvalid ? file.kind + ", which the connector refuses"
                                               : file.refused.message();
}

// A record file that reads, with what Load (for its own job generation) makes of it.
struct Listed {
  std::string name;
  connector::Record record;
  connector::Violation refused;
};

// What the journal's directory holds.
struct JournalListing {
  Looked dir;
  LockFile lockFile;
  std::vector<Listed> records;  // those that read strictly, refused or not
  std::size_t unreadable = 0;   // record files that do not
};

// Says what `path`, looked into as `dir`, is when it cannot be listed, and
// heads its listing when it can; whether it can.
bool sayOpened(const Looked& dir, const std::string& path) {
  switch (dir.presence) {
    case Presence::Missing:
      say(escaped(path) + ": does not exist");
      return false;
    case Presence::Refused:
    case Presence::Unreadable:
      say(quotedPath(path) + " " + dir.why);
      return false;
    case Presence::Open:
      break;
  }
  say(escaped(path) + ":");
  return true;
}

// Shows the record file `name` in the journal's directory `fd` (at `path`),
// judged as Load judges it for its own job generation.
void listRecordFile(JournalListing& journal, int fd, const std::string& path,
                    const std::string& name) {
  connector::StoredRecord stored = connector::ReadRecordFile(fd, name, nullptr);
  if (!stored.record) {
    say("  record " + escaped(name) + ": " +
        (readingRule(stored.refused.rule) ? "does not read: " : "") + describe(stored.refused));
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto problem = fileModeProblem(path + "/" + name, st, FileUse::Read)) {
        say("    " + *problem);
      }
    }
    ++journal.unreadable;
    return;
  }
  printRecord(name, *stored.record);
  if (stored.refused) say("    local-test refuses it: " + describe(stored.refused));
  journal.records.push_back(Listed{name, std::move(*stored.record), stored.refused});
}

// The lock file's line of the listing.
void sayLockFile(const LockFile& file) {
  if (!file.exists) {
    say("  no lock file");
    return;
  }
  // A lock file the connector cannot open is never free: local-test fails on it.
  say(std::string("  ") + connector::kLockFileName + ": " +
      (file.refused ? "not a regular file: the lock cannot be taken (" + lockRefusalText(file) + ")"
       : file.mayBeHeld() ? "held by " + holdersText(file) + ending(file)
       : file.blocked     ? "cannot be taken: " + *file.blocked
                          : std::string("free")));
}

// Lists the journal's directory as the connector would open it: records,
// each judged as Load judges it for its own job generation, the lock,
// leftovers and what is not the connector's.
JournalListing listJournal(const connector::OpenedDirectory& state) {
  JournalListing journal;
  const std::string path = connector::joinPath(state.path, connector::kJournalDirName);
  journal.dir = lookInside(state, connector::kJournalDirName);
  if (!sayOpened(journal.dir, path)) return journal;
  const int fd = journal.dir.dir.fd.get();
  journal.lockFile = lookAtLockFile(journal.dir.dir);
  std::vector<std::string> leftovers, others;
  for (const std::string& name : entriesOf(fd)) {
    if (name == connector::kLockFileName) continue;
    if (name.starts_with(connector::kPendingPrefix)) {
      leftovers.push_back(name);
    } else if (connector::IsRecordFileName(name)) {
      listRecordFile(journal, fd, path, name);
    } else {
      others.push_back(name);
    }
  }
  sayLockFile(journal.lockFile);
  for (const std::string& name : leftovers) {
    say("  " + escaped(name) + ": left over from an interrupted write; harmless");
  }
  for (const std::string& name : others) say("  " + escaped(name) + ": not the connector's");
  return journal;
}

// What the relay's folder holds.
struct RelayListing {
  Looked dir;
  bool stop = false;
  std::vector<JobGeneration> jobs;  // job generations with event files
};

// Lists the relay's folder: STOP, the event files by the job generation they
// belong to, and leftovers.
RelayListing listRelay(const connector::OpenedDirectory& state, const JournalListing& journal) {
  RelayListing relay;
  const std::string path = connector::joinPath(state.path, connector::kRelayDirName);
  relay.dir = lookInside(state, connector::kRelayDirName);
  if (!sayOpened(relay.dir, path)) return relay;
  const int fd = relay.dir.dir.fd.get();
  relay.stop = holdsStop(fd);
  if (relay.stop)
    say(std::string("  ") + connector::kStopEntry + ": present; it withdraws permission");
  const RelayEvents events = relayEvents(fd);
  for (const UnreadEvent& file : events.unread) {
    say("  " + escaped(file.name) + ": does not read: " + file.trouble);
  }
  for (const auto& [key, names] : events.byJob) {
    bool owned = false;
    for (const Listed& listed : journal.records) {
      owned = owned || (listed.record.Assignment.JobID == key.first &&
                        listed.record.Assignment.Generation == key.second);
    }
    relay.jobs.push_back(key);
    say("  " + escapedList(names) + ": job " + inQuotesWhole(key.first) + " generation " +
        std::to_string(key.second) + (owned ? "" : " (no record here is of this job)"));
  }
  for (const std::string& name : entriesOf(fd)) {
    if (name.starts_with(connector::kPendingPrefix)) {
      say("  " + escaped(name) + ": left over from an interrupted write; harmless");
    }
  }
  return relay;
}

// What the record's phase says, once local-test gets to it unhindered.
std::string phaseMeaning(const connector::Record& record, const FoundRecord& found,
                         bool foreignEvents, bool stop) {
  const std::string& phase = record.Phase;
  if (found.phase == protocol::kFinished) {
    return "the job finished; local-test reports success again without running the agent. A new "
           "run needs a new generation and a new state directory.";
  }
  if (phase == protocol::kFailed) {
    return std::string(
               "the agent did not finish (its start, an output line, its exit status, "
               "the time-out, the lease") +
           (stop ? ", or the STOP entry" : " or a STOP entry") +
           "); the events above show how far it got. To learn why without running the agent "
           "twice, run the next job with vantorin-check run, which says why it ends; "
           "vantorin-check agent CONFIG JOB runs this agent once more, with all its side "
           "effects. This job generation never runs again, whatever the FAILED text suggests: "
           "give the job a new generation and use a new state directory.";
  }
  if (phase == protocol::kInterrupted && record.DeliveredCount == 0 &&
      acknowledgmentFailed(record)) {
    return std::string(
               "INTERRUPTED with nothing delivered: the acknowledgment could not be "
               "delivered, and no agent ran; ") +
           (foreignEvents ? "the relay folder holds another job's events. "
                          : "the relay folder refused it. ") +
           "Use a new state directory for each job and each generation.";
  }
  if (phase == protocol::kInterrupted) {
    return "a connector was cut off while the agent ran; this job generation never runs again: "
           "give the job a new generation and use a new state directory.";
  }
  if (phase == protocol::kRunning) {
    return "the connector was cut off while the agent ran; the next local-test records it "
           "INTERRUPTED without running the agent.";
  }
  return "the record's phase " + inQuotes(phase) +
         " is not one the connector writes: local-test leaves it as it is and fails, since it "
         "succeeds only for FINISHED.";
}

// The claim's own rules, for a configuration of the job's identity: what
// else they judge, the job met when its record was made.
std::optional<std::string> assignmentBlocker(const connector::Assignment& job) {
  connector::Config identity;
  identity.AccountID = job.AccountID;
  identity.DeviceID = job.DeviceID;
  identity.AgentID = job.AgentID;
  const connector::Time now = connector::Now();
  const connector::Violation v = job.Check(now, identity);
  if (!v) return std::nullopt;
  if (v.member == "leaseExpiresAt") {
    return "its lease ended " + between(job.LeaseExpiresAt, now) + " ago (" + v.found +
           "): local-test with the job file that made it now fails at the lease, before it "
           "looks at the record, and leaves the record as it is; a later leaseExpiresAt (the "
           "same job and generation) lets it go on.";
  }
  return "the job's " + describe(v) +
         ": local-test with the job file that made it now fails at its claim, before it "
         "looks at the record, and leaves the record as it is.";
}

std::optional<std::string> relayBlocker(const RelayListing& relay) {
  if (relay.dir.presence == Presence::Refused || relay.dir.presence == Presence::Unreadable) {
    return "local-test stops at the relay folder (see above), before it looks at the record.";
  }
  if (relay.stop)
    return "while the STOP entry exists, local-test fails before it looks at the record.";
  return std::nullopt;
}

// What stops local-test with the job file that made `record` before it
// looks at the record: the lock, then the cycle's checks of its claim in
// their order. Nothing when none does.
std::optional<std::string> blocker(const connector::Record& record, const JournalListing& journal,
                                   const RelayListing& relay) {
  const LockFile& lock = journal.lockFile;
  if (journal.lockFile.refused) {
    return std::string(connector::kLockFileName) + " is not a regular file (" +
           lockRefusalText(journal.lockFile) + "): local-test cannot take the lock and fails.";
  }
  if (connectorHolds(lock)) {
    return "its lock is held by " + holdersText(lock) +
           ": a connector is at work here now, and local-test fails at once while it holds it.";
  }
  if (lock.mayBeHeld()) {
    return "its lock is held by " + holdersText(lock) + ending(lock) +
           " (an agent, what it left behind, or another connector): local-test fails at once "
           "while they hold it.";
  }
  for (const connector::Refusal check : connector::kClaimChecks) {
    auto refused = check == connector::Refusal::Assignment ? assignmentBlocker(record.Assignment)
                                                           : relayBlocker(relay);
    if (refused) return refused;
  }
  return std::nullopt;
}

// What one record says about the last run and the next local-test with the
// job file that made it: its own checks first (a refused record stops
// local-test whatever else), then what it meets on the way, then what
// recovery saves and delivers, and the phase it leaves.
std::string recordMeaning(const Listed& listed, const JournalListing& journal,
                          const RelayListing& relay, bool foreignEvents, const Room& room) {
  const connector::Record& record = listed.record;
  if (listed.refused.rule == connector::Rule::MisplacedRecord) {
    return "the record is not under its own name (see above): local-test never finds it for its "
           "job, which it would start afresh, and refuses it for the job whose name it has.";
  }
  if (listed.refused) {
    return "local-test refuses this record (" + describe(listed.refused) +
           "): it fails at once for this job generation and changes nothing. It is not finished, "
           "whatever its phase says; use a new state directory and a new generation.";
  }
  const int relayFd = relay.dir.presence == Presence::Open ? relay.dir.dir.fd.get() : -1;
  const FoundRecord found = judgeFound(record, record.Assignment, relayFd, room);
  const bool running = record.Phase == protocol::kRunning;
  const bool finished = found.phase == protocol::kFinished;
  const LockFile& lock = journal.lockFile;
  if (running && lock.mayBeHeld()) {
    if (!connectorHolds(lock) && !lock.holders.empty()) {
      return "the connector was cut off while the agent ran, and what it started still runs and "
             "holds the lock: " +
             holdersText(lock) + ending(lock) +
             ". It goes on with no connector to record or deliver its output; once it has ended, "
             "the next local-test records the job INTERRUPTED without running the agent.";
    }
    return "the job is running now: its lock is held by " + holdersText(lock) + ending(lock) +
           "; vantorin-check state --follow STATE shows each event as it "
           "comes.";
  }
  if (const auto stop = blocker(record, journal, relay)) {
    if (finished) return "the job finished, but " + *stop;
    return phaseMeaning(record, found, foreignEvents, relay.stop) + " Besides, " + *stop;
  }
  if (running && found.noRoom) {
    return "the connector was cut off while the agent ran; " + *found.trouble +
           ". Most likely a save failed for want of room, which ended the run with the failure "
           "line and left the record RUNNING: make room, and the next local-test records it "
           "INTERRUPTED without running the agent.";
  }
  if (found.trouble && finished) {
    return "the job finished, but local-test cannot report it again: " + *found.trouble +
           "; local-test fails.";
  }
  if (found.trouble) {
    return phaseMeaning(record, found, foreignEvents, relay.stop) + " Besides, " + *found.trouble +
           ".";
  }
  return phaseMeaning(record, found, foreignEvents, relay.stop);
}

// How far local-test got on an open journal directory that holds no record.
std::string noRecordMeaning(const JournalListing& journal, const RelayListing& relay,
                            const Room& room) {
  if (journal.unreadable > 0) {
    return "a record file does not read (see above): local-test fails at once on the job "
           "generation it belongs to; use a new state directory.";
  }
  if (!journal.lockFile.exists) {
    return std::string(connector::kJournalDirName) +
           " holds no lock file: no local-test took the lock here (the folder was made by hand "
           "or copied, or creating the lock file failed), and a local-test on this state "
           "directory starts afresh; run vantorin-check files CONFIG JOB STATE.";
  }
  if (connectorHolds(journal.lockFile)) {
    // A run that is about to save its first record, or an agent of the
    // checker, whose records go to a scratch directory of its own.
    return "no record, and the lock is held by " + holdersText(journal.lockFile) +
           ": a connector is at work on this state directory now, and local-test fails at once "
           "while it holds the lock.";
  }
  // The first save of a job writes its record, a second copy of it and its
  // acknowledgment's event file: a few blocks.
  if (auto shortage = roomShortage(room, {1, 1, 1})) {
    return "only the lock, and " + *shortage +
           ": most likely local-test's first save failed for want of room; make room there, "
           "or use a state directory on another file system.";
  }
  return std::string(
             "only the lock: local-test stopped after taking it, at the job's lease, "
             "deadline or identity, a relay folder it refuses, ") +
         (relay.stop ? "the STOP entry" : "a STOP entry") +
         ", or a lock held by another process; run vantorin-check files CONFIG JOB STATE.";
}

// What the journal's directory says about the last local-test where it
// cannot be listed or holds no record that reads.
std::string meaningWithoutRecord(const JournalListing& journal, const RelayListing& relay,
                                 const Room& room) {
  switch (journal.dir.presence) {
    case Presence::Missing:
      return "nothing was created: local-test stopped at its arguments or the files (paths, "
             "strict reading, the configuration's rules) or at a state directory it refuses; run "
             "vantorin-check files CONFIG JOB STATE.";
    case Presence::Refused:
      return std::string("local-test stops at ") + connector::kJournalDirName +
             " (see above) and creates nothing; what it holds is not read here.";
    case Presence::Unreadable:
      return std::string(connector::kJournalDirName) +
             " cannot be read (see above), so what local-test would find there is unknown.";
    case Presence::Open:
      break;
  }
  return noRecordMeaning(journal, relay, room);
}

// What the state directory's shape says about the last run: by its latest
// record, or by how far local-test got without one.
std::string meaning(const JournalListing& journal, const RelayListing& relay, const Room& room) {
  if (journal.dir.presence != Presence::Open || journal.records.empty()) {
    return meaningWithoutRecord(journal, relay, room);
  }
  const Listed* latest = &journal.records.front();
  for (const Listed& listed : journal.records) {
    if (connector::isLater(lastChange(listed.record), lastChange(latest->record))) latest = &listed;
  }
  std::string line;
  if (journal.records.size() > 1) {
    line = std::to_string(journal.records.size()) +
           " records: this state directory was used for more than one job or generation, "
           "whose relay events share one folder; the latest: ";
  }
  bool foreignEvents = false;
  for (const auto& [jobID, generation] : relay.jobs) {
    foreignEvents = foreignEvents || jobID != latest->record.Assignment.JobID ||
                    generation != latest->record.Assignment.Generation;
  }
  return line + recordMeaning(*latest, journal, relay, foreignEvents, room);
}

}  // namespace

int runState(const std::string& stateDir) {
  // As local-test opens it: by its lexically cleaned path.
  const Looked state = lookAtStateDirectory(connector::joinPath(stateDir, "."));
  switch (state.presence) {
    case Presence::Missing:
      say(escaped(stateDir) + " does not exist.");
      say("Meaning: nothing was created: local-test stopped at its arguments or the files "
          "(paths, strict reading, the configuration's rules); run vantorin-check files CONFIG "
          "JOB STATE.");
      return kYes;
    case Presence::Refused:
      say(quotedPath(stateDir) + " " + state.why + ".");
      say("Meaning: local-test stops at the state directory and creates nothing.");
      return kYes;
    case Presence::Unreadable:
      say(quotedPath(stateDir) + " " + state.why + ".");
      return kNo;
    case Presence::Open:
      break;
  }
  const Room room = roomOf(state.dir.fd.get());
  const JournalListing journal = listJournal(state.dir);
  const RelayListing relay = listRelay(state.dir, journal);
  const bool unreadable =
      journal.dir.presence == Presence::Unreadable || relay.dir.presence == Presence::Unreadable;
  // A lock file the user cannot open stops every run before anything else counts.
  if (journal.lockFile.blocked && !journal.lockFile.mayBeHeld()) {
    say(std::string("Meaning: the lock file cannot be opened as the connector must (see above): ") +
        "every local-test on this state directory fails at once, before it looks at a record, "
        "until its mode is mended" +
        (journal.records.empty() ? "." : "; then: " + meaning(journal, relay, room)));
    return unreadable ? kNo : kYes;
  }
  say("Meaning: " + meaning(journal, relay, room));
  return unreadable ? kNo : kYes;
}

}  // namespace check
