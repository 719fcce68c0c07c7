/*
 * Turns the configured data directory into a cleaned path by text alone, without creating or
 * checking the directory. resolveDataDir picks the base by the first character of the value, and
 * the configuration and home branches go through joinPath, which like the absolute branch ends in
 * cleanPath.
 */
#include "gateway/core/db/sqlite/data_dir.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/user_dirs.h"

namespace tolm::gateway::core::sqlite {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // lexically_normal keeps a trailing separator, as in "/srv/tolm/", so it is stripped here; the
  // size check preserves "/".
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view rel) {
  // Plain concatenation: std::filesystem's operator/ would let an absolute rel replace dir.
  std::string joined(dir);
  if (!rel.empty()) {
    joined += '/';
    joined += rel;
  }
  return cleanPath(joined);
}

base::Result<std::string> resolveDataDir(std::string_view raw) {
  if (raw.empty()) {
    auto config = base::UserConfigDir();
    if (!config) return base::Fail(base::Error::Wrap("sqlite store: resolve default data dir", config.error()));
    return joinPath(*config, "tolm");
  }
  if (raw.front() == '~') {
    auto home = base::UserHomeDir();
    if (!home) return base::Fail(base::Error::Wrap("sqlite store: expand ~", home.error()));
    std::string_view rest = raw.substr(1);
    // "~\data" is the Windows spelling of "~/data"; it means the same directory here.
    if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    return joinPath(*home, rest);
  }
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing, so it can be
  // returned as a Result.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(raw), ec);
  if (ec) {
    return base::Fail(base::Error::Wrap(fmt::format("sqlite store: resolve data dir {}", base::Quote(raw)),
                                        base::Error::New(ec.message())));
  }
  return cleanPath(abs.string());
}

}  // namespace tolm::gateway::core::sqlite
