// Order details and the bot directory against the scripted service.
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// An element whose content is the given text as bytes, the form that getStringChild reads.
Node Text(std::string tag, std::string text) { return Node{std::move(tag), {}, ToBytes(text)}; }

TEST_F(UsersTest, OrderDetails) {
  // The requested order id selects the answer: "bare" lacks the creation time, "none" has no order
  // element at all, and any other id gets the full order. One handler thus serves the successful
  // query and two of the failing ones.
  Answer("fb:thrift_iq", [](const Node& n) {
    auto id = n.GetChildByTag({"order"}).AttrGetter().OptionalString("id");
    if (id == "bare") return NodeList{Node{"order", {{"id", std::string("bare")}}, {}}};
    if (id == "none") return NodeList{};
    return NodeList{Node{
        "order",
        {{"id", std::string("O1")}, {"creation_ts", std::string("1700000000")}},
        NodeList{Node{"price", {},
                      NodeList{Text("subtotal", "1500"), Text("total", "99999999999999999999"), Text("currency", "EUR"),
                               Text("price_status", "provided")}},
                 Node{"catalog", {}, NodeList{Text("id", "C9")}},
                 Node{"product", {},
                      NodeList{Text("id", "P1"), Text("name", "Tea"), Text("price", "500"), Text("currency", "EUR"),
                               Text("quantity", "2x"),
                               Node{"image", {}, NodeList{Text("id", "I1"), Text("url", "https://x/i")}},
                               Node{"variant_info", {}, NodeList{Text("properties", "green")}}}},
                 Node{"product", {}, NodeList{Text("id", "P2"), Text("quantity", "3")}}}}};
  });
  auto got = C().GetOrderDetails(ctx_, "O1", "dG9r");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The token appears in the request exactly as passed in, which shows that it is not decoded on
  // the way. The picture dimensions are fixed and do not depend on the caller.
  EXPECT_EQ(Shape(Sent("fb:thrift_iq").at(0)),
            "<iq smax_id=\"5\" to=\"s.whatsapp.net\" type=\"get\" xmlns=\"fb:thrift_iq\"><order id=\"O1\" "
            "op=\"get\"><image_dimensions><width>100</width><height>100</height></image_dimensions><token>dG9r</token>"
            "</order></iq>");
  EXPECT_EQ(got->ID, "O1");
  EXPECT_EQ(got->CreatedAt.Unix(), 1700000000);
  EXPECT_EQ(got->CatalogID, "C9");
  EXPECT_EQ(got->Price.Subtotal, 1500);
  // The answer's total has twenty digits, while the largest signed 64-bit value,
  // 9223372036854775807, has nineteen. The parser therefore clamps it to that limit.
  EXPECT_EQ(got->Price.Total, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(got->Price.PriceStatus, "provided");
  ASSERT_EQ(got->Products.size(), 2u);
  // The quantity "2x" has a trailing letter, so the number is rejected as a whole and becomes 0,
  // yet the product stays in the list.
  EXPECT_EQ(got->Products[0].Quantity, 0);
  EXPECT_EQ(got->Products[0].ImageURL, "https://x/i");
  EXPECT_EQ(got->Products[0].VariantInfo.Properties, "green");
  EXPECT_EQ(got->Products[1].ID, "P2");
  EXPECT_EQ(got->Products[1].Quantity, 3);
  // The second product has nothing but an id and a quantity. Its missing name reads as empty and
  // does not make the order fail.
  EXPECT_EQ(got->Products[1].Name, "");

  auto bare = C().GetOrderDetails(ctx_, "bare", "t");
  ASSERT_FALSE(bare.has_value());
  // The id is present in this answer, so the text names just the missing creation time.
  EXPECT_EQ(bare.error().Text(), "[didn't find required attribute 'creation_ts']");
  auto none = C().GetOrderDetails(ctx_, "none", "t");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "missing <order> element in response to order query");
  // From here on the namespace answers with an error, so the id "O1", which succeeded above, now
  // fails. The text shows the prefix that the order query puts before the service's error.
  AnswerError("fb:thrift_iq", 500, "boom");
  auto failed = C().GetOrderDetails(ctx_, "O1", "t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to send order IQ: info query returned status 500: boom");
}

