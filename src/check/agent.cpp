// agent CONFIG JOB [STATE]: the job run exactly as local-test runs it,
// through the connector's own driver, engine, journal and relay, in a scratch
// state directory that is removed afterwards; each output line is shown with
// the verdict the connector gave it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "check/check.hpp"
#include "check/cycle.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "journal/journal.hpp"
#include "records/protocol.hpp"
#include "system/directory.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/file_io.hpp"
#include "system/path.hpp"
#include "system/stop.hpp"
#include "system/time.hpp"

namespace protocol = connector::protocol;

namespace check {
namespace {

// Where scratch state directories are made, the first that is a directory
// with room: both are sticky, so that nobody else can rename or remove what
// is made in them. Memory first: a scratch run's saves need not survive a
// crash, and there every flush returns at once, so that the lines come as
// fast as the agent writes them and not at the pace of a disk.
constexpr const char* kScratchParents[] = {"/dev/shm", "/tmp"};

// The room a scratch run needs at least: a record at its limit (2 MB), its
// copy while it is replaced, and its events in the relay's folder.
// Any user can fill /dev/shm; with less room than this, /tmp serves instead.
constexpr std::uint64_t kScratchRoom = std::uint64_t{8} << 20;
constexpr std::uint64_t kScratchFiles = 64;

bool hasRoom(int dirFd) {
  const Room room = roomOf(dirFd);
  // Not known: the run itself says what fails.
  return !room.known ||
         (room.bytes >= kScratchRoom && (!room.countsFiles || room.files >= kScratchFiles));
}

// The scratch state directory of this run, for the stop signals' handler:
// its parent's descriptor (-1 while there is none) and its name there.
std::atomic<int> scratchParentFd{-1};
char scratchName[64];

// Removes the scratch state directory with everything in it. The one way it
// is removed, on every way out: the end of the run, a failure, a stop
// signal, and a second one, which ends the program at once (atInsistedStop).
void removeScratch() noexcept {
  const int parent = scratchParentFd.load();
  if (parent < 0) return;
  // What cannot be removed is left behind: there is no one left to tell.
  (void)connector::removeTree(parent, scratchName);
}

// A state directory of the checker's own for one run, made private (0700) by
// mkdtemp and removed with everything in it on every way out but SIGKILL: a
// stop signal included, and a second one; the run's own clean-up comes first,
// and then this.
class ScratchState {
 public:
  ScratchState() {
    for (const char* candidate : kScratchParents) {
      connector::Fd parent(::open(candidate, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent) {
        failure = connector::lastError();
        continue;
      }
      if (!hasRoom(parent.get())) {
        failure = std::make_error_code(std::errc::no_space_on_device);
        continue;
      }
      std::string pattern = std::string(candidate) + "/vantorin-check-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        failure = connector::lastError();
        continue;
      }
      dir = pattern;
      const std::string name = pattern.substr(pattern.rfind('/') + 1);
      std::snprintf(scratchName, sizeof scratchName, "%s", name.c_str());
      parentFd = std::move(parent);
      scratchParentFd.store(parentFd.get());
      connector::atInsistedStop(removeScratch);
      return;
    }
  }
  ScratchState(const ScratchState&) = delete;
  ScratchState& operator=(const ScratchState&) = delete;
  ~ScratchState() {
    // Removed before the handler lets go of it: a second signal that comes
    // in the middle ends the program, and the handler removes what is left.
    removeScratch();
    connector::atInsistedStop(nullptr);
    scratchParentFd.store(-1);
  }

  const std::string& path() const { return dir; }
  std::error_code error() const { return failure; }

