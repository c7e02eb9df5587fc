#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "engine/engine.hpp"
#include "records/violation.hpp"
#include "system/process_tree.hpp"

namespace connector {

// Observes one run from outside, for tools that explain a run to a person; the
// connector runs its agents without one. Called on Run's own thread, in the
// order things happen, and never after Run returns.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The agent started as process `pid`, the leader of its own process group,
  // at `at`.
  virtual void Started(int pid, std::chrono::steady_clock::time_point at) = 0;
  // Each line of standard output, in order, empty lines included, its line
  // end removed. `verdict` is ReadOutputLine's, or none for an empty
  // line, which is skipped. A refused line ends the reading. The last piece
  // of an output whose reading a limit or a failure cut off is no line the
  // agent ended: when it does not read, `verdict` is that end's instead
  // (Rule::OutputTooLarge, Rule::OutputHeldOpen or Rule::ReadFailed), which
  // then stands for the reading's end.
  virtual void OutputLine(std::string_view line, const Violation& verdict) = 0;
  // The reading of standard output ended, with no line refused, otherwise
  // than at its end: Rule::LineTooLong, Rule::OutputTooLarge,
  // Rule::OutputHeldOpen or Rule::ReadFailed.
  virtual void OutputStopped(const Violation& why) = 0;
  // What the agent wrote to its standard error, which is otherwise thrown away.
  virtual void ErrorOutput(std::string_view bytes) = 0;
  // The agent's wait status as soon as its exit is noted, at `at`, on the
  // clock of Started.
  virtual void Exited(int waitStatus, std::chrono::steady_clock::time_point at) = 0;
  // After a failed run, once the agent's exit is collected: how many other
  // processes of its tree (helpers it started, in its process group or out
  // of it) were ended with it, whether every one of them could be ended,
  // and how the tree was reached (TreeEnd). Not called after a successful
  // run, nor when no agent started.
  virtual void TreeEnded(const TreeEnd& end) { static_cast<void>(end); }
};

// Does a job's work by running the configured agent program as a child
// process: the job as one JSON line on its standard input, JSON output lines
// read from its standard output, heartbeat every 200 ms, killed with its
// whole process tree on time-out or failure.
class ProcessAdapter final : public connector::Adapter {
 public:
  // `runObserver`, when given, must outlive every Run.
  explicit ProcessAdapter(connector::Config config, RunObserver* runObserver = nullptr)
      : Config(std::move(config)), observer(runObserver) {}

  // Runs the agent once, under a run context that ends with `ctx`, after
  // Config.TimeoutSeconds, or at the first failure. Each output line, read
  // and judged (ReadOutputLine), goes to `emit` as soon as it is read;
  // `heartbeat` is called once before the start, every 200 ms while the
  // agent runs, and once more at the end of a run where nothing failed.
  // Returns, by when it happens:
  //
  // Before the agent starts, which then never starts: the configuration's
  // failure (Config::Validate); the first heartbeat's; ErrInvalid when the
  // input line cannot be made or is too long (AgentInputLine); the reason
  // the run context gave, when it has ended already (a stop the user
  // requested meanwhile: ErrInterrupted); the system's failure to resolve
  // the workspace, to make a pipe or a timer, or to start the program
  // (spawnProcess: no such file, no permission, no executable format...).
  //
  // While it runs, the first failure recorded, which ends the run context,
  // and with it the run: a failed heartbeat or emit, as it failed; the
  // reason the run context gave when it ended otherwise (ErrTimedOut after
  // Config.TimeoutSeconds or at a deadline of `ctx`, ErrCancelled, and
  // ErrInterrupted for a stop the user requested); the system's failure when
  // the agent cannot be watched (its pidfd, its timer, poll). ErrInvalid, in
  // place of any failure recorded before, when the output breaks the
  // protocol: a line that ReadOutputLine refuses, Rule::LineTooLong,
  // Rule::OutputTooLarge, Rule::ReadFailed, or Rule::OutputHeldOpen when
  // standard output is still open one grace period (1 s) after the agent
  // settled (exited, with its standard input and error done).
  //
  // After it, when nothing failed: ErrAdapterExited when the agent did not
  // exit with status 0, its standard input or error failed or stayed open
  // one grace period past its exit, or its exit was collected elsewhere;
  // otherwise the last heartbeat's result.
  //
  // Every way out leaves no descriptor behind, and the agent's exit
  // collected. The exit is only noted while the run lasts (waitid with
  // WNOWAIT), so that the agent's process id and group id stay its own, and
  // collected at the end. This process becomes the child subreaper before
  // the agent starts (becomeSubreaper), so that every process of the agent's
  // tree whose parent ends is handed to it, however it left the agent's
  // process group or session. A failed run ends that whole tree
  // (endProcessTree: SIGKILL to the group, then to every child handed over,
  // each collected, until none is left) before the agent's exit is
  // collected; a stop signal does it at once from its handler
  // (catchStopSignals), for as long as the agent runs. After a successful
  // run, what the agent left behind holding none of the run's pipes may go
  // on, and what of it has exited is collected. While Run runs, every child
  // of this process other than the agent counts as of the agent's tree: the
  // caller starts no other.
  [[nodiscard]] std::error_code Run(const Context& ctx, const Assignment& assignment,
                                    const Heartbeat& heartbeat, const Emit& emit) override;

  const connector::Config Config;

 private:
  RunObserver* const observer;
};

}  // namespace connector