TEST_F(UsersTest, BotListAndProfiles) {
  const types::JID bot = PN("13135550002");
  // The answer holds three bot entries in two sections. The "featured" section repeats the first
  // bot under persona "p9", so a result that mixed the sections would show up in the size and
  // persona checks below.
  Answer("bot", [&](const Node&) {
    return NodeList{Node{"bot", {},
                         NodeList{Node{"section", {{"type", std::string("all")}},
                                       NodeList{Node{"bot", {{"jid", bot}, {"persona_id", std::string("p1")}}, {}},
                                                Node{"bot", {}, {}}}},
                                  Node{"section", {{"type", std::string("featured")}},
                                       NodeList{Node{"bot", {{"jid", bot}, {"persona_id", std::string("p9")}}, {}}}}}}};
  });
  auto list = C().GetBotListV2(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(Shape(Sent("bot").at(0)), "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"bot\"><bot v=\"2\"/></iq>");
  // Two entries come from the "all" section and none from "featured".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].BotJID, bot);
  EXPECT_EQ((*list)[0].PersonaID, "p1");
  // The second entry had no attributes. It is kept with an empty address, so callers of the list
  // can meet such entries.
  EXPECT_TRUE((*list)[1].BotJID.IsEmpty());

  // Both users carry the same address, but the first has a full profile and the second an empty
  // one. This shows that results are not merged by address and that an empty profile still yields
  // an entry.
  Answer("usync", [&](const Node&) {
    Node profile{"profile",
                 {{"persona_id", std::string("p1")}},
                 NodeList{Text("name", "Helper"), Text("description", "Helps"), Text("category", "tools"),
                          Node{"default", {}, {}},
                          Node{"commands", {},
                               NodeList{Text("description", "Things"),
                                        Node{"command", {}, NodeList{Text("name", "/imagine"), Text("description", "Draw")}}}},
                          Node{"prompts", {},
                               NodeList{Node{"prompt", {}, NodeList{Text("emoji", "🍵"), Text("text", "Tea?")}}}}}};
    NodeList users{Node{"user", {{"jid", bot}}, NodeList{Node{"bot", {}, NodeList{std::move(profile)}}}},
                   Node{"user", {{"jid", bot}}, NodeList{Node{"bot", {}, NodeList{Node{"profile", {}, {}}}}}}};
    return NodeList{Node{"usync", {}, NodeList{Node{"list", {}, std::move(users)}}}};
  });
  auto profiles = C().GetBotProfiles(ctx_, {{bot, "p1"}});
  ASSERT_TRUE(profiles.has_value()) << profiles.error().Text();
  auto sent = Sent("usync");
  ASSERT_EQ(sent.size(), 1u);
  // The requested persona travels inside the user's own entry, while the query part names just the
  // profile version.
  EXPECT_EQ(Shape(sent[0]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"usync\"><usync context=\"interactive\" index=\"0\" "
            "last=\"true\" mode=\"query\"><query><bot><profile v=\"1\"/></bot></query><list><user "
            "jid=\"13135550002@s.whatsapp.net\"><bot><profile persona_id=\"p1\"/></bot></user></list></usync></iq>");
  ASSERT_EQ(profiles->size(), 2u);
  const auto& p = (*profiles)[0];
  EXPECT_EQ(p.Name, "Helper");
  // The flag comes from the mere presence of the "default" child, which has no content here.
  EXPECT_TRUE(p.IsDefault);
  EXPECT_EQ(p.PersonaID, "p1");
  // The "commands" element has a description of its own next to the command entries, and that one
  // must not be confused with the description "Draw" of the single command.
  EXPECT_EQ(p.CommandsDescription, "Things");
  ASSERT_EQ(p.Commands.size(), 1u);
  EXPECT_EQ(p.Commands[0].Name, "/imagine");
  // A prompt is flattened to one string: the emoji, a space and the text.
  EXPECT_EQ(p.Prompts, std::vector<std::string>{"🍵 Tea?"});
  const auto& q = (*profiles)[1];
  // Without the "default", "commands" and "prompts" children the matching fields stay at their
  // defaults.
  EXPECT_FALSE(q.IsDefault);
  EXPECT_TRUE(q.Commands.empty());
  EXPECT_EQ(q.CommandsDescription, "");
}

}  // namespace
}  // namespace pellix::testing
