/*
 * Builds two kinds of message id from a time and random bytes. For each kind a pure function
 * computes the id from its arguments, and a generator feeds it the current time and fresh random
 * bytes, so fixed inputs give repeatable ids. The textual form goes through SHA-256, whereas the
 * numeric form packs its inputs directly into 64 bits.
 */
#include "pellix/send/message_id.h"

#include <chrono>

#include "pellix/types/servers.h"
#include "pellix/util/hashutil/hashutil.h"

namespace pellix::send {

std::string MessageIDFrom(int64_t unix_seconds, std::string_view own_user, ByteView random16) {
  Bytes input;
  // Just a capacity estimate to avoid regrowth; the hash covers what is actually appended.
  input.reserve(8 + own_user.size() + 8 + random16.size());
  const auto t = static_cast<uint64_t>(unix_seconds);
  // Highest byte first: 1700000000 is 0x6553F100 and becomes 00 00 00 00 65 53 F1 00.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(t >> shift));
  // Without an own user the "@" and the server are left out too, so the random bytes follow the
  // time directly.
  if (!own_user.empty()) {
    input.insert(input.end(), own_user.begin(), own_user.end());
    input.push_back('@');
    input.insert(input.end(), types::LegacyUserServer.begin(), types::LegacyUserServer.end());
  }
  input.insert(input.end(), random16.begin(), random16.end());
  const auto hash = hashutil::SHA256(input);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id = "3EB0";
  // Nine bytes at two digits each, high half first, give 18 digits, or 22 characters with the
  // prefix.
  for (size_t i = 0; i < 9; ++i) {
    id.push_back(kDigits[hash[i] >> 4]);
    id.push_back(kDigits[hash[i] & 0x0f]);
  }
  return id;
}

std::string GenerateMessageID(const std::optional<types::JID>& own) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The view points into own, which lives through the call. Just the user part enters the hash,
  // not the device.
  return MessageIDFrom(now, own ? std::string_view(own->User) : std::string_view(), RandomBytes(16));
}

int64_t FacebookMessageIDFrom(int64_t unix_millis, ByteView random4) {
  uint32_t r = 0;
  // Takes at most four bytes, the first being the most significant; a shorter input fills just the
  // low bytes.
  for (size_t i = 0; i < 4 && i < random4.size(); ++i) r = (r << 8) | random4[i];
  // The mask keeps the random part out of the time bits: 0xDEADBEEF is cut to 0x2DBEEF. The shift
  // is done unsigned, and the result stays positive while the milliseconds are below 2^41.
  return static_cast<int64_t>((static_cast<uint64_t>(unix_millis) << 22) | (r & 0x3fffffu));
}

int64_t GenerateFacebookMessageID() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return FacebookMessageIDFrom(now, RandomBytes(4));
}

}  // namespace pellix::send
