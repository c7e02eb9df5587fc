// run CONFIG JOB STATE: local-test itself, observed. The same driver runs on
// the same state directory, so the files on disk are local-test's and one
// journal serves both; the report shows each step as it happens and ends
// with what ended the job, and why.

#include <fcntl.h>

#include <optional>
#include <string>

#include "check/check.hpp"
#include "check/cycle.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/report.hpp"
#include "check/state_files.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/stop.hpp"
#include "system/time.hpp"

namespace check {
namespace {

int statusOf(Ending ending) {
  switch (ending) {
    case Ending::Finished:
      return kYes;
    case Ending::Busy:
      return kBusy;
    case Ending::NotStarted:
      return kNotStarted;
    case Ending::Failed:
    case Ending::Stopped:
      // A stop ends the program by its signal once the report is out.
      break;
  }
  return kNo;
}

std::string endedLine(const Verdict& verdict) {
  switch (verdict.ending) {
    case Ending::Finished:
      return "Ended: FINISHED: " + verdict.why + ".";
    case Ending::Busy:
      return "Ended: busy: " + verdict.why + ".";
    case Ending::NotStarted:
      return "Ended: the agent was not started: " + verdict.why + ".";
    case Ending::Failed:
      return "Ended: " + (verdict.phase.empty() ? std::string("no record") : verdict.phase) + ": " +
             verdict.why + ".";
    case Ending::Stopped:
      break;
  }
  return "Ended: " + verdict.why + ".";
}

// The cause of a refusal before the agent's run, as files names it, judged
// now that the cycle is over; nothing when files would not name it.
std::optional<std::string> namedCause(const ObservedCycle& observed, const Verdict& verdict,
                                      const std::string& stateDir,
                                      const connector::Assignment& job) {
  if (observed.ranOutOfRoom()) {
    const connector::Fd dir(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return verdict.why + "; " + roomText(roomOf(dir.get())) +
           ": make room there, or use a state directory on another file system";
  }
  if (verdict.ending != Ending::Busy && verdict.ending != Ending::NotStarted) return std::nullopt;
  if (!observed.claimedJob()) return stateDirectoryProblem(stateDir);
  if (observed.relayInTheWay() && !observed.runBegan()) {
    const auto cause = relayProblem(stateDir, job);
    if (!cause) return std::nullopt;
    return *cause + (verdict.phase.empty() ? "" : "; the job is " + phaseName(verdict.phase));
  }
  return std::nullopt;
}

// The job run and reported, once its files are read.
int superviseJob(Report& report, const Inputs& in, const std::string& stateDir,
                 const Options& options) {
  checkAbsolute(report, "STATE", stateDir);
  if (report.firstProblem() != Stage::None || !in.configValid || !in.job) {
    say("Ended: the agent was not started: local-test stops at its arguments or the files (see "
        "above), and creates nothing.");
    return kNotStarted;
  }
  const connector::Config& config = *in.config;
  const connector::Assignment& job = *in.job;
  say("Running the job as local-test does, with " + escaped(config.Executable) +
      " as its agent. Each step is shown as it happens; lines of the agent with the time since "
      "its start.");

  // As local-test does: the user's Ctrl-C or kill ends the job cleanly, and
  // then this program by that signal.
  connector::catchStopSignals();
  ObservedCycle observed(Shown::EveryStep, stateDir, options.stderrLimit);
  Verdict verdict = observed.run(config, job);
  // A refusal that files can name is named in its words, which say which
  // part is in the way and why.
  if (const auto cause = namedCause(observed, verdict, stateDir, job)) verdict.why = *cause;
  if (observed.runBegan()) say(observed.exitLine());
  say(endedLine(verdict));
  return statusOf(verdict.ending);
}

// The first line of every run's report, for a log that many runs share:
// when the run began, in UTC, the job and STATE.
std::string datedLine(const Inputs& in, const std::string& jobPath, const std::string& stateDir) {
  connector::Time now = connector::Now();
  now.nanos = 0;
  std::string line = connector::timeText(now) + " vantorin-check run: ";
  if (in.job) {
    line +=
        "job " + inQuotesWhole(in.job->JobID) + " generation " + std::to_string(in.job->Generation);
  } else {
    line += "the job of " + quotedPath(jobPath);
  }
  return line + " on state directory " + quotedPath(stateDir);
}

}  // namespace

int runJob(const std::string& configPath, const std::string& jobPath, const std::string& stateDir,
           const Options& options) {
  // From the first line on: the report never holds up the supervision, and
  // the dated line comes first, once the job is read.
  bufferOutput(options.quiet ? Written::OnlyOnFailure : Written::AsItComes);
  Report report;
  const Inputs in = readInputs(report, configPath, jobPath);
  releaseOutput(datedLine(in, jobPath, stateDir));
  const int status = superviseJob(report, in, stateDir, options);
  endOutput(status == kYes ? JobEnded::Finished : JobEnded::Otherwise);
  return status;
}

}  // namespace check
