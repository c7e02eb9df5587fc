#include "connector/context.hpp"
