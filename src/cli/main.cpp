#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "system/error.hpp"
#include "system/process_start.hpp"
#include "system/stop.hpp"

namespace {

void writeFailureLine() noexcept {
  // The outcome is deliberately ignored: nothing better can be done about it.
  [[maybe_unused]] const ssize_t ignored =
      ::write(STDERR_FILENO, cli::kFailureLine, sizeof cli::kFailureLine - 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened or spawned: whatever started the connector,
  // its descriptors, SIGCHLD, SIGPIPE and SIGXFSZ are as the rest of it expects.
  connector::normalizeProcessStart();
  // The stop and job-control signals are caught only by the commands that
  // run a job, after their arguments are checked (demo and local-test, in
  // cli::run): the informational commands and the fixture agent keep every
  // default action.
  std::error_code result = connector::ErrInvalid;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    result = cli::run(args);
  } catch (...) {
    // A backstop for allocation failure and thread creation, not a control path.
  }
  if (result) writeFailureLine();
  // A user who stopped the connector sees it end by that signal, once the
  // job has ended with its run, so that a calling shell stops its script or
  // loop; but only when the signal cut the work short. Once the job's record
  // is final and delivered, that record speaks: success, or ErrNotFinished.
  if (result && result != connector::ErrNotFinished) connector::endByCaughtSignal();
  return result ? 1 : 0;
}
