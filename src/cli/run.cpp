#include "cli/run.hpp"

#include "connector/error.hpp"

namespace cli {

std::error_code run(const std::vector<std::string>&) { return connector::ErrInvalid; }

}  // namespace cli
