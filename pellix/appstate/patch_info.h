// A patch to send, and the builders of the chat actions a linked device changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "pellix/appstate/keys.h"
#include "pellix/types/jid.h"
#include "waCommon/WACommon.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace pellix::appstate {

struct MutationInfo {
  std::vector<std::string> Index{};
  int32_t Version = 0;
  // Its timestamp is overwritten when the patch is encoded.
  WAWebProtobufSyncAction::SyncActionValue Value{};
};

struct PatchInfo {
  base::Time Timestamp{};  // the zero time: now, at encoding
  WAPatchName Type{};
  std::vector<MutationInfo> Mutations{};
};

// mute_end in Unix milliseconds; muting without an end mutes for ever.
PatchInfo BuildMuteAbs(const types::JID& target, bool mute, std::optional<int64_t> mute_end);
PatchInfo BuildPin(const types::JID& target, bool pin);
// Archiving also unpins. A zero last_message_ts means now.
PatchInfo BuildArchive(const types::JID& target, bool archive, base::Time last_message_ts,
                       const WACommon::MessageKey* last_message_key);
PatchInfo BuildMarkChatAsRead(const types::JID& target, bool read, base::Time last_message_ts,
                              const WACommon::MessageKey* last_message_key);

}  // namespace pellix::appstate
