/*
 * Checks the builders that need neither client nor media store. Most cases sit in a table that
 * pairs a builder call with the expected message in protobuf text form; the comparison covers the
 * whole message, so an extra field fails as surely as a missing one. Contacts and poll option
 * names have their own tests, because they return a result or a list instead of a bare message.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/message_builder.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolm::gateway::channel::whatsapp {
namespace {

namespace wa = WAWebProtobufsE2E;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Malformed text is
// therefore reported and the comparison still runs on whatever was parsed.
wa::Message FromText(const std::string& text) {
  wa::Message msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

void ExpectMessage(const wa::Message& got, const std::string& want) {
  const wa::Message expected = FromText(want);
  // Equals also tells a field set to its default from an unset one. That is why the expected texts
  // spell out entries such as conversation: "" or degreesLatitude: 0.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, expected))
      << "got:\n" << got.DebugString() << "want:\n" << expected.DebugString();
}

struct BuilderCase {
  std::string name;
  // Deferred, so the builder runs inside the loop, under the trace that names its case.
  std::function<wa::Message()> build;
  std::string want;  // text form of the message
};

TEST(MessageBuilder, PlainBuildersFillExactlyTheirFields) {
  const std::vector<BuilderCase> cases = {
      {"text", [] { return buildTextMessage({.Text = "hi"}); }, R"(conversation: "hi")"},
      {"text with quote and preview fields",
       [] {
         // The preview fields are filled on purpose: the expected message has only the text and
         // the quoted id, which proves the others are not copied.
         return buildTextMessage({.Text = "re",
                                  .QuotedMessageID = "3EB0AA",
                                  .LinkPreview = true,
                                  .Title = "t",
                                  .Description = "d",
                                  .ThumbnailURL = "https://x/t.jpg"});
       },
       R"(extendedTextMessage { text: "re" contextInfo { stanzaID: "3EB0AA" } })"},
      {"forward", [] { return buildForwardMessage(); }, R"(conversation: "")"},
      {"location with name and address",
       [] { return buildLocationMessage({.Latitude = -23.5, .Longitude = 46.25, .Name = "Home", .Address = "Rua 1"}); },
       R"(locationMessage { degreesLatitude: -23.5 degreesLongitude: 46.25 name: "Home" address: "Rua 1" })"},
      {"location at zero without names", [] { return buildLocationMessage({}); },
       R"(locationMessage { degreesLatitude: 0 degreesLongitude: 0 })"},
      {"list",
       [] {
         // Covers the optional parts together: one row with a description and one without, plus a
         // section with no title and no rows, which must still appear with an empty title.
         return buildListMessage("Menu", "Pick one", "Open", "",
                                 {{.Title = "Food",
                                   .Rows = {{.Title = "Soup", .Description = "hot", .RowID = "r1"},
                                            {.Title = "Salad", .RowID = "r2"}}},
                                  {.Title = "", .Rows = {}}});
       },
       R"(listMessage { title: "Menu" description: "Pick one" buttonText: "Open" listType: SINGLE_SELECT
            sections { title: "Food" rows { title: "Soup" description: "hot" rowID: "r1" }
                                     rows { title: "Salad" rowID: "r2" } }
            sections { title: "" } })"},
      {"list with footer and empty texts", [] { return buildListMessage("", "", "", "Bye", {}); },
       R"(listMessage { title: "" description: "" buttonText: "" listType: SINGLE_SELECT footerText: "Bye" })"},
      {"buttons",
       [] {
         // Each argument has a distinct text, so swapping title, description and footer would show
         // up in the comparison.
         return buildButtonMessage("Hello", "Choose", "small print",
                                   {{.ButtonID = "b1", .DisplayText = "Yes"}, {.ButtonID = "b2", .DisplayText = "No"}});
       },
       R"(buttonsMessage { text: "Hello" contentText: "Choose" footerText: "small print" headerType: TEXT
            buttons { buttonID: "b1" buttonText { displayText: "Yes" } type: RESPONSE }
            buttons { buttonID: "b2" buttonText { displayText: "No" } type: RESPONSE } })"},
      {"buttons without title or footer", [] { return buildButtonMessage("", "", "", {}); },
       R"(buttonsMessage { contentText: "" headerType: TEXT })"},
      {"status text default look", [] { return buildStatusTextMessage({.Type = "TEXT", .Content = "hey", .Caption = "x"}); },
       R"(extendedTextMessage { text: "hey" backgroundArgb: 4279994197 font: SYSTEM })"},
      {"status text colour and font",
       [] {
         // Six digits get a full alpha byte: 0xFF112233 is 4279312947 in decimal, the form
         // protobuf text uses.
         return buildStatusTextMessage(
             {.Type = "TEXT", .Content = "yo", .BackgroundColor = "#112233", .Font = "COURIERPRIME_BOLD"});
       },
       R"(extendedTextMessage { text: "yo" backgroundArgb: 4279312947 font: COURIERPRIME_BOLD })"},
      {"status text eight digits, unknown font",
       [] {
         // With eight digits the first two are the alpha, and the leading # may be missing:
         // 0x80112233 is 2148606515. The font name is not matched in lower case and ends as
         // SYSTEM.
         return buildStatusTextMessage(
             {.Type = "TEXT", .Content = "", .BackgroundColor = "80112233", .Font = "system_bold"});
       },
       R"(extendedTextMessage { text: "" backgroundArgb: 2148606515 font: SYSTEM })"},
      {"status text four digits is the default colour",
       [] { return buildStatusTextMessage({.Type = "TEXT", .Content = "a", .BackgroundColor = "#abcd", .Font = "FB_SCRIPT"}); },
       R"(extendedTextMessage { text: "a" backgroundArgb: 4279994197 font: FB_SCRIPT })"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure, as the comparison itself does not know which row it is
    // checking.
    SCOPED_TRACE(c.name);
    ExpectMessage(c.build(), c.want);
  }
}

// Covers the three sizes that matter: one contact, several and none. The second contact also has
// an organisation and an email, so the optional vCard lines are checked as well.
TEST(MessageBuilder, ContactsOneOrAnArray) {
  const gateway::SendContactInfo ana{.FullName = "Ana", .PhoneNumber = "5511999990000"};
  const gateway::SendContactInfo bo{.FullName = "Bo", .PhoneNumber = "4930123", .Organization = "Tolm",
                                    .Email = "bo@example.com"};
  // Cards are compared in full, including line order, the number repeated as waid and with a
  // leading plus, and no line break after END:VCARD.
  const std::string anaCard =
      "BEGIN:VCARD\nVERSION:3.0\nFN:Ana\nTEL;type=CELL;type=VOICE;waid=5511999990000:+5511999990000\nEND:VCARD";
  const std::string boCard =
      "BEGIN:VCARD\nVERSION:3.0\nFN:Bo\nTEL;type=CELL;type=VOICE;waid=4930123:+4930123\nORG:Tolm\n"
      "EMAIL:bo@example.com\nEND:VCARD";

  auto one = buildContactMessage({ana});
  // ASSERT stops the test here, because the lines below dereference the result.
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_contactmessage());
  EXPECT_FALSE(one->has_contactsarraymessage());
  EXPECT_EQ(one->contactmessage().displayname(), "Ana");
  EXPECT_EQ(one->contactmessage().vcard(), anaCard);

  auto two = buildContactMessage({ana, bo});
  ASSERT_TRUE(two.has_value());
  // The two shapes exclude each other: an array must not come with a single contact beside it.
  EXPECT_FALSE(two->has_contactmessage());
  const auto& array = two->contactsarraymessage();
  EXPECT_EQ(array.displayname(), "2 contacts");
  // Must hold before the entries are read by index.
  ASSERT_EQ(array.contacts_size(), 2);
  EXPECT_EQ(array.contacts(0).displayname(), "Ana");
  EXPECT_EQ(array.contacts(0).vcard(), anaCard);
  EXPECT_EQ(array.contacts(1).displayname(), "Bo");
  EXPECT_EQ(array.contacts(1).vcard(), boCard);

  auto none = buildContactMessage({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no contacts provided");
}

TEST(MessageBuilder, PollOptionNamesKeepRequestOrder) {
  // The repeated "b" shows that names are neither sorted nor made unique.
  EXPECT_EQ(pollOptionNames({.Name = "Q", .Options = {{"b"}, {"a"}, {"b"}}, .SelectableCount = 1}),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(pollOptionNames({}).empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
