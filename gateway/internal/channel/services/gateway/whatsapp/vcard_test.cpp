/*
 * Compares whole cards, so the order of the lines, the separators and the missing final line feed
 * are all pinned down.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/vcard.h"

#include <gtest/gtest.h>

namespace tolm::gateway::channel::whatsapp {
namespace {

TEST(VCard, FiveLinesWithoutOrganisationOrEmail) {
  gateway::SendContactInfo contact{.FullName = "Ana Souza", .PhoneNumber = "5511999990000"};
  EXPECT_EQ(buildVCardFromInfo(contact),
            "BEGIN:VCARD\nVERSION:3.0\nFN:Ana Souza\n"
            "TEL;type=CELL;type=VOICE;waid=5511999990000:+5511999990000\nEND:VCARD");
  // The same contact gains its two optional fields, which shows that their lines go between TEL
  // and END and leave the others unchanged.
  contact.Organization = "Tolm";
  contact.Email = "ana@example.com";
  EXPECT_EQ(buildVCardFromInfo(contact),
            "BEGIN:VCARD\nVERSION:3.0\nFN:Ana Souza\n"
            "TEL;type=CELL;type=VOICE;waid=5511999990000:+5511999990000\nORG:Tolm\nEMAIL:ana@example.com\n"
            "END:VCARD");
}

TEST(VCard, ALineBreakInAFieldCannotAddAProperty) {
  // Each field carries a character that needs escaping; the name's CRLF must come out as a single
  // escaped break.
  const gateway::SendContactInfo contact{.FullName = "Ana\r\nTEL:+1999",
                                         .PhoneNumber = "55\n11",
                                         .Organization = "A;B,C\\D",
                                         .Email = "x\ny"};
  // In these literals "\\n" is a backslash and an n, while "\n" is a real line end. The phone's
  // break must be escaped in both of its places.
  EXPECT_EQ(buildVCardFromInfo(contact),
            "BEGIN:VCARD\nVERSION:3.0\nFN:Ana\\nTEL:+1999\n"
            "TEL;type=CELL;type=VOICE;waid=55\\n11:+55\\n11\nORG:A\\;B\\,C\\\\D\nEMAIL:x\\ny\nEND:VCARD");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
