#include "connector/fixture_relay.hpp"
