#include "connector/time.hpp"
