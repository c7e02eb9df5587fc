// run CONFIG JOB STATE: local-test itself, watched. The same driver runs on
// the same state directory, so the files on disk are local-test's and one
// journal serves both; the report shows each step as it happens and ends
// with what ended the job, and why.

#include <string>

#include "check/check.hpp"
#include "check/cycle.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/report.hpp"
#include "system/path.hpp"
#include "system/stop.hpp"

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

}  // namespace

int runJob(const std::string& configPath, const std::string& jobPath, const std::string& stateDir) {
  Report report;
  const Inputs in = readInputs(report, configPath, jobPath);
  if (!connector::isAbsolutePath(stateDir)) {
    report.problem(Stage::Files, "local-test needs absolute paths: STATE " + quotedPath(stateDir) +
                                     " is relative");
  }
  if (report.firstProblem() != Stage::None || !in.configValid || !in.job) {
    say("Ended: the agent was not started: local-test stops at its arguments or the files (see "
        "above), and creates nothing.");
    return kNotStarted;
  }
  const connector::Config& config = *in.config;
  const connector::Assignment& job = *in.job;
  say("Running job " + inQuotes(job.JobID) + " generation " + std::to_string(job.Generation) +
      " on " + stateDir + " as local-test does, with " + config.Executable +
      " as its agent. Each step is shown as it happens; lines of the agent with the time since "
      "its start.");

  // As local-test does: the user's Ctrl-C or kill ends the job cleanly, and
  // then this program by that signal.
  connector::catchStopSignals();
  WatchedCycle watch(Shown::EveryStep, stateDir);
  const std::error_code result = watch.run(config, job);
  const Verdict verdict = watch.verdict(result);
  if (watch.runBegan()) say(watch.exitLine());
  say(endedLine(verdict));
  return statusOf(verdict.ending);
}

}  // namespace check
