// Received messages classified into a message type and their stored content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/raw.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content_map.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Types that are never stored: callers drop such messages.
inline constexpr char kTypeProtocol[] = "protocol";
inline constexpr char kTypeUnknown[] = "unknown";

struct ExtractedContent {
  std::string type;              // a wire MessageType, or one of the two markers above
  base::json::RawJson content;   // empty for the markers
};

bool IsMarker(std::string_view type);

// The first matching kind decides: conversation, extended text, image, video, audio, document, sticker, contact,
// location, poll, reaction, then protocol messages; anything else is unknown. A key is written exactly when its
// protocol field is present. The media path, when not empty, goes into the media kinds as "mediaPath". No I/O.
ExtractedContent extractMessageContent(const WAWebProtobufsE2E::Message* message, std::string_view mediaPath);

// The quoted-message part of a context info; nullopt for an absent one.
std::optional<ContentMap> extractContextInfo(const WAWebProtobufsE2E::ContextInfo* info);

// The text before the first at sign (all of it when there is none).
std::string stripJIDServer(std::string_view address);

}  // namespace tolm::gateway::channel::whatsapp::mapper
