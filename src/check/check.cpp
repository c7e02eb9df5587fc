#include "check/check.hpp"

#include <string_view>

#include "check/report.hpp"

namespace check {
namespace {

constexpr std::string_view kUsageText =
    "usage: vantorin-check files CONFIG JOB [STATE]   what local-test would meet before the agent "
    "runs\n"
    "       vantorin-check agent CONFIG JOB [STATE]   run the job as local-test does in a scratch "
    "state directory, and judge it\n"
    "       vantorin-check run CONFIG JOB STATE       local-test itself, each step shown, and why "
    "it ended\n"
    "       vantorin-check state STATE                what a state directory holds, and what it "
    "means\n"
    "       vantorin-check state --follow STATE       each event as it is saved and delivered\n";

int usage() {
  // On standard output too: the user asked for it, or mistyped and needs it.
  say(kUsageText.substr(0, kUsageText.size() - 1));
  return kUsage;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "files" && (args.size() == 3 || args.size() == 4)) {
    return runFiles(args[1], args[2], args.size() == 4 ? args[3] : std::string());
  }
  if (command == "agent" && (args.size() == 3 || args.size() == 4)) {
    return runAgent(args[1], args[2], args.size() == 4 ? args[3] : std::string());
  }
  if (command == "run" && args.size() == 4) return runJob(args[1], args[2], args[3]);
  if (command == "state" && args.size() == 2) return runState(args[1]);
  if (command == "state" && args.size() == 3 && args[1] == "--follow") return followState(args[2]);
  return usage();
}

}  // namespace check
