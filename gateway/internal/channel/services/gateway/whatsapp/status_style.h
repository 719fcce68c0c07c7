// The look of a text status: its background colour and its font, from the names the API takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp {

// Opaque green, for a status without a colour or with one that is not six or eight characters long.
inline constexpr uint32_t kDefaultStatusColor = 0xFF1B8755;

// "#RRGGBB" (opaque) or "#AARRGGBB", the "#" optional. The leading hexadecimal digits are read and the rest ignored,
// so a text that starts with no digit reads as 0 (opaque black for six characters). Never fails.
uint32_t parseColorToARGB(std::string_view color);

// The font of the exact, case-sensitive name; SYSTEM for an empty or unknown one.
WAWebProtobufsE2E::ExtendedTextMessage::FontType StatusFont(std::string_view name);

}  // namespace tolm::gateway::channel::whatsapp
