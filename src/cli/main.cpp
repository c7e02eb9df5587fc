#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "system/process_start.hpp"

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
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!cli::run(args)) return 0;
  } catch (...) {
    // A backstop for allocation failure and thread creation, not a control path.
  }
  writeFailureLine();
  return 1;
}
