#include "connector/json.hpp"
