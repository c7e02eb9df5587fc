/*
 * Turns the command line into one call of a command's function and passes its exit status back.
 * The command word is matched together with the number of arguments left once its options are
 * taken out, and whatever matches no form gets the usage text and kUsage. Apart from that, one
 * flag keeps whether the job's work is settled, which decides whether a stop signal may still be
 * how the program ends.
 */
#include "check/check.hpp"

#include <optional>
#include <string_view>

#include "check/report.hpp"

namespace check {
namespace {

constexpr std::string_view kUsageText =
    "usage: vantorin-check files CONFIG JOB [STATE]   what local-test would meet before the agent "
    "runs\n"
    "       vantorin-check agent [--stderr-limit BYTES] CONFIG JOB [STATE]\n"
    "                                                 run the job as local-test does in a scratch "
    "state directory, and judge it\n"
    "       vantorin-check run [--quiet] [--stderr-limit BYTES] CONFIG JOB STATE\n"
    "                                                 local-test itself, each step shown, and why "
    "it ended; --quiet: nothing unless it failed\n"
    "       vantorin-check state STATE                what a state directory holds, and what it "
    "means\n"
    "       vantorin-check state --follow STATE       each event as it is saved and delivered\n";

int usage() {
  // On standard output too: the user asked for it, or mistyped and needs it.
  say(kUsageText.substr(0, kUsageText.size() - 1));
  return kUsage;
}

// Starts false and is only ever set, so a settled job stays settled until the process ends.
bool settled = false;

// A count of bytes: digits, with K or M for KiB or MiB.
std::optional<std::size_t> byteCount(std::string_view text) {
  std::size_t unit = 1;
  if (text.ends_with('K') || text.ends_with('k')) unit = 1024;
  if (text.ends_with('M') || text.ends_with('m')) unit = 1024 * 1024;
  if (unit != 1) text.remove_suffix(1);
  // A suffix alone, such as "K", is refused here. Twelve digits at most keep the product below
  // 2^64 even with M: under 10^12 times 2^20 is about 1.05 * 10^18.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  // "64K" gives 64 * 1024 = 65536.
  return n * unit;
}

// Whether a command takes --quiet.
enum class Quiet { Refused, Allowed };

// Takes agent's and run's options from the front of `args` (after the
// command); false for one it does not know, or --quiet where it is not allowed.
bool takeOptions(std::vector<std::string>& args, Quiet quiet, Options& options) {
  // Index 0 is the command itself, which stays in place.
  std::size_t i = 1;
  while (i < args.size() && args[i].starts_with("--")) {
    if (args[i] == "--quiet" && quiet == Quiet::Allowed) {
      options.quiet = true;
      ++i;
    } else if (args[i] == "--stderr-limit" && i + 1 < args.size()) {
      const auto limit = byteCount(args[i + 1]);
      if (!limit) return false;
      options.stderrLimit = *limit;
      i += 2;
    } else {
      return false;
    }
  }
  // With the options gone, the caller can count operands: agent --stderr-limit 64K CONFIG JOB
  // shrinks from five entries to three.
  args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

}  // namespace

// Says nothing of whether a signal came; the caller must know that itself.
bool endsByStopSignal() { return !settled; }

void workSettled() { settled = true; }

int run(const std::vector<std::string>& given) {
  if (given.empty()) return usage();
  std::vector<std::string> args = given;
  const std::string command = args[0];
  if (command == "files" && (args.size() == 3 || args.size() == 4)) {
    return runFiles(args[1], args[2], args.size() == 4 ? args[3] : std::string());
  }
  Options options;
  // takeOptions must come before the size tests, since it shortens args; when it fails, no later
  // form matches "agent" and usage answers.
  if (command == "agent" && takeOptions(args, Quiet::Refused, options) &&
      (args.size() == 3 || args.size() == 4)) {
    return runAgent(args[1], args[2], args.size() == 4 ? args[3] : std::string(), options);
  }
  if (command == "run" && takeOptions(args, Quiet::Allowed, options) && args.size() == 4) {
    return runJob(args[1], args[2], args[3], options);
  }
  if (command == "state" && args.size() == 2) return runState(args[1]);
  if (command == "state" && args.size() == 3 && args[1] == "--follow") return followState(args[2]);
  return usage();
}

}  // namespace check
