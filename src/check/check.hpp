#pragma once

#include <string>
#include <vector>

// vantorin-check: tells an agent's developer why local-test refuses a job or
// fails it. It reads with the connector's own library, so that its verdicts
// are the connector's, and explains them in words of its own.
namespace check {

// Exit statuses of every command.
inline constexpr int kYes = 0;    // files: local-test would start the agent, or succeed from a
                                  // finished job's record; agent: FINISHED; state: the report
                                  // was written; state --follow: every record's phase is final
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
// connector's own process adapter, without a state directory or relay, and
// reports each line of its standard output and error with the time since the
// start, the exit and the outcome local-test would record. Not run when
// local-test would stop at the arguments or the files.
int runAgent(const std::string& configPath, const std::string& jobPath);

// state STATE: each record, event file, leftover, STOP and the lock, and what
// the shape of the directory says about the last run. Writes nothing.
int runState(const std::string& stateDir);

// state --follow STATE: waits for the state directory and its records, and
// shows each event as it is saved and delivered, until every record's phase
// is final and what can be delivered is (kYes). Stopped by the user's stop
// signals (kNo, after its last line). Writes nothing and takes no lock.
int followState(const std::string& stateDir);

}  // namespace check
