#include "cli/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "cli/fixture_agent.hpp"
#include "driver/execute.hpp"
#include "system/error.hpp"
#include "system/fd.hpp"
#include "system/path.hpp"
#include "system/stop.hpp"

namespace cli {
namespace {

// Fixed texts of the build, never read from the running system.
constexpr char kVersion[] = "0.2.0-preview";
constexpr char kOperatingSystem[] = "linux";
constexpr char kArchitecture[] = "amd64";
constexpr char kVersionFormat[] = "Vantorin Connector %s (%s/%s)\n";

constexpr std::string_view kBanner =
    "Vantorin Connector \u2014 local developer preview\n"
    "version | status | demo NEW_ABSOLUTE_FOLDER | local-test CONFIG JOB STATE\n"
    "No production pairing or relay. No listener or startup service.\n";
constexpr std::string_view kStatusLine =
    "Not connected. Production pairing and relay are unavailable. This is a local developer "
    "preview.\n";
constexpr std::string_view kDemoSuccessLine =
    "Local fixture passed: acknowledgment \u2192 progress \u2192 result. Duplicate claim reused "
    "saved result. No production connection or native task completion.\n";
constexpr std::string_view kLocalTestSuccessLine =
    "Local test finished. No production connection or native task completion.\n";

// Writes `text` to standard output. The outcome is deliberately ignored: a
// closed or full output changes neither the result nor the exit status. The
// descriptor is written directly, without stdio buffers, because the fixture
// agent writes to the same descriptor.
void writeOut(std::string_view text) noexcept {
  [[maybe_unused]] const std::error_code ignored = connector::writeAll(STDOUT_FILENO, text);
}

void writeVersion() noexcept {
  char line[128];
  const int n =
      std::snprintf(line, sizeof line, kVersionFormat, kVersion, kOperatingSystem, kArchitecture);
  if (n > 0) writeOut(std::string_view(line, static_cast<std::size_t>(n)));
}

// Passes a working command's failure up unchanged; its success text is written
// only after the command has succeeded.
[[nodiscard]] std::error_code succeedWith(std::error_code ec, std::string_view successText) {
  if (ec) return ec;
  writeOut(successText);
  return {};
}

}  // namespace

std::error_code run(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeOut(kBanner);
    return {};
  }
  const std::string& command = args[0];
  if (command == "version") {
    writeVersion();
    return {};
  }
  if (command == "status") {
    writeOut(kStatusLine);
    return {};
  }
  if (command == "demo") {
    if (args.size() != 2 || !connector::isAbsolutePath(args[1])) return connector::ErrInvalid;
    // From here on the user's Ctrl-C or kill ends the job with its run.
    connector::catchStopSignals();
    return succeedWith(driver::runDemo(args[1]), kDemoSuccessLine);
  }
  if (command == "local-test") {
    // All three paths are judged before the handler may touch any of them.
    if (args.size() != 4) return connector::ErrInvalid;
    for (std::size_t i = 1; i < 4; ++i) {
      if (!connector::isAbsolutePath(args[i])) return connector::ErrInvalid;
    }
    connector::catchStopSignals();
    return succeedWith(driver::runLocalTest(args[1], args[2], args[3]), kLocalTestSuccessLine);
  }
  if (command == "fixture-agent") {
    // The agent writes its own lines; further arguments are ignored.
    return runFixtureAgent();
  }
  return connector::ErrInvalid;
}

}  // namespace cli
