// files CONFIG JOB [STATE]: what local-test would meet, in its order, up to
// the start of the agent. Everything is read; nothing is written or locked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "engine/engine.hpp"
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

// The directory that holds the first missing part of a state directory still
// to be made, as the walk reached it: where local-test's mkdir works, and
// whose file system the new directories are on.
std::string missingParent(const Looked& looked) {
  const std::string& first = looked.missing;
  return first.substr(0, std::max<std::size_t>(first.rfind('/'), 1));
}

// " (mounted on /mnt/x)" for the file system that holds `path`, or nothing.
std::string mountText(const std::string& path) {
  const std::string point = mountPointOf(path);
  return point.empty() ? "" : " (mounted on " + escaped(point) + ")";
}

// What opening the state directory `dir`, looked at as `looked`, would
// meet: every directory on the way and every symbolic link followed must be
// root's or yours and writable by no other user (a sticky one such as /tmp
// is fine), and the state directory yours and writable by nobody else. True
// when the connector would go on into it (it may not exist yet).
bool checkStateDirectory(Report& report, const Looked& looked, const std::string& dir) {
  const connector::PathFault& fault = looked.fault;
  if (fault.fault != connector::DirectoryFault::None) {
    report.problem(Stage::StateDirectory,
                   describeDirectory(fault, fault.stateDirectory ? DirectoryPlace::StateDirectory
                                                                 : DirectoryPlace::OnTheWay));
    return false;
  }
  if (looked.presence == Presence::Unreadable) {
    report.problem(Stage::StateDirectory, quotedPath(dir) + " " + looked.why);
    return false;
  }
  if (looked.presence == Presence::Missing && looked.missing.empty()) {
    report.problem(Stage::StateDirectory,
                   quotedPath(dir) +
                       " leads through a symbolic link to a directory that does not exist, which "
                       "local-test does not create: " +
                       connector::systemError(ENOENT).message());
    return false;
  }
  if (!looked.missing.empty()) {
    const std::string& first = looked.missing;
    const std::string parent = missingParent(looked);
    // As local-test's mkdir would meet it (access() judges the mount too).
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      const std::error_code why = connector::lastError();
      report.problem(Stage::StateDirectory,
                     quotedPath(dir) + " does not exist, and local-test cannot create " +
                         (first == dir ? std::string("it") : quotedPath(first)) + ": " +
                         (why == std::errc::read_only_file_system
                              ? quotedPath(parent) + " is on a file system mounted read-only" +
                                    mountText(parent)
                              : quotedPath(parent) + " does not let you create anything in it") +
                         " (" + why.message() + "); use a state directory where you may write");
      return false;
    }
    report.ok(escaped(dir) + " does not exist yet: local-test creates it" +
              (first == dir ? "" : ", from " + escaped(first) + " down") + ", mode " +
              octal(connector::kPrivateDirectoryMode));
  }
  return true;
}

// What to say of a directory inside the state directory (the journal's, the
// relay's) that the connector does not take: the rule it breaks, judged when
// it was looked at, or why it cannot be used.
std::string refusedInside(const std::string& dir, const Looked& looked) {
  if (looked.fault.fault != connector::DirectoryFault::None) {
    return describeDirectory(looked.fault, DirectoryPlace::Inside);
  }
  return quotedPath(dir) + " " + looked.why;
}

// The state directory as local-test would open it, for reading what it
// holds; empty when it does not exist yet or is refused.
struct State {
  Looked state;
  Looked journal;
  Looked relay;
  Room room;
};

// What opening the journal would meet: the directory and its lock.
void checkJournalDirectory(Report& report, State& s) {
  const std::string dir = connector::joinPath(s.state.dir.path, connector::kJournalDirName);
  s.journal = lookInside(s.state.dir, connector::kJournalDirName);
  switch (s.journal.presence) {
    case Presence::Missing:
      report.ok(escaped(dir) + " does not exist yet: local-test creates it");
      return;
    case Presence::Refused:
    case Presence::Unreadable:
      report.problem(Stage::StateDirectory, refusedInside(dir, s.journal));
      return;
    case Presence::Open:
      break;
  }
  const LockFile file = lookAtLockFile(s.journal.dir);
  if (file.refused) {
    report.problem(Stage::StateDirectory,
                   quotedPath(dir + "/" + connector::kLockFileName) + " is not a regular file (" +
                       file.kind +
                       (file.refused == connector::ErrInvalid
                            ? "): the connector refuses it; remove it"
                            : "): the lock cannot be taken: " + file.refused.message()));
    return;
  }
  // A lock file that cannot be opened is never free: local-test fails on it.
  if (file.blocked) {
    report.problem(Stage::StateDirectory, "the lock file " + *file.blocked);
    return;
  }
  if (file.mayBeHeld()) {
    const std::string ending = endingText(file);
    report.problem(Stage::StateDirectory,
                   "the state directory's lock is held by " + holdersText(file) +
                       ": local-test would fail at once while it is held; wait for it to end" +
                       (ending.empty() ? "" : ", or end it (" + ending + ")") +
                       ", or use another state directory");
    return;
  }
  report.ok(escaped(dir) + " is yours and its lock is free");
}

