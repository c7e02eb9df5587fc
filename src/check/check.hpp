#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

// vantorin-check: tells an agent's developer, or the person who runs a job,
// why local-test refuses a job or fails it. It reads with the connector's own
// library and runs its own driver, so that its verdicts are the connector's,
// and explains them in words of its own.
namespace check {

// Exit statuses of every command.
inline constexpr int kYes = 0;    // files: local-test would start the agent, or succeed from a
                                  // finished job's record; agent: FINISHED; state: the report
                                  // was written; state --follow: every record's phase is final
inline constexpr int kNo = 1;     // files: it would not, or the start would fail; agent: FAILED
                                  // or not run; state: the directory cannot be read
inline constexpr int kUsage = 2;  // a command line the checker does not know
// run: refused, or failed, before the agent started; the same number as a
// command line refused before anything is done.
inline constexpr int kNotStarted = 2;
inline constexpr int kBusy = 75;  // run: the state directory is busy; try later (EX_TEMPFAIL)

// The arguments after the program's name. Writes the report to standard
// output and returns the exit status.
int run(const std::vector<std::string>& args);

// Whether a stop signal caught by now is how the program ends (main ends it
// by that signal), as it is for local-test: only when the signal cut the work
// short. Once the job's record was final and delivered, the record decides
// the status, whenever the signal came.
bool endsByStopSignal();

// The agent's standard error that run and agent show by default, in bytes:
// a log stays readable when an agent floods it. More is shown with
// --stderr-limit.
inline constexpr std::size_t kDefaultStderrLimit = 64 * 1024;

// The options of agent and run.
struct Options {
  bool quiet = false;  // run: nothing on success, the whole report on failure
  std::size_t stderrLimit = kDefaultStderrLimit;
};

// files CONFIG JOB [STATE]: what local-test would meet before the agent runs.
// Reads the files and the state directory; writes and locks nothing.
int runFiles(const std::string& configPath, const std::string& jobPath,
             const std::string& stateDir);

// Why local-test stops at the state directory `stateDir`, in the words that
// files writes for it: a part of its path that is refused (which, and why),
// one that cannot be read or created, a read-only file system, a lock file
// that cannot be taken, the lock held. Nothing when none of these stops it.
std::optional<std::string> stateDirectoryProblem(const std::string& stateDir);

// Why the relay folder of `stateDir` is in the way of `job`'s events, in
// files' words: a folder that is refused, a STOP entry, event files that
// would collide with the job's. Nothing when none is.
std::optional<std::string> relayProblem(const std::string& stateDir,
                                        const connector::Assignment& job);

// agent CONFIG JOB [STATE]: runs the job as local-test would, through the
// connector's own driver, in a scratch state directory that is removed
// afterwards, and reports each line of the agent's standard output and error
// with the time since its start, the exit and the outcome local-test would
// record. Not run when local-test would stop at the arguments or the files
// or refuse the job, nor while another process holds the lock of STATE, when
// given; that lock is held while the agent runs.
// The agent's standard error is shown up to options.stderrLimit bytes, and
// what is left out is counted.
int runAgent(const std::string& configPath, const std::string& jobPath, const std::string& stateDir,
             const Options& options);

// run CONFIG JOB STATE: local-test itself, on STATE, observed: each line of the
// agent with its time and verdict, its standard error, each event saved and
// delivered, the exit, and one line on what ended the job and why, after one
// dated line that names the job and STATE; with options.quiet, only when the
// job did not finish. kYes when
// the job finished, kBusy when another process held STATE's lock,
// kNotStarted when the job was refused or failed before the agent started,
// kNo when it failed after that; stopped by the user's stop signals, the
// program ends by that signal once the report is out.
int runJob(const std::string& configPath, const std::string& jobPath, const std::string& stateDir,
           const Options& options);

// Records that the job's record is final and delivered: a stop signal that
// came, or comes, changes no status (endsByStopSignal).
void workSettled();

// state STATE: each record, event file, leftover, STOP and the lock, and what
// the shape of the directory says about the last run. Writes nothing.
int runState(const std::string& stateDir);

// state --follow STATE: waits for the state directory and its records, and
// shows each event as it is saved and delivered, until every record's phase
// is final and what can be delivered is (kYes). Stopped by the user's stop
// signals (kNo, after its last line). Writes nothing and takes no lock.
int followState(const std::string& stateDir);

}  // namespace check
