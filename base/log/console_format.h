// The gateway's console line: time of day, level tag, message and key=value attributes, with ANSI colours.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log/logger.h"

namespace base::log {

// "DBG", "INF", "WRN", "ERR".
std::string_view LevelTag(Level level);

// One line, ending in a line feed, e.g. (escape codes aside) "9:41PM INF message started port=8080 path=\"a b\"".
// The time of day is taken in the record time's own offset. Colours are always written: the time and attribute keys
// faint, INF bright green, WRN bright yellow, ERR bright red, DBG plain.
std::string FormatConsoleLine(const Record& record);

// An attribute value as the console line writes it: quoted (with escapes) when empty or holding a space, '=', '"' or
// a character that does not print.
std::string FormatConsoleValue(const Attr::Value& value);

// Writes console lines to a file descriptor (standard error by default), one whole line per write, one at a time.
// The descriptor is not owned.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(int fd = 2) : fd_(fd) {}
  void Write(const Record& record) override;

 private:
  std::mutex mu_;  // serialises writes to fd_, so that records never interleave
  int fd_;
};

}  // namespace base::log
