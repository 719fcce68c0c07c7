// The service's server names and the agent numbers of the address forms that carry one.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellix::types {

// Server parts of addresses, compared as exact, case-sensitive text.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";  // users by phone number
inline constexpr std::string_view LegacyUserServer = "c.us";             // older form of phone-number addresses
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view HiddenUserServer = "lid";  // users by LID
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";

// Agent numbers that the device-address form writes for the servers that imply one.
inline constexpr std::uint8_t WhatsAppDomain = 0;
inline constexpr std::uint8_t LIDDomain = 1;
inline constexpr std::uint8_t HostedDomain = 128;
inline constexpr std::uint8_t HostedLIDDomain = 129;

}  // namespace pellix::types
