// state --follow STATE: each event of the state directory's records as it is
// saved and delivered, looked for again and again until every record's phase
// is final. Like state, it only reads: no lock is taken, so it watches a
// local-test without holding it up.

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

bool isFinalPhase(std::string_view phase) {
  return phase == protocol::kFinished || phase == protocol::kFailed ||
         phase == protocol::kInterrupted;
}

// What has been shown of one record file.
struct Shown {
  bool named = false;                   // its job generation has been said
  std::vector<connector::Event> saved;  // the events shown as saved, in order
  std::int64_t delivered = 0;           // how many of them shown as delivered
  std::string phase;
  std::string trouble;  // why it last did not read
  bool over = false;    // its final line has been said
};

class Follower {
 public:
  explicit Follower(const std::string& stateDir)
      : state(stateDir), journalDir(connector::joinPath(stateDir, connector::kJournalDirName)) {}

  // Looks once and shows what is new. kYes once every record is over, kNo
  // when the state directory is not one; nothing while there is more to come.
  std::optional<int> look() {
    switch (lookAtStateDirectory(state)) {
      case Presence::Unusable:
        return kNo;
      case Presence::Missing:
        once(waitingForState, "waiting for " + state + " to appear");
        return std::nullopt;
      case Presence::Directory:
        break;
    }
    bool any = false, allOver = true;
    for (const std::string& name : entriesOf(journalDir)) {
      if (!connector::IsRecordFileName(name)) continue;
      any = true;
      allOver = follow(name, records[name]) && allOver;
    }
    if (!any) {
      once(waitingForRecord, "waiting for a record in " + journalDir);
      return std::nullopt;
    }
    if (allOver) return kYes;
    return std::nullopt;
  }

 private:
  void once(bool& said, const std::string& line) {
    if (!said) say(line);
    said = true;
  }

  // Shows what is new in record file `name`; true once it is over: its phase
  // final, and every event delivered or nobody left to deliver them.
  bool follow(const std::string& name, Shown& shown) {
    if (shown.over) return true;
    const RecordFile file = readRecordFile(journalDir, name);
    if (!file.record) {
      if (file.trouble != shown.trouble) say("record " + name + ": " + file.trouble);
      shown.trouble = file.trouble;
      return false;
    }
    shown.trouble.clear();
    const connector::Record& record = *file.record;
    if (!shown.named) {
      say("job " + inQuotes(record.Assignment.JobID) + " generation " +
          std::to_string(record.Assignment.Generation) + " (record " + name + "):");
      shown.named = true;
    }
    // In the order the connector works: an event is saved, with the phase,
    // before it is delivered.
    showSaved(record, shown);
    if (record.Phase != shown.phase) say("    phase " + record.Phase);
    shown.phase = record.Phase;
    showDelivered(record, shown);
    if (!isFinalPhase(record.Phase)) return false;
    const auto events = static_cast<std::int64_t>(record.Events.size());
    const bool allDelivered = record.DeliveredCount == events;
    // A final record whose delivery stopped stays so until the next local-test.
    if (!allDelivered && lockHolder(journalDir + "/" + connector::kLockFileName)) return false;
    say("Final: phase " + record.Phase + ", " + std::to_string(events) + " events, " +
        (allDelivered ? std::string("all delivered.")
                      : std::to_string(record.DeliveredCount) +
                            " delivered; the next local-test delivers the rest."));
    shown.over = true;
    return true;
  }

  // The events saved since the last look.
  static void showSaved(const connector::Record& record, Shown& shown) {
    // A run cut short loses its final output when the record is closed.
    std::size_t kept = 0;
    while (kept < shown.saved.size() && kept < record.Events.size() &&
           shown.saved[kept] == record.Events[kept]) {
      ++kept;
    }
    if (kept < shown.saved.size()) {
      say("    events from " + std::to_string(kept + 1) + " on were taken back by the connector");
      shown.saved.resize(kept);
      shown.delivered = std::min<std::int64_t>(shown.delivered, static_cast<std::int64_t>(kept));
    }
    for (std::size_t i = shown.saved.size(); i < record.Events.size(); ++i) {
      const connector::Event& e = record.Events[i];
      const connector::Time* previous = i == 0 ? nullptr : &record.Events[i - 1].CreatedAt;
      say("    " + eventRow(e, eventTime(e, previous), "saved", inQuotes(e.Text)));
      shown.saved.push_back(e);
    }
  }

  // The events delivered since the last look.
  static void showDelivered(const connector::Record& record, Shown& shown) {
    for (; shown.delivered < record.DeliveredCount; ++shown.delivered) {
      say("    " +
          eventRow(record.Events[static_cast<std::size_t>(shown.delivered)], "", "delivered"));
    }
  }

  const std::string state;
  const std::string journalDir;
  std::map<std::string, Shown> records;  // by file name
  bool waitingForState = false;
  bool waitingForRecord = false;
};

}  // namespace

int followState(const std::string& stateDir) {
  // The user's Ctrl-C or kill ends the following, which changes nothing on
  // disk; the last line says so, and main ends the program by that signal.
  connector::catchStopSignals();
  say("Following " + stateDir +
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
