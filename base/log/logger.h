// A small structured logger: records of time, level, message and key=value attributes, written to sinks.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One key=value pair. The value keeps its kind so that formatters can render each kind their own way.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, bool, double, Error, Time>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Attr(std::string k, U v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}

  std::string key;
  Value value;
};

struct Record {
  Time time;  // in the local offset of the writing process
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Receives every record that passes the logger's level. Write may be called from any thread: each sink serialises
// its own output.
class Sink {
 public:
  virtual ~Sink();
  virtual void Write(const Record& record) = 0;
};

// Cheap to copy; copies share the sink.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Sink> sink, Level min = Level::kDebug);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  // A logger whose records start with these attributes (after the ones this logger already adds).
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;

  bool Enabled(Level level) const { return level >= min_; }
  Level MinLevel() const { return min_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_;
  std::shared_ptr<const std::vector<Attr>> with_;
};

// The level of a failure of work done under ctx: debug when the failure is ctx's own end (whoever ended ctx, an
// orderly stop among them, cut the work short, which is no fault of the work), otherwise `level`.
Level FailureLevel(const Context& ctx, const Error& err, Level level);

// The process-wide logger. Until SetDefault is called it writes the console line format to standard error at
// level debug.
Logger Default();
void SetDefault(Logger logger);

// The current wall time in this process's local offset, as records carry it.
Time LocalNow();

}  // namespace base::log
