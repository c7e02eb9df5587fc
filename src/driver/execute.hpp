#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "records/records.hpp"
#include "system/stop.hpp"

namespace connector {
class CycleObserver;
class RunObserver;
}  // namespace connector

namespace driver {

enum class Cycles { One, Two };

// Creates `folder` (mode 0700, nothing above it), builds the demo
// configuration and assignment with the running executable as agent in
// "fixture-agent" mode, and runs two cycles on the folder as state directory.
// Both commands stop on the user's stop signals (signalledStop).
[[nodiscard]] std::error_code runDemo(const std::string& folder);

// Reads the configuration (at most 32000 bytes) and the job (at most 64000
// bytes) strictly and runs one cycle on `stateDir`.
[[nodiscard]] std::error_code runLocalTest(const std::string& configPath,
                                           const std::string& jobPath, const std::string& stateDir);

// What a tool that explains a run to a person observes of it: the cycle and
// the agent's run. The commands observe nothing.
struct Observers {
  connector::CycleObserver* cycle = nullptr;
  connector::RunObserver* run = nullptr;
};

// Validates `config`, re-reads `assignment` through its JSON form, opens the
// journal on "<stateDir>/private-state", runs one or two cycles with the
// fixture relay on "<stateDir>/fixture-relay" and a process adapter, and
// succeeds only when the job's record then stands in "FINISHED"
// (ErrNotFinished otherwise). Once `stop` is requested, the cycle under way is
// cut short (Engine::RunOnce: ErrInterrupted, unless a failure came first),
// and no further cycle runs; a request that comes once a cycle has ended
// changes nothing, and the record's phase decides. The journal is closed on
// every way out. `observers` are told what the engine and the adapter do; what
// they are told changes nothing of the run.
[[nodiscard]] std::error_code execute(
    const std::string& stateDir, Cycles cycles, const connector::Config& config,
    const connector::Assignment& assignment,
    const connector::StopRequest& stop = connector::StopRequest::never(),
    const Observers& observers = {});

}  // namespace driver
