#include "cli/execute.hpp"

#include "connector/error.hpp"

namespace cli {

// Placeholders until the local run driver lands.
std::error_code runDemo(const std::string&) { return connector::ErrInvalid; }
std::error_code runLocalTest(const std::string&, const std::string&, const std::string&) {
  return connector::ErrInvalid;
}

}  // namespace cli
