#include "desktop/src/lib/shell_log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>

namespace tolm::desktop::log {

namespace {

struct Facility {
  std::mutex mu;  // guards loggers (the sinks lock themselves)
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Facility& TheFacility() {
  static Facility* facility = new Facility();  // lives to the very end, for lines logged during exit
  return *facility;
}

}  // namespace

std::shared_ptr<spdlog::logger> Target(std::string_view target) {
  Facility& f = TheFacility();
  std::lock_guard lock(f.mu);
  auto it = f.loggers.find(target);
  if (it != f.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), f.sinks);
  logger->set_level(spdlog::level::trace);
  // Every line reaches the files at once: the log is read while the shell runs and after it ended abruptly.
  logger->flush_on(spdlog::level::trace);
  f.loggers.emplace(std::string(target), logger);
  return logger;
}

void AddSink(spdlog::sink_ptr sink) { TheFacility().sinks->add_sink(std::move(sink)); }
void RemoveSink(const spdlog::sink_ptr& sink) { TheFacility().sinks->remove_sink(sink); }

}  // namespace tolm::desktop::log
