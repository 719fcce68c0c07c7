/*
 * Provides one shared logger that drops every line; Enabled is false for each level, so the
 * helpers skip even the formatting.
 */
#include "pellix/util/log/logger.h"

namespace pellix::log {
namespace {

class NoopLogger final : public Logger {
 public:
  LoggerPtr Sub(std::string_view) const override { return Noop(); }
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string) const override {}
};

}  // namespace

const LoggerPtr& Noop() {
  static const LoggerPtr instance = std::make_shared<NoopLogger>();
  return instance;
}

}  // namespace pellix::log