 private:
  std::string dir;
  connector::Fd parentFd;
  std::error_code failure;
};

// Takes the lock of the state directory `stateDir` for as long as the result
// lives, so that no local-test or run starts the job's agent in the same
// workspace while this one runs. ErrBusy while another process holds it; an
// empty descriptor where there is no lock file, since no local-test has taken
// it there; nothing is created. The state directory, its journal folder and
// the lock file are reached as the connector's rules allow
// (inspectStateDirectory, inspectPrivateDirectory, TakeOwnerLock).
connector::Result<connector::Fd> holdStateLock(const std::string& stateDir) {
  auto state = connector::inspectStateDirectory(connector::joinPath(stateDir, "."));
  if (!state && state.error() == std::errc::no_such_file_or_directory) return connector::Fd();
  if (!state) return connector::fail(state.error());
  auto journal = connector::inspectPrivateDirectory(*state, connector::kJournalDirName);
  if (!journal && journal.error() == std::errc::no_such_file_or_directory) return connector::Fd();
  if (!journal) return connector::fail(journal.error());
  // Taken as the connector takes it, only never made. Inheritable, as the
  // connector's own: the agent holds the lock with it for as long as it
  // runs, should this program be killed first.
  auto lock = connector::TakeOwnerLock(journal->fd.get(), connector::IfMissing::Fail);
  if (!lock && lock.error() == std::errc::no_such_file_or_directory) return connector::Fd();
  return lock;
}

// Whether local-test would get as far as starting the agent with these
// files; says why not when it would not.
bool filesLetItRun(Report& report, const Inputs& in, const std::string& stateDir) {
  // Relative paths included: local-test refuses them before it reads anything.
  if (!stateDir.empty()) checkAbsolute(report, "STATE", stateDir);
  if (report.firstProblem() != Stage::None || !in.configValid || !in.job) {
    say("Not run: local-test would stop at the files, before any agent runs.");
    return false;
  }
  return true;
}

// STATE's lock, held for the run (an empty descriptor where there is no lock
// file, or no STATE); nothing, said why, when it cannot be taken.
std::optional<connector::Fd> lockForRun(Report& report, const std::string& stateDir) {
  if (stateDir.empty()) return connector::Fd();
  auto lock = holdStateLock(stateDir);
  if (!lock && lock.error() == connector::ErrBusy) {
    say("Not run: the lock of " + escaped(stateDir) + " is held by " + stateLockHolder(stateDir) +
        ": its job's agent may still run in the same workspace; wait for it to end.");
    return std::nullopt;
  }
  if (!lock) {
    say("Not run: the lock of " + escaped(stateDir) + " cannot be taken: " +
        lock.error().message() + " (vantorin-check files CONFIG JOB STATE says why).");
    return std::nullopt;
  }
  if (*lock) {
    report.ok("holding the lock of " + escaped(stateDir) + " while the agent runs");
  } else {
    report.note(escaped(stateDir) +
                " holds no lock file: no local-test has run there, and none is made");
  }
  return std::move(*lock);
}

// Says how the agent is about to be run.
void announceRun(const connector::Config& config, const ScratchState& scratch) {
  say("Running " + escaped(config.Executable) +
      " as local-test does: in the workspace, with only " + agentEnvironmentText() +
      ", the job's line on standard input, a time-out of " + std::to_string(config.TimeoutSeconds) +
      " s. Each line it writes is shown with the time since its start, its standard error "
      "labelled \"stderr\". Its events are saved and delivered in a scratch state directory, " +
      scratch.path() + ", which is removed afterwards.");
}

// Says what local-test would have recorded after the observed run; the status
// to end with.
int sayOutcome(const ObservedCycle& cycle, const Verdict& verdict) {
  if (verdict.ending == Ending::NotStarted && cycle.refusedAtClaim()) {
    say("Not run: local-test would refuse the job before starting the agent: " + verdict.why + ".");
    return kNo;
  }
  say(cycle.exitLine());
  switch (verdict.ending) {
    case Ending::Finished:
      say("Outcome: local-test would record FINISHED (" + cycle.finalOutput() + ").");
      return kYes;
    case Ending::Stopped:
      say("Outcome: stopped by you (" + signalName(connector::signalledStop().signal()) +
          ") before the run was over, and the agent's whole tree was ended. local-test, "
          "stopped the same way, records INTERRUPTED and delivers what it saved.");
      return kNo;
    case Ending::Failed:
      if (verdict.phase == protocol::kFailed) {
        say("Outcome: local-test would record FAILED: " + verdict.why + ".");
        return kNo;
      }
      break;
    case Ending::Busy:
    case Ending::NotStarted:
      break;
  }
  // The scratch state directory, not the agent, stopped the cycle.
  say("Outcome: not judged: the scratch state directory failed: " + verdict.why + ".");
  return kNo;
}

// The job run in a scratch state directory and judged; the scratch state
// directory and STATE's lock are gone once it returns.
int judgeAgent(const std::string& configPath, const std::string& jobPath,
               const std::string& stateDir, const Options& options) {
  Report report;
  const Inputs in = readInputs(report, configPath, jobPath);
  if (!filesLetItRun(report, in, stateDir)) return kNo;
  const connector::Config& config = *in.config;
  const connector::Assignment& job = *in.job;
  const std::optional<connector::Fd> held = lockForRun(report, stateDir);
  if (!held) return kNo;

  noteEarlyEnds(report, config, job, connector::Now());
  checkLaunch(report, config, &job);

  // As local-test does: the user's Ctrl-C or kill ends the run, the agent's
  // process group with it, and then this program by that signal.
  connector::catchStopSignals();
  const ScratchState scratch;
  if (scratch.path().empty()) {
    say(std::string("Not run: no scratch state directory can be made in /dev/shm or /tmp: ") +
        scratch.error().message() + ".");
    return kNo;
  }
  announceRun(config, scratch);

  ObservedCycle cycle(Shown::AgentLines, scratch.path(), options.stderrLimit);
  return sayOutcome(cycle, cycle.run(config, job));
}

}  // namespace

int runAgent(const std::string& configPath, const std::string& jobPath, const std::string& stateDir,
             const Options& options) {
  // The report never holds up the supervision.
  bufferOutput(Written::AsItComes);
  releaseOutput();
  const int status = judgeAgent(configPath, jobPath, stateDir, options);
  endOutput(status == kYes ? JobEnded::Finished : JobEnded::Otherwise);
  return status;
}

}  // namespace check
