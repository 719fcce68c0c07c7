// The standard-output logger of the Pellix library.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pellix/util/log/logger.h"

namespace pellix::log {

// Writes "hh:mm:ss.mmm<colour> [module LEVEL] message<reset>\n" (local time) with one write per line. `level` is a
// level name ("DEBUG", "INFO", "WARN", "ERROR", any case); an unknown name writes everything. `out` replaces standard
// output (for tests) and receives each whole line.
LoggerPtr Stdout(std::string module, std::string_view level, bool color,
                 std::function<void(std::string_view)> out = nullptr);

// The text of a level as lines carry it.
std::string_view LevelName(Level level);

}  // namespace pellix::log
