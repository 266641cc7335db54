// Logging is its own library now (src/log); this path stays so that code
// written against it keeps building. New code includes "log/log_limit.hpp".
#pragma once

#include "log/log_limit.hpp"
