#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "engine/engine.hpp"
#include "records/violation.hpp"

namespace connector {

// Watches one run from outside, for tools that explain a run to a person; the
// connector runs its agents without one. Called on Run's own thread, in the
// order things happen, and never after Run returns.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Each line of standard output, numbered from 1 with empty lines counted,
  // its line end removed. `verdict` is ReadOutputLine's, or none for an empty
  // line, which is skipped. A refused line ends the reading.
  virtual void OutputLine(std::size_t number, std::string_view line, const Violation& verdict) = 0;
  // The reading of standard output ended, with no line refused, otherwise
  // than at its end: Rule::LineTooLong, Rule::OutputTooLarge,
  // Rule::OutputHeldOpen or Rule::ReadFailed.
  virtual void OutputStopped(const Violation& why) = 0;
  // What the agent wrote to its standard error, which is otherwise thrown away.
  virtual void ErrorOutput(std::string_view bytes) = 0;
  // The agent's wait status once it has exited, and the time from its start to then.
  virtual void Exited(int waitStatus, std::chrono::nanoseconds ranFor) = 0;
};

// Does a job's work by running the configured agent program as a child
// process: the job as one JSON line on its standard input, JSON output lines
// read from its standard output, heartbeat every 200 ms, killed with its
// process group on time-out or failure.
class ProcessAdapter final : public connector::Adapter {
 public:
  // `watcher`, when given, must outlive every Run.
  explicit ProcessAdapter(connector::Config config, RunObserver* watcher = nullptr)
      : Config(std::move(config)), observer(watcher) {}

  [[nodiscard]] std::error_code Run(const Context& ctx, const Assignment& assignment,
                                    const Heartbeat& heartbeat, const Emit& emit) override;

  const connector::Config Config;

 private:
  RunObserver* const observer;
};

}  // namespace connector
