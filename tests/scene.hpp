#pragma once

// One local test laid out as a user lays it out: in a fresh temporary
// directory, an agent, its workspace, a configuration file and a job file,
// and the path of a state directory; and the programs run on them. The files
// are written by hand, not by the code under test, and carry the identity of
// the sample configuration (sample_values.hpp).

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "testutil.hpp"

namespace testutil {

// A configuration file as a user writes it: the sample identity, `executable`
// with no arguments, `workspace`, and a time-out of `timeoutSeconds`.
inline std::string configText(const std::string& executable, const std::string& workspace,
                              std::int64_t timeoutSeconds = 20) {
  return "{\n  \"accountId\": \"acct\",\n  \"deviceId\": \"dev\",\n  \"agentId\": \"agent\",\n"
         "  \"executable\": \"" +
         executable +
         "\",\n  \"arguments\": [],\n"
         "  \"workspace\": \"" +
         workspace + "\",\n  \"timeoutSeconds\": " + std::to_string(timeoutSeconds) + "\n}\n";
}

// A job file as a user writes it: job `id` in `generation`, for the sample
// identity, its lease ending `leaseSeconds` from now (in the past when
// negative).
inline std::string jobText(const std::string& id = "job-1", std::int64_t generation = 1,
                           std::int64_t leaseSeconds = 3600) {
  return "{\n  \"jobId\": \"" + id + "\",\n  \"generation\": " + std::to_string(generation) +
         ",\n  \"accountId\": \"acct\",\n  \"deviceId\": \"dev\",\n  \"agentId\": \"agent\",\n"
         "  \"leaseId\": \"lease\",\n  \"leaseExpiresAt\": \"" +
         utcIn(leaseSeconds) +
         "\",\n"
         "  \"taskTitle\": \"Title\",\n  \"taskNotes\": \"\",\n  \"instructions\": \"Do it\",\n"
         "  \"definitionOfDone\": \"Done\"\n}\n";
}

// The files of one local test. A test changes what it is about (the agent,
// the texts of the files), then writes them and runs the programs.
struct Scene {
  explicit Scene(TempDir::Backing backing = TempDir::Backing::Default) : dir(backing) {
    ::mkdir(work.c_str(), 0700);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Writes the agent (when it has a text), the configuration and the job.
  void write() const {
    if (!agent.empty()) writeFile(agentPath, agent, agentMode);
    writeFile(configPath, config);
    writeFile(jobPath, job);
  }

  Outcome localTest() const { return localTest(state); }
  Outcome localTest(const std::string& stateDir) const {
    return runProgram({connectorExe(), "local-test", configPath, jobPath, stateDir});
  }
  Outcome files() const { return runProgram({checkExe(), "files", configPath, jobPath, state}); }
  Outcome agentRun() const { return runProgram({checkExe(), "agent", configPath, jobPath}); }
  Outcome stateReport() const { return runProgram({checkExe(), "state", state}); }

  std::string journal() const { return state + "/private-state"; }
  std::string relay() const { return state + "/fixture-relay"; }

  TempDir dir;
  std::string agentPath = dir.path("agent");
  std::string work = dir.path("work");
  std::string configPath = dir.path("config.json");
  std::string jobPath = dir.path("job.json");
  std::string state = dir.path("state");
  std::string agent;  // the agent's script; empty for an agent written otherwise
  mode_t agentMode = 0755;
  std::string config = configText(agentPath, work);
  std::string job = jobText();
};

}  // namespace testutil
