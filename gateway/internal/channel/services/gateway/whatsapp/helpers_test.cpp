/*
 * Checks the small conversions the channel's event and snapshot code leans on, by comparing their
 * results with fixed expected values. The cases up to the JSON one work on literals alone. Only
 * the LID translation needs state: a saved device and a mapping written to its store before the
 * lookups.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"

#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "pellix/store/sqlstore/store_fixture_test.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

using pellix::types::JID;

// Without an at sign the whole text becomes the user on the default server, unaltered, so even a
// plus and blanks survive. Only text with an at sign is parsed, and only that can fail.
TEST(AdapterHelpersTest, ParseOrBuildJID) {
  struct Case {
    std::string_view in;
    std::string user, server;
    uint16_t device;
  } cases[] = {
      {"5511999", "5511999", "s.whatsapp.net", 0},
      {"+55 11 999", "+55 11 999", "s.whatsapp.net", 0},
      {"a.b.c", "a.b.c", "s.whatsapp.net", 0},  // no at sign: never parsed
      {"", "", "s.whatsapp.net", 0},
      {"123@g.us", "123", "g.us", 0},
      {"123:4@s.whatsapp.net", "123", "s.whatsapp.net", 4},
  };
  for (const auto& c : cases) {
    auto jid = parseOrBuildJID(c.in);
    // Stops the test here on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(jid.has_value()) << c.in;
    EXPECT_EQ(jid->User, c.user) << c.in;
    EXPECT_EQ(jid->Server, c.server) << c.in;
    EXPECT_EQ(jid->Device, c.device) << c.in;
  }
  // The same two dots pass in "a.b.c" above, which has no at sign.
  EXPECT_EQ(parseOrBuildJID("1.2.3@s.whatsapp.net").error().Text(), "unexpected number of dots in JID");
  EXPECT_EQ(parseOrBuildJID("1:2:3@s.whatsapp.net").error().Text(), "unexpected number of colons in JID");
}

// Only a colon before the at sign marks a device: "5511@server:443" keeps its ending, while
// "5511.1:3@lid" loses ":3" but keeps ".1".
TEST(AdapterHelpersTest, StripDeviceSuffix) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"5511:12@s.whatsapp.net", "5511@s.whatsapp.net"},
      {"5511@s.whatsapp.net", "5511@s.whatsapp.net"},
      {"5511:12", "5511"},
      {"5511@server:443", "5511@server:443"},
      {"5511.1:3@lid", "5511.1@lid"},
      {"", ""},
      {":7@lid", "@lid"},
  };
  for (const auto& c : cases) EXPECT_EQ(jidutil::StripDeviceSuffix(c.in), c.want) << c.in;
}

TEST(AdapterHelpersTest, BestContactName) {
  auto contact = [](std::string first, std::string full, std::string push, std::string business) {
    pellix::types::ContactInfo c;
    c.Found = true;
    c.FirstName = std::move(first);
    c.FullName = std::move(full);
    c.PushName = std::move(push);
    c.BusinessName = std::move(business);
    return c;
  };
  // Together these fix the order: push name, full name, business name, then first name as the last
  // resort. The lower-case "ana" tells the push name from the first name.
  EXPECT_EQ(bestContactName(contact("Ana", "", "", "")), "Ana");
  EXPECT_EQ(bestContactName(contact("Ana", "Ana Lima", "ana", "Loja")), "ana");
  EXPECT_EQ(bestContactName(contact("Ana", "Ana Lima", "", "Loja")), "Ana Lima");
  EXPECT_EQ(bestContactName(contact("Ana", "", "", "Loja")), "Loja");
  // The contact snapshot skips a contact whose name comes back empty.
  EXPECT_EQ(bestContactName(pellix::types::ContactInfo{}), "");
}

TEST(AdapterHelpersTest, MarshalContentDropsFailures) {
  EXPECT_EQ(MarshalContent(std::string("a<b")), "\"a\\u003cb\"");
  // Empty can stand for failure because no valid JSON text is empty.
  EXPECT_EQ(MarshalContent(0.0 / 0.0), "");  // NaN cannot be written
}

class ResolvePNTest : public pellix::sqlstore::testing::StoreTest {};

TEST_F(ResolvePNTest, TranslatesKnownLIDsOnly) {
  auto device = SavedDevice("5511999");
  const JID lid{"777", 0, 3, 0, "lid"};
  // The mapping is stored for device 0 yet found for device 3, whose number carries over to the
  // translated address.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(ctx_, JID{"777", 0, 0, 0, "lid"}, JID{"5511888", 0, 0, 0, "s.whatsapp.net"})
                  .has_value());
  EXPECT_EQ(resolvePN(device.get(), lid).String(), "5511888:3@s.whatsapp.net");
  EXPECT_EQ(resolvePN(device.get(), JID{"778", 0, 0, 0, "lid"}).String(), "778@lid");  // not known
  EXPECT_EQ(resolvePN(nullptr, lid).String(), "777:3@lid");                            // no device
  const JID pn{"5511888", 0, 0, 0, "s.whatsapp.net"};
  EXPECT_EQ(resolvePN(device.get(), pn), pn);  // other servers are never changed
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
