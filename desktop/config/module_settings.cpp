/*
 * Builds the JSON settings of the deep-link and updater modules; just the updater's depend on the
 * arguments.
 */
#include "desktop/config/module_settings.h"

namespace tolm::desktop::config {

ModuleSettings module_settings(std::string_view update_endpoint, std::string_view update_public_key) {
  ModuleSettings settings;
  settings.emplace("deep-link", boost::json::object{{"desktop", boost::json::object{{"schemes", boost::json::array{"tolm"}}}}});
  // endpoints is an array even for one address, and both views are copied into JSON strings.
  settings.emplace("updater", boost::json::object{
                                  {"endpoints", boost::json::array{boost::json::string(update_endpoint)}},
                                  {"pubkey", boost::json::string(update_public_key)},
                              });
  return settings;
}

}  // namespace tolm::desktop::config
