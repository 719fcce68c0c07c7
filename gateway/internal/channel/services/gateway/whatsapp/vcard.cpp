/*
 * Builds the card as one string, passing each contact field through the escaping before it is
 * placed among the fixed property names.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/vcard.h"

#include <string_view>

namespace tolm::gateway::channel::whatsapp {
namespace {

// vCard 3.0 text escaping: backslash, comma, semicolon and line breaks.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\r':
        // Skips the line feed of a CRLF pair, so the pair yields one escaped break; a lone
        // carriage return yields one too.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string buildVCardFromInfo(const gateway::SendContactInfo& contact) {
  // Escaped once and used twice, as the waid parameter and after the "+" added below, so the
  // number is given without its own plus.
  const std::string phone = Escape(contact.PhoneNumber);
  std::string card = "BEGIN:VCARD\nVERSION:3.0\nFN:" + Escape(contact.FullName) + "\n";
  card += "TEL;type=CELL;type=VOICE;waid=" + phone + ":+" + phone + "\n";
  if (!contact.Organization.empty()) card += "ORG:" + Escape(contact.Organization) + "\n";
  if (!contact.Email.empty()) card += "EMAIL:" + Escape(contact.Email) + "\n";
  card += "END:VCARD";
  return card;
}

}  // namespace tolm::gateway::channel::whatsapp
