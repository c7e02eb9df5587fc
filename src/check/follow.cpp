// state --follow STATE: each event of the state directory's records as it is
// saved and delivered, looked for again and again until every record's phase
// is final, or the record is refused or left RUNNING by a connector that is
// gone. Like state, it reads the directory as the connector opens it, judges
// each record as the connector's Load does, and takes no lock, so it watches
// a local-test without holding it up.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "engine/engine.hpp"
#include "journal/journal.hpp"
#include "records/protocol.hpp"
#include "system/path.hpp"
#include "system/stop.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// How often the state directory is looked at: often enough that events show
// as they come, seldom enough to cost nothing beside a run.
constexpr std::chrono::milliseconds kLookInterval{100};

// What has been shown of one record file.
struct FollowedRecord {
  bool named = false;                   // its job generation has been said
  std::vector<connector::Event> saved;  // the events shown as saved, in order
  std::int64_t delivered = 0;           // how many of them shown as delivered
  std::string phase;
  std::string trouble;  // why it last did not read
  int unheld = 0;       // looks in a row that found it RUNNING, unchanged, and the lock free
  bool over = false;    // its final line has been said
  bool failed = false;  // it ended refused, or cut off
};

class Follower {
 public:
  explicit Follower(const std::string& stateDir) : state(connector::joinPath(stateDir, ".")) {}

  // Looks once and shows what is new. kYes once every record is over with
  // its phase final, kNo once every record is over and one is refused or was
  // cut off, or when the state directory cannot be read as the connector
  // reads it; nothing while there is more to come.
  std::optional<int> look() {
    const Looked dir = lookAtStateDirectory(state);
    if (dir.presence != Presence::Open) {
      return notOpen(dir, state, waitingForState, "waiting for " + escaped(state) + " to appear");
    }
    const Looked journal = lookInside(dir.dir, connector::kJournalDirName);
    if (journal.presence != Presence::Open) {
      return notOpen(journal, journalPath(), waitingForRecord, waitingForRecordLine());
    }
    bool any = false, allOver = true, failed = false;
    for (const std::string& name : entriesOf(journal.dir.fd.get())) {
      if (!connector::IsRecordFileName(name)) continue;
      any = true;
      FollowedRecord& shown = records[name];
      allOver = follow(journal.dir, name, shown) && allOver;
      failed = failed || shown.failed;
    }
    if (!any) {
      once(waitingForRecord, waitingForRecordLine());
      return std::nullopt;
    }
    if (allOver) return failed ? kNo : kYes;
    return std::nullopt;
  }

 private:
  void once(bool& said, const std::string& line) {
    if (!said) say(line);
    said = true;
  }

  // What a directory at `path` that is not open means: one that is missing
  // is waited for, said once in `waiting`; one that is refused or cannot be
  // read ends the following.
  std::optional<int> notOpen(const Looked& dir, const std::string& path, bool& said,
                             const std::string& waiting) {
    if (dir.presence == Presence::Missing) {
      once(said, waiting);
      return std::nullopt;
    }
    say(quotedPath(path) + " " + dir.why + ".");
    return kNo;
  }

  std::string journalPath() const { return connector::joinPath(state, connector::kJournalDirName); }

  std::string waitingForRecordLine() const {
    return "waiting for a record in " + escaped(journalPath());
  }

  static bool lockFree(const connector::OpenedDirectory& journal) {
    return !lookAtLockFile(journal).mayBeHeld();
  }

  // Shows what is new in record file `name`; true once it is over: its phase
  // final and every event delivered or nobody left to deliver them; refused
  // by the connector's checks; or RUNNING with nobody holding the lock.
  bool follow(const connector::OpenedDirectory& journal, const std::string& name,
              FollowedRecord& shown) {
    if (shown.over) return true;
    // Taken before the record is read: a record saved RUNNING while the lock
    // was free can only be one whose connector is gone.
    const bool freeBefore = lockFree(journal);
    const connector::StoredRecord stored =
        connector::ReadRecordFile(journal.fd.get(), name, nullptr);
    if (!stored.record) {
      const std::string trouble = describe(stored.refused);
      if (trouble != shown.trouble) say("record " + escaped(name) + ": " + trouble);
      shown.trouble = trouble;
      return false;
    }
    shown.trouble.clear();
    const connector::Record& record = *stored.record;
    if (!shown.named) {
      say("job " + inQuotesWhole(record.Assignment.JobID) + " generation " +
          std::to_string(record.Assignment.Generation) + " (record " + escaped(name) + "):");
      shown.named = true;
    }
    // Nothing of a record that the connector refuses is shown as its: its
    // counts and numbers are not to be trusted.
    if (stored.refused) {
      say("Final: local-test refuses this record: " + describe(stored.refused) +
          "; nothing more comes of it.");
      shown.over = shown.failed = true;
      return true;
    }
    // In the order the connector works: an event is saved, with the phase,
    // before it is delivered.
    const bool changed = showSaved(record, shown) || record.Phase != shown.phase ||
                         shown.delivered != record.DeliveredCount;
    if (record.Phase != shown.phase) say("    phase " + phaseName(record.Phase));
    shown.phase = record.Phase;
    showDelivered(record, shown);
    return judgeEnd(journal, record, freeBefore, changed, shown);
  }

