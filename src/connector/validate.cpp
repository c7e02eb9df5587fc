#include "connector/records.hpp"
