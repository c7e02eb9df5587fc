#include "connector/process_adapter.hpp"