// What the journal holds for the job generation.
enum class RecordFound { None, Done, Other, Refused };

std::string jobName(const connector::Assignment& job) {
  return "job " + inQuotes(job.JobID) + " generation " + std::to_string(job.Generation);
}

// A record in FINISHED: local-test reports the job's success again from it.
void reportDone(Report& report, const connector::Record& record) {
  const auto events = static_cast<std::int64_t>(record.Events.size());
  const std::int64_t left = events - record.DeliveredCount;
  report.note(
      jobName(record.Assignment) + " is done: its record stands in FINISHED with " +
      std::to_string(events) + " events, " +
      (left == 0 ? std::string("all delivered; local-test")
                 : std::to_string(left) + " not delivered yet; local-test delivers them and") +
      " reports success again from the record, without running the agent. This job "
      "generation will not run again: to run the agent again, give the job a new generation "
      "and use a new state directory");
}

// The job generation's record, if the journal holds one, judged as Load and
// the cycle that finds it judge it.
RecordFound checkRecord(Report& report, const State& s, const connector::Assignment& job) {
  const std::string name = connector::RecordFileName(job);
  const std::string path = connector::joinPath(s.journal.dir.path, name);
  const connector::StoredRecord stored =
      connector::ReadRecordFile(s.journal.dir.fd.get(), name, &job);
  struct stat st {};
  // A record that the user may no longer read is named with what mends it.
  if (stored.refused.rule == connector::Rule::CannotRead &&
      ::fstatat(s.journal.dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto problem = fileModeProblem(path, st, FileUse::Read)) {
      report.problem(Stage::Record, "the job's record file " + *problem);
      return RecordFound::Refused;
    }
  }
  if (stored.refused) {
    report.problem(Stage::Record,
                   "the record file of " + jobName(job) + ", " + quotedPath(path) +
                       ", is refused by local-test: " + describeReading(stored.refused, "") +
                       "; local-test fails at once and changes nothing");
    return RecordFound::Refused;
  }
  if (!stored.record) {
    report.ok("no record of " + jobName(job) + " yet: it is new to this state directory");
    return RecordFound::None;
  }
  const connector::Record& record = *stored.record;
  const int relayFd = s.relay.presence == Presence::Open ? s.relay.dir.fd.get() : -1;
  const FoundRecord found = judgeFound(record, job, relayFd, s.room);
  if (found.trouble) {
    report.problem(found.noRoom ? Stage::Space : Stage::Record,
                   "the record of " + jobName(job) + " (phase " + phaseName(record.Phase) +
                       "): " + *found.trouble + (found.noRoom ? "" : "; local-test fails"));
    return RecordFound::Other;
  }
  if (found.phase == protocol::kFinished) {
    reportDone(report, record);
    return RecordFound::Done;
  }
  std::string consequence;
  if (record.Phase == protocol::kRunning) {
    consequence = "local-test records it INTERRUPTED without running the agent, and fails";
  } else if (found.phase == protocol::kFailed || found.phase == protocol::kInterrupted) {
    consequence =
        "local-test only delivers what is left and fails again, whatever its last event's "
        "text suggests";
  } else {
    consequence =
        "its phase is not one the connector writes: local-test delivers what is left, "
        "leaves the phase as it is, and fails, since it succeeds only for FINISHED";
  }
  report.problem(Stage::Record,
                 "a record of " + jobName(job) + " exists, in phase " + phaseName(record.Phase) +
                     " with " + std::to_string(record.Events.size()) +
                     " events: this job generation never runs again; " + consequence +
                     ". To run the agent again, give the job a new generation and "
                     "use a new state directory");
  return RecordFound::Other;
}

