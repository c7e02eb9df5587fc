#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cli/run.hpp"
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
  // its descriptors, SIGCHLD and SIGPIPE are as the rest of it expects.
  connector::normalizeProcessStart();
  bool failed = true;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    failed = static_cast<bool>(cli::run(args));
  } catch (...) {
    // A backstop for allocation failure and thread creation, not a control path.
  }
  if (failed) writeFailureLine();
  // A user who stopped the connector sees it end by that signal, once the
  // job has ended with its run: a calling shell stops its script or loop.
  connector::endByCaughtSignal();
  return failed ? 1 : 0;
}
