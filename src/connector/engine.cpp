#include "connector/engine.hpp"