// The relay's folder and a STOP entry in it, which the relay's check meets
// before the journal is asked for a record. True when the folder is missing
// or one the connector takes.
bool checkRelayFolder(Report& report, State& s) {
  const std::string relayDir = connector::joinPath(s.state.dir.path, connector::kRelayDirName);
  s.relay = lookInside(s.state.dir, connector::kRelayDirName);
  switch (s.relay.presence) {
    case Presence::Missing:
      return true;
    case Presence::Refused:
    case Presence::Unreadable:
      report.problem(Stage::Claim, refusedInside(relayDir, s.relay));
      return false;
    case Presence::Open:
      break;
  }
  if (holdsStop(s.relay.dir.fd.get())) {
    report.problem(Stage::Claim, quotedPath(relayDir + "/" + connector::kStopEntry) +
                                     " exists: it withdraws permission, so local-test stops "
                                     "before the agent (and a STOP made during a run fails the "
                                     "run); remove it");
  }
  return true;
}

// What the relay's folder holds that the job's first delivery would meet.
void checkRelay(Report& report, const State& s, const connector::Assignment& job) {
  const std::string relayDir = connector::joinPath(s.state.dir.path, connector::kRelayDirName);
  if (s.relay.presence != Presence::Open) {
    report.ok(escaped(relayDir) + " does not exist yet");
    return;
  }
  // Without a record, every event file stands where this job's events will go.
  const RelayEvents events = relayEvents(s.relay.dir.fd.get());
  for (const auto& [key, names] : events.byJob) {
    const bool same = key.first == job.JobID && key.second == job.Generation;
    report.problem(
        Stage::Relay,
        std::string(connector::kRelayDirName) + " already holds " + escapedList(names) + " of " +
            (same ? std::string("this job, from a run whose record is gone")
                  : "job " + inQuotes(key.first) + " generation " + std::to_string(key.second)) +
            ": this job's events would collide with them (the acknowledgment with " +
            connector::EventFileName(1) + ": " + std::string(protocol::kInterrupted) + ", " +
            inQuotes(protocol::kAcknowledgmentFailedText) +
            "); use a new state directory for each job and each generation");
  }
  if (!events.unread.empty()) {
    std::vector<std::string> unread;
    for (const UnreadEvent& file : events.unread) unread.push_back(file.name);
    report.problem(Stage::Relay, std::string(connector::kRelayDirName) +
                                     " holds event files that do not read (" + escapedList(unread) +
                                     "): a delivery under their numbers fails");
  }
  if (events.byJob.empty() && events.unread.empty()) {
    report.ok(escaped(relayDir) + " holds no event files");
  }
}

// What a new job writes before its agent starts: the directories and the
// lock file where they are missing, the record with its acknowledgment (a
// second copy while a save replaces it) and the acknowledgment's event file.
void checkRoomForNewJob(Report& report, const State& s, const connector::Assignment& job) {
  const connector::Record record = connector::NewRecord(job, connector::Now());
  const auto recordBytes = static_cast<std::int64_t>(connector::ToJSON(record).value_or("").size());
  const auto eventBytes =
      static_cast<std::int64_t>(connector::ToJSON(record.Events[0]).value_or("").size());
  std::vector<std::int64_t> files = {recordBytes, recordBytes, eventBytes};
  if (s.state.presence == Presence::Missing) files.push_back(kNewDirectory);
  if (s.journal.presence == Presence::Missing) files.insert(files.end(), {kNewDirectory, 0});
  if (s.relay.presence == Presence::Missing) files.push_back(kNewDirectory);
  if (auto shortage = roomShortage(s.room, files)) {
    report.problem(Stage::Space, "the first save of " + jobName(job) + ": " + *shortage);
  }
}

