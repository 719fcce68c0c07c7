// Receipt kinds and presence states.
#pragma once

#include <string>

#include "pellix/types/string_enum.h"

namespace pellix::types {

using ReceiptType = StringEnum<struct ReceiptTypeTag>;
// These constants are string objects, not integers, so they cannot be switch labels; DebugString
// therefore compares them one after another.
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeSender{"sender"};
inline const ReceiptType ReceiptTypeRetry{"retry"};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};
inline const ReceiptType ReceiptTypePlayedSelf{"played-self"};
inline const ReceiptType ReceiptTypeServerError{"server-error"};
inline const ReceiptType ReceiptTypeInactive{"inactive"};
// Comparison is by exact text, and the spellings mix hyphens and underscores, so "peer-msg" would
// not match this constant.
inline const ReceiptType ReceiptTypePeerMsg{"peer_msg"};
inline const ReceiptType ReceiptTypeHistorySync{"hist_sync"};

// For diagnosis: "types.ReceiptTypeRead" and so on for the four named kinds, "types.ReceiptType(\"x\")" for others.
std::string DebugString(const ReceiptType& type);

using Presence = StringEnum<struct PresenceTag>;
// The tag makes Presence a type of its own for overloads and templates. Both kinds still derive
// from std::string, so comparing one with a ReceiptType compiles and compares the texts.
inline const Presence PresenceAvailable{"available"};
inline const Presence PresenceUnavailable{"unavailable"};

using ChatPresence = StringEnum<struct ChatPresenceTag>;
inline const ChatPresence ChatPresenceComposing{"composing"};
inline const ChatPresence ChatPresencePaused{"paused"};

using ChatPresenceMedia = StringEnum<struct ChatPresenceMediaTag>;
inline const ChatPresenceMedia ChatPresenceMediaText{""};
inline const ChatPresenceMedia ChatPresenceMediaAudio{"audio"};

}  // namespace pellix::types
