#pragma once

#include "connector/engine.hpp"

namespace connector {

// Does a job's work by running the configured agent program as a child
// process: the job as one JSON line on its standard input, JSON output lines
// read from its standard output, heartbeat every 200 ms, killed with its
// process group on time-out or failure.
class ProcessAdapter final : public connector::Adapter {
 public:
  explicit ProcessAdapter(connector::Config config) : Config(std::move(config)) {}

  std::error_code Run(const Context& ctx, const Assignment& assignment, const Heartbeat& heartbeat,
                      const Emit& emit) override;

  const connector::Config Config;
};

}  // namespace connector
