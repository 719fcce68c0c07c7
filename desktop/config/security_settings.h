// The security settings of the console pages: one content-security policy, everything else off or empty.
#pragma once

#include <string>
#include <string_view>

namespace tolm::desktop::config {

struct SecuritySettings {
  std::string csp;
  // Nothing is exempt from the per-page extension, no prototype freezing, no extra headers, no capabilities,
  // no asset-protocol scope and no isolation: these are the framework's defaults and are not modelled.
  bool freeze_prototype = false;
};

// The policy text: default-src, style-src, img-src and connect-src, joined by "; ".
std::string content_security_policy(std::string_view cloud_origin, std::string_view analytics_origin);

SecuritySettings security_settings(std::string_view cloud_origin, std::string_view analytics_origin);

}  // namespace tolm::desktop::config
