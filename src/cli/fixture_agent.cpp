#include "cli/fixture_agent.hpp"
