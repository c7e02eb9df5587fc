// state STATE: what a state directory holds, readably, and what its shape
// says about the last local-test. Nothing is written and no lock is taken.

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The acknowledgment text of the engine, which a record of a job that was
// acknowledged but never delivered ends with.
bool acknowledgmentFailed(const connector::Record& record) {
  return !record.Events.empty() && record.Events.back().Kind == protocol::kFailed &&
         record.Events.back().Text == protocol::kAcknowledgmentFailedText;
}

void printRecord(const std::string& name, const connector::Record& record) {
  const connector::Assignment& job = record.Assignment;
  say("  record " + name);
  say("    job " + inQuotes(job.JobID) + " generation " + std::to_string(job.Generation) +
      ", phase " + record.Phase + ", " + std::to_string(record.Events.size()) + " events, " +
      std::to_string(record.DeliveredCount) + " delivered; lease until " +
      connector::timeText(job.LeaseExpiresAt));
  if (connector::RecordFileName(job) != name) {
    say("    not under the name the connector gives this job: it is never loaded");
  }
  const connector::Time* previous = nullptr;
  for (std::size_t i = 0; i < record.Events.size(); ++i) {
    const connector::Event& e = record.Events[i];
    const bool delivered = static_cast<std::int64_t>(i) < record.DeliveredCount;
    say("    " + eventRow(e, eventTime(e, previous), delivered ? "delivered" : "not delivered",
                          inQuotes(e.Text)));
    previous = &e.CreatedAt;
  }
}

// The last time a record changed, judged by its last event.
connector::Time lastChange(const connector::Record& record) {
  return record.Events.empty() ? connector::Time{} : record.Events.back().CreatedAt;
}

// What the journal's directory holds.
struct JournalListing {
  bool exists = false;
  bool lockFile = false;
  std::optional<std::string> holder;       // of the lock
  std::optional<std::string> lockBlocked;  // why the user cannot open the lock file as it must
  std::vector<std::pair<std::string, connector::Record>> records;  // those that read
  std::size_t unreadable = 0;                                      // record files that do not read
};

// Lists the journal's directory as it reads it: records, the lock, leftovers
// and what is not the connector's.
JournalListing listJournal(const std::string& journalDir) {
  JournalListing journal;
  journal.exists = isDirectory(journalDir);
  if (!journal.exists) {
    say(journalDir + ": does not exist");
    return journal;
  }
  say(journalDir + ":");
  std::vector<std::string> leftovers, others;
  for (const std::string& name : entriesOf(journalDir)) {
    if (name == connector::kLockFileName) {
      const std::string lock = journalDir + "/" + name;
      journal.lockFile = true;
      journal.holder = lockHolder(lock);
      struct stat st {};
      if (::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        journal.lockBlocked = fileModeProblem(lock, st, FileUse::ReadWrite);
      }
    } else if (name.starts_with(connector::kPendingPrefix)) {
      leftovers.push_back(name);
    } else if (connector::IsRecordFileName(name)) {
      RecordFile file = readRecordFile(journalDir, name);
      if (!file.record) {
        say("  record " + name + ": " + file.trouble);
        const std::string path = journalDir + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
          if (auto problem = fileModeProblem(path, st, FileUse::Read)) say("    " + *problem);
        }
        ++journal.unreadable;
        continue;
      }
      printRecord(name, *file.record);
      journal.records.emplace_back(name, std::move(*file.record));
    } else {
      others.push_back(name);
    }
  }
  if (!journal.lockFile) {
    say("  no lock file");
  } else {
    // A lock file the connector cannot open is never free: local-test fails on it.
    say(std::string("  ") + connector::kLockFileName + ": " +
        (journal.holder        ? "held by " + *journal.holder
         : journal.lockBlocked ? "cannot be taken: " + *journal.lockBlocked
                               : "free"));
  }
  for (const std::string& name : leftovers) {
    say("  " + name + ": left over from an interrupted write; harmless");
  }
  for (const std::string& name : others) say("  " + name + ": not the connector's");
  return journal;
}

// What the relay's folder holds.
struct RelayListing {
  bool stop = false;
  std::vector<std::pair<std::string, std::int64_t>> jobs;  // job generations with event files
};

// Lists the relay's folder: STOP, the event files by the job generation they
// belong to, and leftovers.
RelayListing listRelay(const std::string& relayDir, const JournalListing& journal) {
  RelayListing relay;
  if (!isDirectory(relayDir)) {
    say(relayDir + ": does not exist");
    return relay;
  }
  say(relayDir + ":");
  struct stat stopStatus {};
  relay.stop = ::stat((relayDir + "/" + connector::kStopEntry).c_str(), &stopStatus) == 0;
  if (relay.stop)
    say(std::string("  ") + connector::kStopEntry + ": present; it withdraws permission");
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::string>> byJob;
  for (const EventFile& file : eventFiles(relayDir)) {
    if (!file.event) {
      say("  " + file.name + ": does not read: " + file.trouble);
      continue;
    }
    byJob[{file.event->JobID, file.event->Generation}].push_back(file.name);
  }
  for (const auto& [key, names] : byJob) {
    bool owned = false;
    for (const auto& [name, record] : journal.records) {
      owned = owned ||
              (record.Assignment.JobID == key.first && record.Assignment.Generation == key.second);
    }
    relay.jobs.push_back(key);
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    say("  " + list + ": job " + inQuotes(key.first) + " generation " + std::to_string(key.second) +
        (owned ? "" : " (no record here is of this job)"));
  }
  for (const std::string& name : entriesOf(relayDir)) {
    if (name.starts_with(connector::kPendingPrefix)) {
      say("  " + name + ": left over from an interrupted write; harmless");
    }
  }
  return relay;
}

