// files CONFIG JOB [STATE]: what local-test would meet, in its order, up to
// the start of the agent. Everything is read; nothing is written or locked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "engine/fixture_relay.hpp"
#include "journal/journal.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/directory.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// What opening the state directory would meet: every directory on the way
// and every symbolic link followed must be root's or yours and writable by no
// other user (a sticky one such as /tmp is fine), and the state directory
// yours and writable by nobody else. True when the connector would go on into
// it (it may not exist yet).
bool checkStateDirectory(Report& report, const std::string& dir) {
  auto walked = connector::walkStatePath(dir);
  if (!walked) {
    const std::error_code why = walked.error();
    report.problem(Stage::StateDirectory,
                   quotedPath(dir) +
                       (why == std::errc::no_such_file_or_directory
                            ? " leads through a symbolic link to a directory that does not "
                              "exist, which local-test does not create: "
                            : ": ") +
                       why.message());
    return false;
  }
  const connector::PathFault& fault = walked->fault;
  if (fault.fault != connector::DirectoryFault::None) {
    report.problem(Stage::StateDirectory,
                   describeDirectory(fault, fault.stateDirectory ? DirectoryPlace::StateDirectory
                                                                 : DirectoryPlace::OnTheWay));
    return false;
  }
  if (!walked->missing.empty()) {
    report.ok(dir + " does not exist yet: local-test creates it" +
              (walked->missing == dir ? "" : ", from " + walked->missing + " down") + ", mode " +
              octal(connector::kPrivateDirectoryMode));
  }
  return true;
}

// The words for a directory inside the state directory (the journal's, the
// relay's) that the connector refuses, or nothing when it takes it.
std::optional<std::string> privateDirectoryProblem(const std::string& dir) {
  const connector::Fd part(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!part || ::fstat(part.get(), &st) != 0) return std::nullopt;
  const connector::DirectoryFault fault = connector::privateDirectoryFault(st, part.get());
  if (fault == connector::DirectoryFault::None) return std::nullopt;
  return describeDirectory(connector::PathFault{fault, dir, st, false}, DirectoryPlace::Inside);
}

// What opening the journal would meet: the directory and its lock.
void checkJournalDirectory(Report& report, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    if (why != std::errc::no_such_file_or_directory) {
      report.problem(Stage::StateDirectory, quotedPath(dir) + ": " + why.message());
      return;
    }
    report.ok(dir + " does not exist yet: local-test creates it");
    return;
  }
  if (auto problem = privateDirectoryProblem(dir)) {
    report.problem(Stage::StateDirectory, *problem);
    return;
  }
  const std::string lock = dir + "/" + connector::kLockFileName;
  if (::lstat(lock.c_str(), &st) == 0) {
    if (const std::error_code refused = connector::lockFileRefusal(st)) {
      report.problem(Stage::StateDirectory,
                     quotedPath(lock) + " is not a regular file (" +
                         (S_ISLNK(st.st_mode)   ? "a symbolic link"
                          : S_ISDIR(st.st_mode) ? "a directory"
                                                : "a FIFO, socket or device") +
                         (refused == connector::ErrInvalid
                              ? "): the connector refuses it; remove it"
                              : "): the lock cannot be taken: " + refused.message()));
      return;
    }
    // A lock file that cannot be opened is never free: local-test fails on it.
    if (auto problem = fileModeProblem(lock, st, FileUse::ReadWrite)) {
      report.problem(Stage::StateDirectory, "the lock file " + *problem);
      return;
    }
  }
  if (auto holder = lockHolder(lock)) {
    report.problem(Stage::StateDirectory,
                   "the state directory's lock is held by " + *holder +
                       ": local-test would fail at once; wait for it to end, or use another "
                       "state directory");
    return;
  }
  report.ok(dir + " is yours and its lock is free");
}

// What the journal holds for the job generation.
enum class RecordFound { None, Done, Other };

