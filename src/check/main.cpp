#include <string>
#include <vector>

#include "check/check.hpp"
#include "system/process_start.hpp"
#include "system/stop.hpp"

int main(int argc, char** argv) {
  // As the connector does: the agent must start from the same environment.
  connector::normalizeProcessStart();
  // The stop and job-control signals are caught only by the commands that
  // run something until it ends (agent, run and state --follow, in
  // check::run), after their arguments are checked.
  int verdict = check::kNo;
  try {
    verdict = check::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (...) {
    // A backstop for allocation failure, not a control path.
  }
  // Stopped by the user: the report is out; end by that signal, as the
  // connector does, unless the job's record was final and delivered first.
  if (check::endsByStopSignal()) connector::endByCaughtSignal();
  return verdict;
}