  // Whether `record`, shown up to date, is over, which its final line then
  // says; `freeBefore` and `changed` as follow() found them.
  static bool judgeEnd(const connector::OpenedDirectory& journal, const connector::Record& record,
                       bool freeBefore, bool changed, FollowedRecord& shown) {
    const auto events = static_cast<std::int64_t>(record.Events.size());
    if (record.Phase == protocol::kRunning) {
      // Twice in a row, so that a connector that started meanwhile is seen.
      const bool unheld = freeBefore && lockFree(journal) && !changed;
      shown.unheld = unheld ? shown.unheld + 1 : 0;
      if (shown.unheld < 2) return false;
      say("Final: phase RUNNING, " + std::to_string(events) + " events, " +
          std::to_string(record.DeliveredCount) +
          " delivered, and no process holds the lock: the connector was cut off; the next "
          "local-test closes it.");
      shown.over = shown.failed = true;
      return true;
    }
    if (!connector::IsFinalPhase(record.Phase)) {
      say("Final: phase " + phaseName(record.Phase) +
          " is not one the connector writes; local-test leaves it as it is and fails.");
      shown.over = shown.failed = true;
      return true;
    }
    const bool allDelivered = record.DeliveredCount == events;
    // A final record whose delivery stopped stays so until the next local-test.
    if (!allDelivered && !lockFree(journal)) return false;
    say("Final: phase " + record.Phase + ", " + std::to_string(events) + " events, " +
        (allDelivered ? std::string("all delivered.")
                      : std::to_string(record.DeliveredCount) +
                            " delivered; the next local-test delivers the rest."));
    shown.over = true;
    return true;
  }

  // The events saved since the last look; true when there were any, or some
  // were taken back.
  static bool showSaved(const connector::Record& record, FollowedRecord& shown) {
    // A run cut short loses its final output when the record is closed.
    std::size_t kept = 0;
    while (kept < shown.saved.size() && kept < record.Events.size() &&
           shown.saved[kept] == record.Events[kept]) {
      ++kept;
    }
    const bool changed = kept < shown.saved.size() || kept < record.Events.size();
    if (kept < shown.saved.size()) {
      say("    events from " + std::to_string(kept + 1) + " on were taken back by the connector");
      shown.saved.resize(kept);
      shown.delivered = std::min<std::int64_t>(shown.delivered, static_cast<std::int64_t>(kept));
    }
    for (std::size_t i = shown.saved.size(); i < record.Events.size(); ++i) {
      const connector::Event& e = record.Events[i];
      const connector::Time* previous = i == 0 ? nullptr : &record.Events[i - 1].CreatedAt;
      say("    " + eventRow(e, eventTime(e, previous), "saved", inQuotesWhole(e.Text)));
      shown.saved.push_back(e);
    }
    return changed;
  }

  // The events delivered since the last look. The record has passed the
  // journal's checks, so its delivered count lies within its events.
  static void showDelivered(const connector::Record& record, FollowedRecord& shown) {
    for (; shown.delivered < record.DeliveredCount; ++shown.delivered) {
      say("    " +
          eventRow(record.Events[static_cast<std::size_t>(shown.delivered)], "", "delivered"));
    }
  }

  const std::string state;
  std::map<std::string, FollowedRecord> records;  // by file name
  bool waitingForState = false;
  bool waitingForRecord = false;
};

}  // namespace

int followState(const std::string& stateDir) {
  // The user's Ctrl-C or kill ends the following, which changes nothing on
  // disk; the last line says so, and main ends the program by that signal.
  if (!connector::isAbsolutePath(stateDir)) {
    say("local-test needs absolute paths: STATE " + quotedPath(stateDir) +
        " is relative; follow the path that local-test is given.");
    return kNo;
  }
  connector::catchStopSignals();
  say("Following " + escaped(stateDir) +
      ": each event as it is saved and delivered, until the job's phase is final. Nothing is "
      "written or locked; Ctrl-C stops.");
  Follower follower(stateDir);
  for (;;) {
    if (const int sig = connector::signalledStop().signal()) {
      say("Stopped by you (" + signalName(sig) +
          ") while following; the state directory is as it was.");
      return kNo;
    }
    if (const auto verdict = follower.look()) return *verdict;
    // A stop signal ends the wait at once: poll is never restarted.
    ::poll(nullptr, 0, static_cast<int>(kLookInterval.count()));
  }
}

}  // namespace check
