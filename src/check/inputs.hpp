#pragma once

#include <optional>
#include <string>

#include "check/report.hpp"
#include "records/records.hpp"
#include "system/time.hpp"

// The configuration and the job, read and judged as local-test reads and
// judges them.
namespace check {

// The configuration and the job as local-test reads them, each present only
// when it was read (and, for the job, re-read through its JSON form as the
// run stores it); `configValid` when the configuration passes its rules.
struct Inputs {
  std::optional<connector::Config> config;
  bool configValid = false;
  std::optional<connector::Assignment> job;
};

// Reads and checks both files as local-test does, reporting each problem:
// paths that are not absolute (Stage::Files, as local-test refuses them
// before it reads anything), files that cannot be read or are too large,
// strict reading, the configuration's rules.
Inputs readInputs(Report& report, const std::string& configPath, const std::string& jobPath);

// A path given as argument `name` that is not absolute, as a problem of the
// files: local-test refuses it before it reads anything.
void checkAbsolute(Report& report, const char* name, const std::string& path);

// Judges the job against the configuration at `now` as every claim and
// heartbeat does, and notes a lease or deadline that ends before the
// time-out would. False when a rule is broken.
bool checkJob(Report& report, const connector::Config& config, const connector::Assignment& job,
              const connector::Time& now);

// Notes a lease or deadline of the job that ends before the time-out would,
// judged at `now`: a run that lasts longer fails when it ends.
void noteEarlyEnds(Report& report, const connector::Config& config,
                   const connector::Assignment& job, const connector::Time& now);

}  // namespace check
