// A rule of the code broken at run time (a task group stopped from one of its own tasks, one of our own locks taken
// while a database transaction is open): a bug, never an input. Test builds end the process at once with the report,
// so that every test that reaches the faulty path fails where it happened; shipped programs log it and go on.
#pragma once

#include <string_view>

namespace base {

// Reports `what` (one line naming the rule and the parties). Returns only when programming errors are not fatal.
void ProgrammingError(std::string_view what);

// Whether ProgrammingError ends the process. Off in shipped programs; test programs turn it on by linking
// tolm_strict_checks, whose initialiser calls SetProgrammingErrorsFatal(true) before main.
bool ProgrammingErrorsFatal();
void SetProgrammingErrorsFatal(bool fatal);

}  // namespace base
