// App-state collections and the keys derived from one app-state sync key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pellix/util/bytes.h"

namespace pellix::appstate {

using WAPatchName = std::string;

inline constexpr std::string_view WAPatchCriticalBlock = "critical_block";
inline constexpr std::string_view WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view WAPatchRegularHigh = "regular_high";
inline constexpr std::string_view WAPatchRegular = "regular";
inline constexpr std::string_view WAPatchRegularLow = "regular_low";
// The five collections in the order a client syncs them all.
inline constexpr std::array<std::string_view, 5> AllPatchNames = {
    WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

struct ExpandedAppStateKeys {
  Bytes Index;
  Bytes ValueEncryption;
  Bytes ValueMAC;
  Bytes SnapshotMAC;
  Bytes PatchMAC;
};

// HKDF-SHA256 of the key data (empty salt, "WhatsApp Mutation Keys", 160 bytes) cut into five 32-byte keys.
ExpandedAppStateKeys expandAppStateKeys(ByteView key_data);

}  // namespace pellix::appstate
