// What happens at program start, before any command is parsed: the
// category log file is opened.
#pragma once

namespace veyra::cli {

// Opens the category log file. The process's records need nothing here:
// daemon::ProcessRecords lists the stored ones when it is made.
void prepareProcess();

}  // namespace veyra::cli
