#include "cli/fixture_agent.hpp"

#include "connector/error.hpp"

namespace cli {

// Placeholder until the fixture agent lands.
std::error_code runFixtureAgent() { return connector::ErrInvalid; }

}  // namespace cli
