#include "connector/journal.hpp"
