/*
 * Takes the update channel from the first source that still has text after trimming, so the result
 * is never empty: with both sources blank, the fixed name at the end applies.
 */
#include "desktop/src/updater/channel.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "desktop/src/lib/text.h"

namespace tolm::desktop::updater {

std::string update_channel(const std::optional<std::string>& env, const std::filesystem::path& data_dir) {
  if (env) {
    const std::string_view trimmed = TrimWhiteSpace(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::ifstream in(data_dir / kChannelFile, std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && ValidUtf8(text)) {
      const std::string_view trimmed = TrimWhiteSpace(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "stable";
}

std::optional<std::string> ChannelFromEnvironment() {
  const char* v = std::getenv(kChannelVariable);
  // Text that is not valid UTF-8 counts as unset, so update_channel goes on to the file.
  if (!v || !ValidUtf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace tolm::desktop::updater
