/*
 * Maps the colour and font texts of a text status to an ARGB number and a protobuf font value.
 * Neither function reports an error: input it cannot use ends in a default or in the digits read
 * so far.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/status_style.h"

#include <utility>

#include "base/strconv.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

uint32_t LeadingHex(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    const int digit = base::HexDigitValue(c);
    if (digit < 0) break;
    // Each digit shifts the earlier ones up by four bits, so "12zz56" stops at 0x12 without
    // padding. Callers pass at most eight characters, which just fill 32 bits.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

}  // namespace

uint32_t parseColorToARGB(std::string_view color) {
  if (color.starts_with('#')) color.remove_prefix(1);
  if (color.size() == 6) return 0xFF000000u | LeadingHex(color);
  if (color.size() == 8) return LeadingHex(color);
  return kDefaultStatusColor;
}

WAWebProtobufsE2E::ExtendedTextMessage::FontType StatusFont(std::string_view name) {
  using Font = WAWebProtobufsE2E::ExtendedTextMessage;
  static constexpr std::pair<std::string_view, Font::FontType> kFonts[] = {
      {"SYSTEM_TEXT", Font::SYSTEM_TEXT},
      {"FB_SCRIPT", Font::FB_SCRIPT},
      {"SYSTEM_BOLD", Font::SYSTEM_BOLD},
      {"MORNINGBREEZE_REGULAR", Font::MORNINGBREEZE_REGULAR},
      {"CALISTOGA_REGULAR", Font::CALISTOGA_REGULAR},
      {"EXO2_EXTRABOLD", Font::EXO2_EXTRABOLD},
      {"COURIERPRIME_BOLD", Font::COURIERPRIME_BOLD},
  };
  // "SYSTEM" has no row: it reaches its value through the fallback below, like an unknown name.
  for (const auto& [text, font] : kFonts) {
    if (name == text) return font;
  }
  return Font::SYSTEM;
}

}  // namespace tolm::gateway::channel::whatsapp
