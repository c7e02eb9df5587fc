// agent CONFIG JOB: the agent run exactly as local-test runs it, through the
// connector's own process adapter, but with nothing saved and nothing
// delivered; each output line is judged as it comes.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "adapter/agent_protocol.hpp"
#include "adapter/process_adapter.hpp"
#include "check/check.hpp"
#include "check/explain.hpp"
#include "check/inputs.hpp"
#include "check/launch.hpp"
#include "check/report.hpp"
#include "engine/engine.hpp"
#include "records/protocol.hpp"
#include "system/context.hpp"
#include "system/stop.hpp"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;
using connector::Violation;

// Room for the time column: "+1 min 59 s" and a blank.
constexpr std::size_t kTimeWidth = 12;

// Reports the run as it goes, each report line with the time since the start:
// every line of standard output with its verdict, every line of standard
// error labelled as such, and the exit.
class Watch final : public connector::RunObserver {
 public:
  void OutputLine(std::size_t number, std::string_view line, const Violation& verdict) override {
    lastLine = number;
    const std::string stamp = now();
    if (line.empty()) {
      say(stamp + label(number) + "empty, skipped");
      return;
    }
    if (verdict) {
      const std::string why = describeReading(verdict, line);
      refusal = "line " + std::to_string(number) + " breaks the output rule: " + why;
      say(stamp + label(number) + "refused: " + why);
      say(pad("", kTimeWidth) + "the line: " + inQuotes(line, 100));
      return;
    }
    // Accepted lines are reported once the run's own rules have judged them too.
    pendingLine = number;
    pendingStamp = stamp;
  }

  void OutputStopped(const Violation& why) override {
    refusal = describe(why);
    say(now() + "after line " + std::to_string(lastLine) +
        ": the reading stopped: " + describe(why));
  }

  void ErrorOutput(std::string_view bytes) override {
    errorPiece.append(bytes);
    std::size_t lf;
    while ((lf = errorPiece.find('\n')) != std::string::npos) {
      errorLine(std::string_view(errorPiece).substr(0, lf));
      errorPiece.erase(0, lf + 1);
    }
    // A line without end is shown in pieces, so that it holds no more memory
    // than an output line may.
    if (errorPiece.size() >= connector::protocol::kMaxOutputLine) {
      errorLine(errorPiece);
      errorPiece.clear();
    }
  }

  void Exited(int waitStatus, std::chrono::nanoseconds ranFor) override {
    status = waitStatus;
    ran = ranFor;
  }

  void TreeEnded(std::size_t ended, bool complete) override {
    helpersEnded = ended;
    treeComplete = complete;
  }

  // The verdict of the run's own rules on the output of the pending line.
  void handed(const connector::Output& output, const Violation& verdict) {
    const std::string head = pendingStamp + label(pendingLine);
    if (verdict) {
      emitRefusal = "line " + std::to_string(pendingLine) + ": " + describe(verdict);
      say(head + "refused: " + describe(verdict));
      return;
    }
    say(head + "accepted " + output.Kind + " " + inQuotes(output.Text));
    if (connector::IsFinalKind(output.Kind)) {
      finalLine = pendingLine;
      finalKind = output.Kind;
    }
  }

  // The run is over: the last piece of standard error without a line feed.
  void flushErrors() {
    if (!errorPiece.empty()) errorLine(errorPiece);
    errorPiece.clear();
  }

  static std::string label(std::size_t number) { return "line " + std::to_string(number) + ": "; }

  Clock::time_point start = Clock::now();
  std::size_t lastLine = 0;
  std::size_t pendingLine = 0;
  std::string pendingStamp;
  std::string refusal;      // a line or the reading broke the protocol
  std::string emitRefusal;  // an output the run's own rules refused
  std::size_t finalLine = 0;
  std::string finalKind;
  std::optional<int> status;
  std::chrono::nanoseconds ran{0};
  std::size_t helpersEnded = 0;  // processes of the agent's tree ended after a failed run
  bool treeComplete = true;

 private:
  // The time column: how long after the start a line came.
  std::string now() const {
    // Appended, not prefixed: GCC 12 at -O3 misreads "+" + string as an overlapping copy.
    std::string since = "+";
    since += duration(Clock::now() - start);
    return pad(since, kTimeWidth);
  }

  // One line of standard error. A JSON object there is most likely an output
  // written to the wrong stream, which the connector would never see.
  void errorLine(std::string_view line) {
    say(now() + "stderr: " + std::string(line));
    if (line.ends_with('\r')) line.remove_suffix(1);
    connector::Output output;
    if (!line.empty() && !connector::ReadOutputLine(line, output)) {
      say(pad("", kTimeWidth) +
          "(an output line on standard error: the connector reads outputs only from standard "
          "output, and throws standard error away)");
    }
  }

  std::string errorPiece;  // standard error after its last line feed
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "wait status " + std::to_string(status);
}

