// What happens at program start, before any command is parsed: the
// configuration records are registered with their initial values and the
// category log file is opened.
#pragma once

#include "daemon/process_records.hpp"

namespace veyra::cli {

// Registers `records` (and the store's own records) for the database to
// save at creation and load at start. `records` must live as long as the
// process: the program's entry keeps them in a static.
void prepareProcess(daemon::ProcessRecords& records);

}  // namespace veyra::cli
