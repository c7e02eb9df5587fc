#include "cli/execute.hpp"
