// The user's directories, found the XDG way.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// $HOME when set, else the home directory of the process's user in the password database.
Result<std::string> UserHomeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::string> UserConfigDir();

}  // namespace base
