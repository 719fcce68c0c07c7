/*
 * Filters log calls by level, builds a record from each one that passes and hands it to the sink.
 * The level methods and the initializer-list Log lead to the vector overload of Log, which stamps
 * the local time and puts the logger's own attributes before those of the call. With leaves its
 * logger as it is and returns a copy that shares the sink. The process-wide logger is kept behind
 * a mutex and handed out by value, so logging through it does not hold that mutex.
 */
#include "base/log/logger.h"

#include <time.h>

#include <mutex>

#include "base/log/console_format.h"

namespace base::log {

Sink::~Sink() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kDebug, msg, attrs); }
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kInfo, msg, attrs); }
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kWarn, msg, attrs); }
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kError, msg, attrs); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked here as well as in the overload below, so that a dropped record does not cost a copy
  // of its attributes.
  if (!Enabled(level) || !sink_) return;
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level) || !sink_) return;
  Record r;
  r.time = LocalNow();
  r.level = level;
  r.message = std::string(msg);
  if (with_ && !with_->empty()) {
    r.attrs.reserve(with_->size() + attrs.size());
    // Copied and not moved, because other copies of this logger may share the same list.
    r.attrs = *with_;
    for (auto& a : attrs) r.attrs.push_back(std::move(a));
  } else {
    r.attrs = std::move(attrs);
  }
  sink_->Write(r);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger out = *this;
  // A new list is built because the old one may be shared; adding to it would change the records
  // of other loggers.
  auto all = std::make_shared<std::vector<Attr>>();
  if (with_) *all = *with_;
  for (auto& a : attrs) all->push_back(std::move(a));
  out.with_ = std::move(all);
  return out;
}

namespace {

struct DefaultHolder {
  std::mutex mu;  // guards logger
  Logger logger{std::make_shared<ConsoleSink>(2), Level::kDebug};
};

DefaultHolder& Holder() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static DefaultHolder* h = new DefaultHolder;
  return *h;
}

}  // namespace

Logger Default() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  // The copy shares ownership of the sink, so it goes on working if SetDefault replaces the logger
  // meanwhile.
  return h.logger;
}

void SetDefault(Logger logger) {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  std::swap(h.logger, logger);
  // the previous logger (and maybe its sink) is released after the lock, in `logger`'s destructor
}

Time LocalNow() {
  Time now = Time::Now();
  time_t t = static_cast<time_t>(now.Unix());
  struct tm local {};
  // The offset is looked up for this very instant, since daylight saving time can change it. If
  // the lookup fails, the time is returned without the local offset.
  if (localtime_r(&t, &local) == nullptr) return now;
  return now.In(static_cast<int32_t>(local.tm_gmtoff));
}

Level FailureLevel(const Context& ctx, const Error& err, Level level) {
  const std::optional<Error> end = ctx.Err();
  // While ctx has not ended there is no error to compare with, so a cancellation from elsewhere
  // keeps the caller's level.
  return end && err.Is(*end) ? Level::kDebug : level;
}

}  // namespace base::log
