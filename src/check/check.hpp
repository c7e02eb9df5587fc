#pragma once

#include <string>
#include <vector>

// vantorin-check: tells an agent's developer why local-test refuses a job or
// fails it. It reads with the connector's own library, so that its verdicts
// are the connector's, and explains them in words of its own.
namespace check {

// Exit statuses of every command.
inline constexpr int kYes = 0;    // files: local-test would start the agent; agent: FINISHED;
                                  // state: the report was written
inline constexpr int kNo = 1;     // files: it would not, or the start would fail; agent: FAILED
                                  // or not run; state: the directory cannot be read
inline constexpr int kUsage = 2;  // a command line the checker does not know

// The arguments after the program's name. Writes the report to standard
// output and returns the exit status.
int run(const std::vector<std::string>& args);

// files CONFIG JOB [STATE]: what local-test would meet before the agent runs.
// Reads the files and the state directory; writes and locks nothing.
int runFiles(const std::string& configPath, const std::string& jobPath,
             const std::string& stateDir);

// agent CONFIG JOB: runs the agent as local-test would, through the
// connector's own process adapter, without a state directory or relay,
// passing its standard error through, and reports each output line, the
// exit and the outcome local-test would record.
int runAgent(const std::string& configPath, const std::string& jobPath);

// state STATE: each record, event file, leftover, STOP and the lock, and what
// the shape of the directory says about the last run. Writes nothing.
int runState(const std::string& stateDir);

}  // namespace check
