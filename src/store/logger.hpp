// Logging is its own library now (src/log); this path stays so that code
// written against it keeps building. New code includes "log/logger.hpp".
#pragma once

#include "log/logger.hpp"
