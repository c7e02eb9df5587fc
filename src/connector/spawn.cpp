#include "connector/spawn.hpp"
