/*
 * Splits failure text at colons, collects the pieces that parse as daemon error codes, and offers
 * a remedy when one of them is the data directory lock. The reason is searched before the retained
 * lines.
 */
#include "desktop/src/sidecars/remedy.h"

#include "desktop/src/lib/text.h"

namespace tolm::desktop::sidecars {


std::vector<client::DaemonErrorCode> error_codes_in(std::string_view text) {
  std::vector<client::DaemonErrorCode> codes;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // Without a further colon the count is npos, which takes the rest. "open: DATA_DIR_LOCKED"
    // gives "open" and " DATA_DIR_LOCKED", trimmed before parsing.
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (auto code = client::ParseDaemonErrorCode(TrimWhiteSpace(piece))) codes.push_back(*code);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return codes;
}

std::optional<Remedy> remedy_of(std::string_view reason, const std::vector<std::string>& lines) {
  auto names_lock = [](std::string_view text) {
    for (auto code : error_codes_in(text)) {
      if (code == client::DataDirLocked()) return true;
    }
    return false;
  };
  if (names_lock(reason)) return Remedy::ReleaseDataDirLock;
  for (const auto& line : lines) {
    if (names_lock(line)) return Remedy::ReleaseDataDirLock;
  }
  return std::nullopt;
}

}  // namespace tolm::desktop::sidecars