// Why local-test would record FAILED, from what Run returned and what was watched.
std::string failureReason(std::error_code ec, const Watch& watch, const std::string& lapse,
                          const connector::Config& config) {
  if (!ec) return "the agent exited 0 without writing a RESULT or QUESTION";
  if (ec == connector::ErrInvalid) {
    if (!watch.refusal.empty()) return watch.refusal;
    if (!watch.emitRefusal.empty()) return watch.emitRefusal;
  }
  if (ec == connector::ErrNotPermitted && !lapse.empty()) return lapse + ", while the agent ran";
  if (ec == connector::ErrTimedOut) {
    return "the time-out of " + std::to_string(config.TimeoutSeconds) +
           " s struck, and the agent's process group was killed";
  }

  if (ec == connector::ErrAdapterExited && watch.status) {
    const int status = *watch.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      return "the agent exited 0, but its standard input or standard error was still open " +
             duration(connector::protocol::kGracePeriod) +
             " later: a process it started holds them";
    }
    std::string text = "the agent ended with " + exitText(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      text += " (127: a program it runs was not found; the agent's PATH is " +
              std::string(agentPath()) + ")";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
      text += " (126: a program it runs could not be executed)";
    }
    if (watch.finalLine != 0) {
      text += "; its " + watch.finalKind + " on line " + std::to_string(watch.finalLine) +
              " counts only when the agent exits with status 0";
    }
    return text;
  }
  if (!watch.status && ec.category() == std::system_category()) {
    return "the agent could not be started: " + ec.message();
  }
  return ec.message();
}

}  // namespace

int runAgent(const std::string& configPath, const std::string& jobPath) {
  Report report;
  const Inputs in = readInputs(report, configPath, jobPath);
  // Relative paths included: local-test refuses them before it reads anything.
  if (report.firstProblem() != Stage::None || !in.configValid || !in.job) {
    say("Not run: local-test would stop at the files, before any agent runs.");
    return kNo;
  }
  const connector::Config& config = *in.config;
  const connector::Assignment& job = *in.job;
  if (!checkJob(report, config, job, connector::Now())) {
    say("Not run: local-test would refuse the job before starting the agent.");
    return kNo;
  }
  checkLaunch(report, config, &job);

  say("Running " + config.Executable + " as local-test does: in the workspace, with only " +
      agentEnvironmentText() + ", the job's line on standard input, a time-out of " +
      std::to_string(config.TimeoutSeconds) +
      " s. Each line it writes is shown with the time since the start, its standard error "
      "labelled \"stderr\"; nothing is saved or delivered.");

  Watch watch;
  std::size_t outputs = 0;
  bool afterFinal = false;
  std::string lapse;
  const connector::Heartbeat heartbeat = [&]() -> std::error_code {
    const Violation v = job.Check(connector::Now(), config);
    if (v && lapse.empty()) lapse = "the job's " + describe(v);
    return v.failure;
  };
  const connector::Emit emit = [&](const connector::Output& output) -> std::error_code {
    const Violation v = connector::CheckEmit(output, outputs, afterFinal);
    watch.handed(output, v);
    if (v) return v.failure;
    ++outputs;
    afterFinal = afterFinal || connector::IsFinalKind(output.Kind);
    return {};
  };
  connector::ProcessAdapter adapter(config, &watch);
  // As local-test does: the user's Ctrl-C or kill ends the run, the agent's
  // process group with it, and then this program by that signal.
  connector::catchStopSignals();
  const connector::Context work =
      connector::Context::WithStop(connector::Context::Background(), connector::signalledStop());
  watch.start = Clock::now();
  const std::error_code ec = adapter.Run(work, job, heartbeat, emit);
  watch.flushErrors();

  if (watch.status) {
    say("Exit: " + exitText(*watch.status) + " after " + duration(watch.ran) + ".");
  } else {
    say("Exit: none, the agent was not started.");
  }
  if (watch.helpersEnded > 0) {
    say("Ended with it: " + std::to_string(watch.helpersEnded) +
        " more process(es) of its tree, which it had started and left running.");
  }
  if (!watch.treeComplete) {
    say("Not all of its tree ended within " + duration(connector::kTreeEndBound) +
        ": look for what is left (ps -ef).");
  }
  const bool finished =
      connector::PhaseAfterRun(static_cast<bool>(ec), afterFinal) == connector::protocol::kFinished;
  if (finished) {
    say("Outcome: local-test would record FINISHED (the " + watch.finalKind + " on line " +
        std::to_string(watch.finalLine) + ").");
    return kYes;
  }
  if (ec == connector::ErrInterrupted) {
    say("Outcome: stopped by you (" + signalName(connector::signalledStop().signal()) +
        ") before the run was over, and the agent's process group was killed. local-test, "
        "stopped the same way, records INTERRUPTED and delivers what it saved.");
    return kNo;
  }
  say("Outcome: local-test would record FAILED: " + failureReason(ec, watch, lapse, config) + ".");
  return kNo;
}

}  // namespace check
