/*
 * Checks both lookups as plain input and output pairs, with the fallbacks beside the accepted
 * forms.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/status_style.h"

#include <gtest/gtest.h>

namespace tolm::gateway::channel::whatsapp {
namespace {

TEST(StatusStyle, Colours) {
  // The length is judged before the digits: "#abcd" gets the default, while "zzzzzz" has an
  // accepted length and yields only the opaque alpha.
  const struct {
    const char* text;
    uint32_t argb;
  } cases[] = {
      {"#123456", 0xFF123456}, {"abcdef", 0xFFABCDEF}, {"#80FF0000", 0x80FF0000}, {"#abcd", kDefaultStatusColor},
      {"", kDefaultStatusColor}, {"zzzzzz", 0xFF000000}, {"zzzzzzzz", 0}, {"12zz56", 0xFF000012},
  };
  // The streamed text names the failing row.
  for (const auto& c : cases) EXPECT_EQ(parseColorToARGB(c.text), c.argb) << c.text;
}

TEST(StatusStyle, FontsByExactName) {
  using Font = WAWebProtobufsE2E::ExtendedTextMessage;
  EXPECT_EQ(StatusFont("COURIERPRIME_BOLD"), Font::COURIERPRIME_BOLD);
  EXPECT_EQ(StatusFont("SYSTEM_TEXT"), Font::SYSTEM_TEXT);
  EXPECT_EQ(StatusFont("system_text"), Font::SYSTEM);
  EXPECT_EQ(StatusFont(""), Font::SYSTEM);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
