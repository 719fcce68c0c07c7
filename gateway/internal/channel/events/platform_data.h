// Records that travel inside message payloads (`platformData`), and the documentation-only event record.
#pragma once

#include <string>
#include <tuple>

#include "base/json/raw.h"
#include "base/json/record.h"

namespace tolm::gateway::channel::events {

namespace platform_detail {
using base::json::Field;
using base::json::Omit;
inline constexpr std::string_view kRequired = "required";
}  // namespace platform_detail

// Inside `platformData` of the account's own messages.
struct WhatsAppChannelMessageSentPlatformData {
  bool IsGroup = false;

  static constexpr auto Fields() {
    using R = WhatsAppChannelMessageSentPlatformData;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "IsGroup", .key = "isGroup", .member = &R::IsGroup, .rules = kRequired},
    };
  }
};

// Inside `platformData` of everyone else's messages.
struct WhatsAppChannelMessageReceivedPlatformData {
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsGroup = false;
  std::string PushName{};

  static constexpr auto Fields() {
    using R = WhatsAppChannelMessageReceivedPlatformData;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "IsEphemeral", .key = "isEphemeral", .member = &R::IsEphemeral, .rules = kRequired},
        Field{.name = "IsViewOnce", .key = "isViewOnce", .member = &R::IsViewOnce, .rules = kRequired},
        Field{.name = "IsGroup", .key = "isGroup", .member = &R::IsGroup, .rules = kRequired},
        Field{.name = "PushName", .key = "pushName", .member = &R::PushName, .rules = kRequired},
    };
  }
};

// Listed in the API document only; nothing builds it. `Metadata` holds a JSON object.
struct InternalChannelMessageSentPlatformData {
  base::json::RawJson Metadata{};

  static constexpr auto Fields() {
    using R = InternalChannelMessageSentPlatformData;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "Metadata", .key = "metadata", .member = &R::Metadata, .rules = kRequired},
    };
  }
};

// Listed in the API document only; nothing builds it. `Metadata` holds a JSON object.
struct InternalChannelMessageReceivedPlatformData {
  base::json::RawJson Metadata{};

  static constexpr auto Fields() {
    using R = InternalChannelMessageReceivedPlatformData;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "Metadata", .key = "metadata", .member = &R::Metadata, .rules = kRequired},
    };
  }
};

// Listed in the API document only; nothing builds it.
struct ChannelEvent {
  std::string Name{};
  base::json::RawJson Payload{};

  static constexpr auto Fields() {
    using R = ChannelEvent;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Payload", .key = "payload", .member = &R::Payload},
    };
  }
};
}  // namespace tolm::gateway::channel::events
