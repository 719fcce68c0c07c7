// Routes a page's command: only from the app's own pages, module commands through the permission authority,
// everything else to the shell's handler. The answer goes back as one JSON envelope text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "desktop/config/permission_authority.h"
#include "desktop/framework/command.h"

namespace tolm::desktop::framework {

// {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_envelope(const CommandAnswer& answer);
Reject reject_text(std::string_view text);

class CommandRouter {
 public:
  // `app_origin` is the origin of the pages served from the embedded assets, e.g. "tolm-app://localhost".
  CommandRouter(const config::PermissionAuthority& authority, std::string app_origin);

  void SetAppHandler(AppCommandHandler handler) { app_handler_ = std::move(handler); }
  void AddModuleCommand(std::string key, ModuleCommand command);

  // True when the page at `url` is one of the app's own pages.
  bool IsAppPage(std::string_view url) const;

  // `message` is the page's JSON text {"cmd": name, "args": {...}}. `reply` gets the envelope, at most once.
  void Handle(std::string_view message, std::string_view window, std::string_view page_url,
              std::function<void(std::string)> reply) const;

 private:
  const config::PermissionAuthority& authority_;
  std::string app_origin_;
  AppCommandHandler app_handler_;
  std::map<std::string, ModuleCommand, std::less<>> modules_;
};

}  // namespace tolm::desktop::framework
