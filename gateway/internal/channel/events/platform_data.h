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

// Inside `platformData` of "channel.gateway_disconnected" when the gateway's own stop ended the connection: the
// channel was live, stays stored as it was, and the next start reconnects it.
struct GatewayStopPlatformData {
  bool GatewayStop = false;

  static constexpr auto Fields() {
    using R = GatewayStopPlatformData;
    using namespace platform_detail;
    return std::tuple{
        Field{.name = "GatewayStop", .key = "gatewayStop", .member = &R::GatewayStop, .rules = kRequired},
    };
  }
};

// Whether a disconnection's platform data says that the gateway's own stop ended it.
inline bool IsGatewayStop(const base::json::RawJson& platformData) {
  if (platformData.empty()) return false;
  GatewayStopPlatformData data;
  return base::json::Unmarshal(std::string_view(platformData.text), data) && data.GatewayStop;
}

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
