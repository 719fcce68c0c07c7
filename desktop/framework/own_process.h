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

// Starts the program again, in its current version (launch_path), with the same arguments and environment, then
// ends this process with exit code 0. Returns only when the new process could not be started; this one then keeps running.
base::Status restart_process();

}  // namespace tolm::desktop::framework
