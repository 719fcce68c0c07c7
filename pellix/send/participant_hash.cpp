/*
 * Reduces a device list to a short text that does not depend on the order of the list, though a
 * repeated device changes it.
 */
#include "pellix/send/participant_hash.h"

#include <algorithm>

#include "pellix/util/hashutil/hashutil.h"

namespace pellix::send {

std::string participantListHashV2(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  const auto hash = hashutil::SHA256(AsBytes(all));
  // Six bytes make exactly 8 base64 characters, so the result is 10 characters long with its
  // prefix.
  std::string b64 = Base64Encode(ByteView(hash.data(), 6));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "2:" + b64;
}

}  // namespace pellix::send