// What opening the state directory `statePath` and its journal, and taking
// the lock, would meet, in local-test's order. True when the state
// directory's path is taken (it may not exist yet).
bool checkState(Report& report, State& s, const std::string& statePath) {
  s.state = lookAtStateDirectory(statePath);
  if (!checkStateDirectory(report, s.state, statePath)) return false;
  if (s.state.presence == Presence::Open) {
    s.room = roomOf(s.state.dir.fd.get());
    if (s.room.readOnly) {
      // Even a finished job's record is reported again only under the lock,
      // whose file is opened for writing.
      report.problem(Stage::StateDirectory,
                     "the state directory " + quotedPath(statePath) +
                         " is on a file system mounted read-only" + mountText(statePath) +
                         ": local-test fails at once, as it opens the lock file for writing "
                         "(Read-only file system); use a state directory where you may write");
    }
    checkJournalDirectory(report, s);
  } else {
    // Still to be made: its room is that of the directory that holds its
    // first missing part.
    const connector::Fd above(
        ::open(missingParent(s.state).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (above) s.room = roomOf(above.get());
  }
  return true;
}

std::string verdict(Stage stage, bool stateChecked, RecordFound found) {
  const bool done = found == RecordFound::Done;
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
      if (found != RecordFound::None) {
        return std::string(
                   "local-test would fail: it refuses the job (see above) before it "
                   "looks at the job generation's record, and leaves it as it is") +
               (done ? "; the job did finish, and with a job file that passes, local-test "
                       "reports that again without running the agent."
                     : ".");
      }
      return "local-test would not start the agent: it refuses the job after taking the lock and "
             "leaves only the empty lock file.";
    case Stage::Record:
      if (found == RecordFound::Refused) {
        return "local-test would fail at once: it refuses this job generation's record (see "
               "above) and changes nothing; use a new state directory and a new generation.";
      }
      return "local-test would not start the agent, and would fail: this job generation has a "
             "record already (see above).";
    case Stage::Space:
      return "local-test would fail: the file system that holds the state directory has no room "
             "for its next save (\"No space left on device\"); make room there, or use a state "
             "directory on another file system.";
    case Stage::Relay:
      return "local-test would not get to start the agent, or its events would not be "
             "delivered: the relay folder is in the way.";
    case Stage::Launch:
      return "local-test would try to start the agent, and the job would end FAILED.";
  }
  return "";
}

}  // namespace

std::optional<std::string> stateDirectoryProblem(const std::string& stateDir) {
  Report report = Report::silent();
  State s;
  checkState(report, s, connector::joinPath(stateDir, "."));
  if (report.firstProblem() == Stage::None) return std::nullopt;
  return report.firstProblemText();
}

std::optional<std::string> relayProblem(const std::string& stateDir,
                                        const connector::Assignment& job) {
  Report report = Report::silent();
  State s;
  s.state = lookAtStateDirectory(connector::joinPath(stateDir, "."));
  if (s.state.presence != Presence::Open) return std::nullopt;
  if (checkRelayFolder(report, s)) checkRelay(report, s, job);
  if (report.firstProblem() == Stage::None) return std::nullopt;
  return report.firstProblemText();
}

int runFiles(const std::string& configPath, const std::string& jobPath,
             const std::string& stateDir) {
  Report report;
  const bool withState = !stateDir.empty();
  Inputs in = readInputs(report, configPath, jobPath);
  if (withState) checkAbsolute(report, "STATE", stateDir);
  // As local-test opens it: by its lexically cleaned path.
  const std::string statePath = connector::joinPath(stateDir, ".");
  State s;
  const bool stateTaken = withState && checkState(report, s, statePath);
  if (in.configValid && in.job) checkJob(report, *in.config, *in.job, connector::Now());
  const bool readable =
      s.state.presence == Presence::Missing ||
      (s.state.presence == Presence::Open &&
       (s.journal.presence == Presence::Open || s.journal.presence == Presence::Missing));
  RecordFound found = RecordFound::None;
  if (stateTaken && readable && in.job) {
    const bool relayTaken = s.state.presence != Presence::Open || checkRelayFolder(report, s);
    if (s.journal.presence == Presence::Open) {
      found = checkRecord(report, s, *in.job);
    } else {
      report.ok("no record of " + jobName(*in.job) + " yet: it is new to this state directory");
    }
    if (found == RecordFound::None) {
      if (relayTaken) checkRelay(report, s, *in.job);
      checkRoomForNewJob(report, s, *in.job);
    }
  }
  // A finished job is reported from its record: its agent is not started.
  const bool done = found == RecordFound::Done;
  if (in.configValid && !done) checkLaunch(report, *in.config, in.job ? &*in.job : nullptr);
  say("Verdict: " + verdict(report.firstProblem(), withState, found));
  return report.firstProblem() == Stage::None ? kYes : kNo;
}

}  // namespace check
