#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace cli {

// The fixed line shown on standard error for every failure, with its line feed.
inline constexpr char kFailureLine[] =
    "Connector operation failed; retained state may contain details. No production connection was "
    "made.\n";

// Dispatches the arguments after the program's name: the informational
// commands print their texts; "demo", "local-test" and "fixture-agent" run
// after their argument checks, and a success text follows on standard output.
// ErrInvalid for a bad command line (nothing touched); a handler's failure
// unchanged otherwise. Writes to descriptors 1 and 2 are not checked.
[[nodiscard]] std::error_code run(const std::vector<std::string>& args);

}  // namespace cli
