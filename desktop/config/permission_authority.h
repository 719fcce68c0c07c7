// Which module commands the console pages may call, and from which windows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/glob.h"
#include "desktop/config/permission_catalogue.h"

namespace tolm::desktop::config {

// Local: pages that the shell serves from its own embedded assets. Remote: pages whose URL matches the pattern.
struct LocalContext {};
struct RemoteContext {
  base::Glob url;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct ResolvedCommand {
  std::optional<uint64_t> scope;
  std::vector<base::Glob> windows;   // matched against the calling window's label
  std::vector<base::Glob> webviews;  // matched against the calling webview's label
  ExecutionContext context = LocalContext{};
};

using CommandMap = std::map<std::string, std::vector<ResolvedCommand>>;

struct ResolvedPermissions {
  CommandMap allowed;
  CommandMap denied;
  bool check_app_commands = false;
};

// The 117 granted module commands, each for the windows "boot-error" and "main". An error when a window pattern
// does not compile.
base::Result<ResolvedPermissions> resolved_permissions();

// Who is calling: the window and webview labels, and the URL of the calling page when it is not one of the
// shell's own pages (nullopt for a local page).
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::optional<std::string_view> remote_url;
};

class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, ResolvedPermissions resolved);

  // A module command ("plugin:<module>|<command>") runs only when a record of the allowed map matches the caller
  // and none of the denied map does; the shell's own commands run unless application commands are checked.
  base::Status Decide(std::string_view command, const Caller& caller) const;

  const PermissionCatalogue& Catalogue() const { return catalogue_; }
  const CommandMap& Allowed() const { return resolved_.allowed; }
  const CommandMap& Denied() const { return resolved_.denied; }
  bool ChecksAppCommands() const { return resolved_.check_app_commands; }

 private:
  static bool Matches(const ResolvedCommand& rc, const Caller& caller);
  static bool AnyMatches(const CommandMap& map, std::string_view command, const Caller& caller);

  PermissionCatalogue catalogue_;
  ResolvedPermissions resolved_;
};

}  // namespace tolm::desktop::config