// A record in FINISHED: local-test reports the job's success again from it.
void reportDone(Report& report, const connector::Record& record) {
  const connector::Assignment& job = record.Assignment;
  const auto events = static_cast<std::int64_t>(record.Events.size());
  const std::int64_t left = events - record.DeliveredCount;
  report.note(
      "job " + inQuotes(job.JobID) + " generation " + std::to_string(job.Generation) +
      " is done: its record stands in FINISHED with " + std::to_string(events) + " events, " +
      (left == 0 ? std::string("all delivered; local-test")
                 : std::to_string(left) + " not delivered yet; local-test delivers them and") +
      " reports success again from the record, without running the agent. This job "
      "generation will not run again: to run the agent again, give the job a new "
      "generation and use a new state directory");
}

// The job generation's record, if the journal holds one.
RecordFound checkRecord(Report& report, const std::string& journalDir,
                        const connector::Assignment& job) {
  const std::string path = journalDir + "/" + connector::RecordFileName(job);
  auto text = connector::readOwnFile(path, protocol::kMaxRecordBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory ||
        text.error() == std::errc::not_a_directory) {
      report.ok("no record of job " + inQuotes(job.JobID) + " generation " +
                std::to_string(job.Generation) + " yet: it is new to this state directory");
      return RecordFound::None;
    }
    struct stat st {};
    const auto modeProblem =
        text.error() == std::errc::permission_denied && ::stat(path.c_str(), &st) == 0
            ? fileModeProblem(path, st, FileUse::Read)
            : std::nullopt;
    report.problem(
        Stage::Record,
        "the job's record file " +
            (modeProblem ? *modeProblem
                         : quotedPath(path) + " cannot be read: " + text.error().message()));
    return RecordFound::Other;
  }
  connector::Record record;
  if (auto why = connector::ReadStrict(*text, record)) {
    report.problem(Stage::Record, "the job's record file " + quotedPath(path) +
                                      " does not read: " + describe(why));
    return RecordFound::Other;
  }
  if (!connector::sameApartFromLease(record.Assignment, job)) {
    report.problem(Stage::Record,
                   "the record of job " + inQuotes(job.JobID) + " generation " +
                       std::to_string(job.Generation) +
                       " holds a job that differs from this file in more than its lease: "
                       "local-test fails; a changed job needs a new generation");
    return RecordFound::Other;
  }
  if (record.Phase == protocol::kFinished) {
    reportDone(report, record);
    return RecordFound::Done;
  }
  const std::string consequence =
      record.Phase == protocol::kRunning
          ? "local-test records it INTERRUPTED without running the agent"
          : "local-test only delivers what is left and fails again, whatever its last event's "
            "text suggests";
  report.problem(Stage::Record,
                 "a record of job " + inQuotes(job.JobID) + " generation " +
                     std::to_string(job.Generation) + " exists, in phase " + record.Phase +
                     " with " + std::to_string(record.Events.size()) +
                     " events: this job generation never runs again; " + consequence +
                     ". To run the agent again, give the job a new generation and use a new "
                     "state directory");
  return RecordFound::Other;
}

// The relay's folder and a STOP entry in it, which the relay's check meets
// before the journal is asked for a record. True when the folder is missing
// or one the connector takes.
bool checkRelayFolder(Report& report, const std::string& relayDir) {
  struct stat st {};
  if (::lstat(relayDir.c_str(), &st) != 0) return true;
  if (auto problem = privateDirectoryProblem(relayDir)) {
    report.problem(Stage::Claim, *problem);
    return false;
  }
  const std::string stop = relayDir + "/" + connector::kStopEntry;
  if (::stat(stop.c_str(), &st) == 0) {
    report.problem(Stage::Claim, quotedPath(stop) +
                                     " exists: it withdraws permission, so local-test stops "
                                     "before the agent (and a STOP made during a run fails the "
                                     "run); remove it");
  }
  return true;
}

