/*
 * Reads the adapter's log level from the environment, validates it by the rules in its record, and
 * sets what new pairings report about themselves. The platform type is set by a static initializer
 * at load time, LoadConfig runs at start, and SetDeviceProps adds the OS name. Both property
 * updates change the device properties that pellix keeps for the whole process.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/config.h"

#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/pkg/validation/validate.h"
#include "pellix/store/client_payload.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace tolm::gateway::channel::whatsapp {

namespace {

// New pairings present themselves as a browser; the QR code's platform code follows from this. Set when the
// adapter is loaded, before any client can exist.
const bool kPlatformTypeSet = [] {
  pellix::store::UpdateDeviceProps(
      [](WACompanionReg::DeviceProps& props) { props.set_platformtype(WACompanionReg::DeviceProps::CHROME); });
  return true;
}();

}  // namespace

std::string getEnvOrDefault(std::string_view key, std::string_view def) {
  const char* value = std::getenv(std::string(key).c_str());
  // A string_view need not end in a null byte, so the key is copied before getenv reads it.
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

base::Result<Config> LoadConfig() {
  (void)kPlatformTypeSet;
  Config cfg{.LogLevel = getEnvOrDefault("PELLIX_LOG_LEVEL", "WARN")};
  auto failures = core::validation::Check(cfg);
  if (!failures.empty()) {
    return base::Fail(core::NewBaseError(core::CodeMissingEnvironmentVariable,
                                         "invalid pellix adapter config: " + core::validation::Report(failures)));
  }
  return cfg;
}

void SetDeviceProps(std::string_view productName) {
  if (base::TrimSpace(productName).empty()) return;
  pellix::store::UpdateDeviceProps(
      [name = std::string(productName)](WACompanionReg::DeviceProps& props) { props.set_os(name); });
}

}  // namespace tolm::gateway::channel::whatsapp
