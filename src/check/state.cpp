// state STATE: what a state directory holds, readably, and what its shape
// says about the last local-test. Nothing is written and no lock is taken.

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/check.hpp"
#include "check/examine.hpp"
#include "check/explain.hpp"
#include "cli/execute.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRecordName(const std::string& name) {
  return name.size() == 64 + 5 && name.ends_with(".json") &&
         name.find_first_not_of("0123456789abcdef") == 64;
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
      timeText(job.LeaseExpiresAt));
  if (connector::RecordFileName(job) != name) {
    say("    not under the name the connector gives this job: it is never loaded");
  }
  const connector::Time* previous = nullptr;
  for (std::size_t i = 0; i < record.Events.size(); ++i) {
    const connector::Event& e = record.Events[i];
    // Appended, not prefixed: GCC 12 at -O3 misreads "+" + string as an overlapping copy.
    std::string when = previous == nullptr ? timeText(e.CreatedAt) : "+";
    if (previous != nullptr) when += between(*previous, e.CreatedAt);
    const bool delivered = static_cast<std::int64_t>(i) < record.DeliveredCount;
    say("    " + pad(std::to_string(e.Sequence), 4) + pad(e.Kind, 14) + pad(when, 33) +
        pad(delivered ? "delivered" : "not delivered", 15) + inQuotes(e.Text));
    previous = &e.CreatedAt;
  }
}

// The last time a record changed, judged by its last event.
connector::Time lastChange(const connector::Record& record) {
  return record.Events.empty() ? connector::Time{} : record.Events.back().CreatedAt;
}

std::string meaning(const connector::Record& record, const std::optional<std::string>& holder,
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

}  // namespace

int runState(const std::string& stateDir) {
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      say("Cannot read " + inQuotes(stateDir, 200) + ": " +
          std::error_code(errno, std::system_category()).message());
      return kNo;
    }
    say(stateDir + " does not exist.");
    say("Meaning: nothing was created: local-test stopped at its arguments or the files (paths, "
        "strict reading, the configuration's rules); run vantorin-check files CONFIG JOB STATE.");
    return kYes;
  }
  if (!S_ISDIR(st.st_mode)) {
    say(inQuotes(stateDir, 200) + " is not a directory.");
    return kNo;
  }

  const std::string journalDir = connector::joinPath(stateDir, cli::kJournalDirName);
  const std::string relayDir = connector::joinPath(stateDir, cli::kRelayDirName);

  std::vector<std::pair<std::string, connector::Record>> records;
  std::optional<std::string> holder;
  if (!isDirectory(journalDir)) {
    say(journalDir + ": does not exist");
  } else {
    say(journalDir + ":");
    std::vector<std::string> leftovers, others;
    bool lockFile = false;
    for (const std::string& name : entriesOf(journalDir)) {
      const std::string path = journalDir + "/" + name;
      if (name == connector::kLockFileName) {
        lockFile = true;
        holder = lockHolder(path);
      } else if (name.starts_with(connector::kPendingPrefix)) {
        leftovers.push_back(name);
      } else if (isRecordName(name)) {
        auto text = connector::readOwnFile(path, protocol::kMaxRecordBytes);
        connector::Record record;
        if (!text) {
          say("  record " + name + ": cannot be read: " + text.error().message());
        } else if (auto why = connector::ReadStrict(*text, record)) {
          say("  record " + name + ": does not read: " + describe(why));
        } else {
          printRecord(name, record);
          records.emplace_back(name, std::move(record));
        }
      } else {
        others.push_back(name);
      }
    }
    if (!lockFile) {
      say("  no lock file");
    } else {
      say(std::string("  ") + connector::kLockFileName + ": " +
          (holder ? "held by " + *holder : "free"));
    }
    for (const std::string& name : leftovers) {
      say("  " + name + ": left over from an interrupted write; harmless");
    }
    for (const std::string& name : others) say("  " + name + ": not the connector's");
  }

  bool stop = false;
  std::vector<std::pair<std::string, std::int64_t>> relayJobs;
  if (!isDirectory(relayDir)) {
    say(relayDir + ": does not exist");
  } else {
    say(relayDir + ":");
    struct stat stopStatus {};
    stop = ::stat((relayDir + "/" + connector::kStopEntry).c_str(), &stopStatus) == 0;
    if (stop) say(std::string("  ") + connector::kStopEntry + ": present; it withdraws permission");
    // Event files by the job generation they belong to.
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
      for (const auto& [name, record] : records) {
        owned = owned || (record.Assignment.JobID == key.first &&
                          record.Assignment.Generation == key.second);
      }
      relayJobs.push_back(key);
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
      say("  " + list + ": job " + inQuotes(key.first) + " generation " +
          std::to_string(key.second) + (owned ? "" : " (no record here is of this job)"));
    }
    for (const std::string& name : entriesOf(relayDir)) {
      if (name.starts_with(connector::kPendingPrefix)) {
        say("  " + name + ": left over from an interrupted write; harmless");
      }
    }
  }

  std::string line;
  if (!isDirectory(journalDir)) {
    line =
        "nothing was created: local-test stopped at its arguments or the files (paths, strict "
        "reading, the configuration's rules) or at a state directory it refuses; run "
        "vantorin-check files CONFIG JOB STATE.";
  } else if (records.empty()) {
    line = std::string(
               "only the lock: local-test stopped after taking it, at the job's lease, "
               "deadline or identity, a relay folder it refuses, ") +
           (stop ? "the STOP entry" : "a STOP entry") +
           ", or a lock held by another process; run vantorin-check files CONFIG JOB STATE.";
  } else {
    const auto* latest = &records.front();
    for (const auto& entry : records) {
      if (connector::isLater(lastChange(entry.second), lastChange(latest->second))) latest = &entry;
    }
    if (records.size() > 1) {
      line = std::to_string(records.size()) +
             " records: this state directory was used for more than one job or generation, "
             "whose relay events share one folder; the latest: ";
    }
    bool foreignEvents = false;
    for (const auto& [jobID, generation] : relayJobs) {
      foreignEvents = foreignEvents || jobID != latest->second.Assignment.JobID ||
                      generation != latest->second.Assignment.Generation;
    }
    line += meaning(latest->second, holder, foreignEvents, stop);
  }
  say("Meaning: " + line);
  return kYes;
}

}  // namespace check
