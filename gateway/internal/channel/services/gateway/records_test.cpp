/*
 * Checks which contact name wins and which JSON keys the message contents are written with.
 */
#include "gateway/internal/channel/services/gateway/records.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace tolm::gateway::channel::gateway {
namespace {

TEST(IndividualContactInfo, DisplayNamePrefersPushThenFullThenBusinessThenFirst) {
  // PushName and FullName are empty, so the loop gets to BusinessName, which still beats
  // FirstName.
  EXPECT_EQ((IndividualContactInfo{.FirstName = "Ana", .BusinessName = "Loja"}).DisplayName(), "Loja");
  EXPECT_EQ((IndividualContactInfo{.FirstName = "Ana", .FullName = "Ana Lima", .PushName = "Aninha",
                                   .BusinessName = "Loja"})
                .DisplayName(),
            "Aninha");
  EXPECT_EQ((IndividualContactInfo{.FirstName = "Ana", .FullName = "Ana Lima"}).DisplayName(), "Ana Lima");
  EXPECT_EQ((IndividualContactInfo{.FirstName = "Ana"}).DisplayName(), "Ana");
  EXPECT_EQ(IndividualContactInfo{}.DisplayName(), "");
}

TEST(MessageContent, WrittenWithTheFieldNamesAsKeys) {
  // SenderID is left unset and still expected as "": empty fields are written, not dropped.
  SendReactionContent reaction{.Key = {.RemoteID = "55@s.whatsapp.net", .FromMe = true, .ID = "3EB0"},
                               .Reaction = "👍"};
  EXPECT_EQ(*base::json::Marshal(reaction),
            R"({"Key":{"RemoteID":"55@s.whatsapp.net","FromMe":true,"ID":"3EB0","SenderID":""},"Reaction":"👍"})");
  MessageContent content = SendPollContent{.Name = "Q", .Options = {{"a"}, {"b"}}, .SelectableCount = 1};
  ASSERT_TRUE(std::holds_alternative<SendPollContent>(content));
  // Marshal gets the alternative taken out of the variant, not the variant itself.
  EXPECT_EQ(*base::json::Marshal(std::get<SendPollContent>(content)),
            R"({"Name":"Q","Options":[{"OptionName":"a"},{"OptionName":"b"}],"SelectableCount":1})");
  // Its Fields() names the key "text", so this one is lower case, unlike the contents above.
  EXPECT_EQ(*base::json::Marshal(InternalTextContent{.Text = "oi"}), R"({"text":"oi"})");
}

}  // namespace
}  // namespace tolm::gateway::channel::gateway
