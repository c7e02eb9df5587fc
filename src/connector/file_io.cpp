#include "connector/file_io.hpp"
