// What happens at program start, before any command is parsed: the
// configuration records are registered with their static initial values and
// the category log file is opened.
#pragma once

namespace veyra::cli {

void prepareProcess();

}  // namespace veyra::cli
