// agent CONFIG JOB [STATE]: the job run exactly as local-test runs it,
// through the connector's own driver, engine, journal and relay, in a scratch
// state directory that is removed afterwards; each output line is shown with
// the verdict the connector gave it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Where scratch state directories are made, the first that is a directory:
// both are sticky, so that nobody else can rename or remove what is made in
// them. Memory first: a scratch run's saves need not survive a crash, and
// there every flush returns at once, so that the lines come as fast as the
// agent writes them and not at the pace of a disk.
constexpr const char* kScratchPatterns[] = {"/dev/shm/vantorin-check-XXXXXX",
                                            "/tmp/vantorin-check-XXXXXX"};

// A state directory of the checker's own for one run, made private (0700) by
// mkdtemp and removed with everything in it on every way out, a stop signal
// included: the run's own clean-up comes first, and then this.
class ScratchState {
 public:
  ScratchState() {
    for (const char* candidate : kScratchPatterns) {
      std::string pattern = candidate;
      if (::mkdtemp(pattern.data()) != nullptr) {
        dir = pattern;
        return;
      }
      failure = connector::lastError();
    }
  }
  ScratchState(const ScratchState&) = delete;
  ScratchState& operator=(const ScratchState&) = delete;
  ~ScratchState() {
    if (dir.empty()) return;
    // What cannot be removed is left behind: there is no one left to tell.
    (void)connector::removeTree(AT_FDCWD, dir);
  }

  const std::string& path() const { return dir; }
  std::error_code error() const { return failure; }

 private:
  std::string dir;
  std::error_code failure;
};

// Takes the lock of the state directory `stateDir` for as long as the result
// lives, so that no local-test or run starts the job's agent in the same
// workspace while this one runs. ErrBusy while another process holds it; an
// empty descriptor where there is no lock file, since no local-test has taken
// it there; nothing is created. The state directory, its journal folder and
// the lock file are reached as the connector's rules allow
// (inspectStateDirectory, inspectPrivateDirectory, lockFileRefusal).
connector::Result<connector::Fd> holdStateLock(const std::string& stateDir) {
  auto state = connector::inspectStateDirectory(connector::joinPath(stateDir, "."));
  if (!state && state.error() == std::errc::no_such_file_or_directory) return connector::Fd();
  if (!state) return connector::fail(state.error());
  auto journal = connector::inspectPrivateDirectory(*state, connector::kJournalDirName);
  if (!journal && journal.error() == std::errc::no_such_file_or_directory) return connector::Fd();
  if (!journal) return connector::fail(journal.error());
  const int journalFd = journal->fd.get();
  struct stat st {};
  if (::fstatat(journalFd, connector::kLockFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::error_code why = connector::lastError();
    if (why == std::errc::no_such_file_or_directory) return connector::Fd();
    return connector::fail(why);
  }
  if (auto refused = connector::lockFileRefusal(st)) return connector::fail(refused);
  // Without blocking, and judged again on the descriptor, as the connector
  // does: what was looked at may have been replaced since.
  connector::Fd fd(::openat(journalFd, connector::kLockFileName,
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return connector::fail(connector::lastError());
  if (::fstat(fd.get(), &st) != 0) return connector::fail(connector::lastError());
  if (auto refused = connector::lockFileRefusal(st)) return connector::fail(refused);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return connector::fail(connector::ErrBusy);
  return fd;
}

}  // namespace

int runAgent(const std::string& configPath, const std::string& jobPath,
             const std::string& stateDir) {
  Report report;
  const Inputs in = readInputs(report, configPath, jobPath);
  // Relative paths included: local-test refuses them before it reads anything.
  if (!stateDir.empty() && !connector::isAbsolutePath(stateDir)) {
    report.problem(Stage::Files, "local-test needs absolute paths: STATE " + quotedPath(stateDir) +
                                     " is relative");
  }
  if (report.firstProblem() != Stage::None || !in.configValid || !in.job) {
    say("Not run: local-test would stop at the files, before any agent runs.");
    return kNo;
  }
  const connector::Config& config = *in.config;
  const connector::Assignment& job = *in.job;

  connector::Fd held;
  if (!stateDir.empty()) {
    auto lock = holdStateLock(stateDir);
    if (!lock && lock.error() == connector::ErrBusy) {
      const std::string path = connector::joinPath(
          connector::joinPath(stateDir, connector::kJournalDirName), connector::kLockFileName);
      const auto holder = lockHolder(path);
      say("Not run: the lock of " + escaped(stateDir) + " is held by " +
          (holder ? *holder : std::string("another process")) +
          ": its job's agent may still run in the same workspace; wait for it to end.");
      return kNo;
    }
    if (!lock) {
      say("Not run: the lock of " + escaped(stateDir) + " cannot be taken: " +
          lock.error().message() + " (vantorin-check files CONFIG JOB STATE says why).");
      return kNo;
    }
    held = std::move(*lock);
    if (held) {
      report.ok("holding the lock of " + escaped(stateDir) + " while the agent runs");
    } else {
      report.note(escaped(stateDir) +
                  " holds no lock file: no local-test has run there, and none is made");
    }
  }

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
  say("Running " + escaped(config.Executable) +
      " as local-test does: in the workspace, with only " + agentEnvironmentText() +
      ", the job's line on standard input, a time-out of " + std::to_string(config.TimeoutSeconds) +
      " s. Each line it writes is shown with the time since its start, its standard error "
      "labelled \"stderr\". Its events are saved and delivered in a scratch state directory, " +
      scratch.path() + ", which is removed afterwards.");

  WatchedCycle watch(Shown::AgentLines, scratch.path());
  const std::error_code result = watch.run(config, job);
  const Verdict verdict = watch.verdict(result);

  if (verdict.ending == Ending::NotStarted && watch.refusedAtClaim()) {
    say("Not run: local-test would refuse the job before starting the agent: " + verdict.why + ".");
    return kNo;
  }
  say(watch.exitLine());
  switch (verdict.ending) {
    case Ending::Finished:
      say("Outcome: local-test would record FINISHED (" + watch.finalOutput() + ").");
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

}  // namespace check
