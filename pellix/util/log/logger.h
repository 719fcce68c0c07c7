// The logging interface of the Pellix library: lines with a module path and a level, never the gateway's structured
// logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pellix::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Implementations are immutable after construction and may be used from any thread. The formatting helpers take fmt
// format strings; nothing is formatted for a level the logger drops.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Errorf(fmt::format_string<A...> format, A&&... args) const {
    Emit(Level::kError, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> format, A&&... args) const {
    Emit(Level::kWarn, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> format, A&&... args) const {
    Emit(Level::kInfo, format, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) const {
    Emit(Level::kDebug, format, std::forward<A>(args)...);
  }

  // A logger for a sub-module of this one.
  virtual std::shared_ptr<const Logger> Sub(std::string_view module) const = 0;
  virtual bool Enabled(Level level) const = 0;
  // One formatted line at a level.
  virtual void Write(Level level, std::string message) const = 0;

 private:
  template <class... A>
  void Emit(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (Enabled(level)) Write(level, fmt::format(format, std::forward<A>(args)...));
  }
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The logger that discards everything.
const LoggerPtr& Noop();

}  // namespace pellix::log
