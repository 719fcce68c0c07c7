// Message ids: "3EB0" and 18 upper-case hex digits of a hash over the time, the own user and random bytes; and the
// numeric ids of Messenger mode (milliseconds in the high bits, random low bits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"

namespace pellix::send {

// The id for these inputs: the first 9 bytes of SHA-256 over the Unix seconds (8 bytes big-endian), then
// "user@c.us" when there is an own user, then the 16 random bytes.
std::string MessageIDFrom(int64_t unix_seconds, std::string_view own_user, ByteView random16);
// The same with the current time and fresh random bytes; `own` is the client's own JID when it has one.
std::string GenerateMessageID(const std::optional<types::JID>& own);

// (Unix milliseconds << 22) | the low 22 bits of the big-endian 32-bit random value.
int64_t FacebookMessageIDFrom(int64_t unix_millis, ByteView random4);
int64_t GenerateFacebookMessageID();

}  // namespace pellix::send