// What the relay's folder holds that the job's first delivery would meet.
void checkRelay(Report& report, const std::string& relayDir, const connector::Assignment& job,
                bool hasRecord) {
  struct stat st {};
  if (::lstat(relayDir.c_str(), &st) != 0) {
    report.ok(relayDir + " does not exist yet");
    return;
  }
  if (hasRecord) return;
  // Without a record, every event file stands where this job's events will go.
  std::map<std::pair<std::string, std::int64_t>, std::string> jobs;
  std::string unreadable;
  for (const EventFile& file : eventFiles(relayDir)) {
    if (!file.event) {
      unreadable += (unreadable.empty() ? "" : ", ") + file.name;
      continue;
    }
    std::string& names = jobs[{file.event->JobID, file.event->Generation}];
    names += (names.empty() ? "" : ", ") + file.name;
  }
  for (const auto& [key, names] : jobs) {
    const bool same = key.first == job.JobID && key.second == job.Generation;
    report.problem(
        Stage::Relay,
        std::string(connector::kRelayDirName) + " already holds " + names + " of " +
            (same ? std::string("this job, from a run whose record is gone")
                  : "job " + inQuotes(key.first) + " generation " + std::to_string(key.second)) +
            ": this job's events would collide with them (the acknowledgment with " +
            connector::EventFileName(1) + ": " + std::string(protocol::kInterrupted) + ", " +
            inQuotes(protocol::kAcknowledgmentFailedText) +
            "); use a new state directory for each job and each generation");
  }
  if (!unreadable.empty()) {
    report.problem(Stage::Relay, std::string(connector::kRelayDirName) +
                                     " holds event files that do not read (" + unreadable +
                                     "): a delivery under their numbers fails");
  }
  if (jobs.empty() && unreadable.empty()) report.ok(relayDir + " holds no event files");
}

std::string verdict(Stage stage, bool stateChecked, bool done) {
  switch (stage) {
    case Stage::None:
      if (done) {
        return "local-test would succeed without starting the agent: this job generation is "
               "done and will not run again.";
      }
      return stateChecked ? "local-test would start the agent."
                          : "local-test would start the agent (the state directory was not "
                            "checked: give STATE too).";
    case Stage::Files:
      return "local-test would not start the agent: it stops at its arguments or the files and "
             "creates nothing.";
    case Stage::StateDirectory:
      return "local-test would not start the agent: it stops at the state directory.";
    case Stage::Claim:
      return "local-test would not start the agent: it refuses the job after taking the lock and "
             "leaves only the empty lock file.";
    case Stage::Record:
      return "local-test would not start the agent: this job generation has a record already.";
    case Stage::Relay:
      return "local-test would not get to start the agent, or its events would not be "
             "delivered: the relay folder is in the way.";
    case Stage::Launch:
      return "local-test would try to start the agent, and the job would end FAILED.";
  }
  return "";
}

}  // namespace

int runFiles(const std::string& configPath, const std::string& jobPath,
             const std::string& stateDir) {
  Report report;
  const bool withState = !stateDir.empty();
  Inputs in = readInputs(report, configPath, jobPath);
  if (withState && !connector::isAbsolutePath(stateDir)) {
    report.problem(Stage::Files, "local-test needs absolute paths: STATE " + quotedPath(stateDir) +
                                     " is relative");
  }
  const std::string journalDir = connector::joinPath(stateDir, connector::kJournalDirName);
  const bool stateTaken =
      withState && checkStateDirectory(report, connector::joinPath(stateDir, "."));
  if (stateTaken) checkJournalDirectory(report, journalDir);
  if (in.configValid && in.job) checkJob(report, *in.config, *in.job, connector::Now());
  RecordFound found = RecordFound::None;
  if (stateTaken && in.job) {
    const std::string relayDir = connector::joinPath(stateDir, connector::kRelayDirName);
    const bool relayTaken = checkRelayFolder(report, relayDir);
    found = checkRecord(report, journalDir, *in.job);
    if (relayTaken) checkRelay(report, relayDir, *in.job, found != RecordFound::None);
  }
  // A finished job is reported from its record: its agent is not started.
  const bool done = found == RecordFound::Done;
  if (in.configValid && !done) checkLaunch(report, *in.config, in.job ? &*in.job : nullptr);
  say("Verdict: " + verdict(report.firstProblem(), withState, done));
  return report.firstProblem() == Stage::None ? kYes : kNo;
}

}  // namespace check