// What one record says about the last run.
std::string recordMeaning(const connector::Record& record, const std::optional<std::string>& holder,
                          bool foreignEvents, bool stop) {
  const std::string& phase = record.Phase;
  if (phase == protocol::kFinished) {
    return "the job finished; local-test reports success again without running the agent. A new "
           "run needs a new generation and a new state directory.";
  }
  if (phase == protocol::kFailed) {
    return std::string(
               "the agent did not finish (its start, an output line, its exit status, "
               "the time-out, the lease") +
           (stop ? ", or the STOP entry" : " or a STOP entry") +
           "): run vantorin-check agent CONFIG JOB to see why. This job generation never runs "
           "again, whatever the FAILED text suggests: give the job a new generation and use a "
           "new state directory.";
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
    if (holder) return "the job is running now: its connector or agent holds the lock.";
    return "the connector was cut off while the agent ran; the next local-test records it "
           "INTERRUPTED without running the agent.";
  }
  return "the record's phase " + inQuotes(phase) + " is not one the connector writes.";
}

// What the state directory's shape says about the last run: by its latest record, or by
// how far local-test got without one.
std::string meaning(const JournalListing& journal, const RelayListing& relay) {
  if (!journal.exists) {
    return "nothing was created: local-test stopped at its arguments or the files (paths, strict "
           "reading, the configuration's rules) or at a state directory it refuses; run "
           "vantorin-check files CONFIG JOB STATE.";
  }
  if (journal.records.empty() && journal.unreadable > 0) {
    return "a record file does not read (see above): local-test fails at once on the job "
           "generation it belongs to; use a new state directory.";
  }
  if (journal.records.empty() && !journal.lockFile) {
    return std::string(connector::kJournalDirName) +
           " holds no lock file: no local-test took the lock here (the folder was made by hand "
           "or copied, or creating the lock file failed), and a local-test on this state "
           "directory starts afresh; run vantorin-check files CONFIG JOB STATE.";
  }
  if (journal.records.empty()) {
    return std::string(
               "only the lock: local-test stopped after taking it, at the job's lease, "
               "deadline or identity, a relay folder it refuses, ") +
           (relay.stop ? "the STOP entry" : "a STOP entry") +
           ", or a lock held by another process; run vantorin-check files CONFIG JOB STATE.";
  }
  const auto* latest = &journal.records.front();
  for (const auto& entry : journal.records) {
    if (connector::isLater(lastChange(entry.second), lastChange(latest->second))) latest = &entry;
  }
  std::string line;
  if (journal.records.size() > 1) {
    line = std::to_string(journal.records.size()) +
           " records: this state directory was used for more than one job or generation, "
           "whose relay events share one folder; the latest: ";
  }
  bool foreignEvents = false;
  for (const auto& [jobID, generation] : relay.jobs) {
    foreignEvents = foreignEvents || jobID != latest->second.Assignment.JobID ||
                    generation != latest->second.Assignment.Generation;
  }
  return line + recordMeaning(latest->second, journal.holder, foreignEvents, relay.stop);
}

}  // namespace

int runState(const std::string& stateDir) {
  switch (lookAtStateDirectory(stateDir)) {
    case Presence::Unusable:
      return kNo;
    case Presence::Missing:
      say(stateDir + " does not exist.");
      say("Meaning: nothing was created: local-test stopped at its arguments or the files "
          "(paths, strict reading, the configuration's rules); run vantorin-check files CONFIG "
          "JOB STATE.");
      return kYes;
    case Presence::Directory:
      break;
  }
  const JournalListing journal =
      listJournal(connector::joinPath(stateDir, connector::kJournalDirName));
  const RelayListing relay =
      listRelay(connector::joinPath(stateDir, connector::kRelayDirName), journal);
  // A lock file the user cannot open stops every run before anything else counts.
  if (journal.lockBlocked && !journal.holder) {
    say(std::string("Meaning: the lock file cannot be opened as the connector must (see above): ") +
        "every local-test on this state directory fails at once, before it looks at a record, "
        "until its mode is mended" +
        (journal.records.empty() ? "." : "; then: " + meaning(journal, relay)));
    return kYes;
  }
  say("Meaning: " + meaning(journal, relay));
  return kYes;
}

}  // namespace check
