// The running program as the system sees it: its executable and the arguments it was started with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::framework {

base::Result<std::filesystem::path> own_executable();
// argv as the process received it, argv[0] included.
base::Result<std::vector<std::string>> own_arguments();

// Set in the environment of a process that restart_process started, and in no other: a relaunch brings the same
// arguments as the first start, links among them, but is the shell's successor, not a start that brings links.
inline constexpr const char* kRelaunchVariable = "TOLM_RELAUNCHED";

// Starts the program again, in its current version (launch_path), with the same arguments and environment plus
// kRelaunchVariable, then ends this process with exit code 0. Returns only when the new process could not be
// started; this one then keeps running.
base::Status restart_process();

// True when this process was started by restart_process. Removes the mark, so that nothing this process starts
// inherits it; call it before any other thread runs.
bool take_relaunch_mark();

}  // namespace tolm::desktop::framework
