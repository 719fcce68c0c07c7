// Business profiles, links, the own contact link, status text and the blocklist against the scripted service.
#include "pellix/usync/users.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

TEST_F(UsersTest, BusinessProfile) {
  Answer("w:biz", [](const Node&) {
    // The profile holds a child named other among the hours, a config without times and the option
    // commerce twice; the checks below show how the parser treats each.
    Node profile{
        "profile",
        {{"jid", PN("42")}},
        NodeList{Node{"address", {}, ToBytes("1 Main St")}, Node{"email", {}, ToBytes("a@b.c")},
                 Node{"business_hours", {{"timezone", std::string("UTC")}},
                      NodeList{Node{"business_hours_config",
                                    {{"day_of_week", std::string("mon")}, {"mode", std::string("open_24h")}}, {}},
                               Node{"other", {}, {}}}},
                 Node{"categories", {}, NodeList{Node{"category", {{"id", std::string("9")}}, ToBytes("Shop")}}},
                 Node{"profile_options", {},
                      NodeList{Node{"commerce", {}, ToBytes("1")}, Node{"commerce", {}, ToBytes("2")},
                               Node{"cart", {}, ToBytes("on")}}}}};
    return NodeList{Node{"business_profile", {}, NodeList{std::move(profile)}}};
  });
  auto got = C().GetBusinessProfile(ctx_, PN("42"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Shape(Sent("w:biz").at(0)),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"w:biz\"><business_profile v=\"244\"><profile "
            "jid=\"42@s.whatsapp.net\"/></business_profile></iq>");
  EXPECT_EQ(got->JID, PN("42"));
  EXPECT_EQ(got->Address, "1 Main St");
  EXPECT_EQ(got->Email, "a@b.c");
  EXPECT_EQ(got->BusinessHoursTimeZone, "UTC");
  ASSERT_EQ(got->BusinessHours.size(), 1u);
  EXPECT_EQ(got->BusinessHours[0].Mode, "open_24h");
  EXPECT_EQ(got->BusinessHours[0].OpenTime, "");
  ASSERT_EQ(got->Categories.size(), 1u);
  EXPECT_EQ(got->Categories[0].Name, "Shop");
  // The second commerce value replaces the first, and std::map makes the comparison independent of
  // the order sent.
  EXPECT_EQ(got->ProfileOptions, (std::map<std::string, std::string>{{"cart", "on"}, {"commerce", "2"}}));

  // In order: no business_profile element, a profile without a jid, and no profile at all. The
  // last two share one text.
  const std::vector<std::pair<NodeList, std::string>> failures = {
      {{}, "missing <business_profile> element in response to business profile query"},
      {{Node{"business_profile", {}, NodeList{Node{"profile", {}, {}}}}}, "missing jid in business profile"},
      {{Node{"business_profile", {}, {}}}, "missing jid in business profile"},
  };
  for (const auto& [answer, text] : failures) {
    // Each round replaces the scripted answer. The handler captures its nodes by value, so it
    // holds its own copy to return.
    Answer("w:biz", [answer](const Node&) { return answer; });
    auto bad = C().GetBusinessProfile(ctx_, PN("42"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), text);
  }
}

// One handler serves both kinds of link and the own link, and the requests are checked afterwards
// by their position.
TEST_F(UsersTest, LinksResolveFromCodesAndFullLinks) {
  Answer("w:qr", [](const Node& n) {
    const auto& qr = n.GetChildByTag({"qr"});
    auto code = qr.AttrGetter().OptionalString("code");
    // The handler answers by the code attribute. The own-link request carries none, so it falls
    // through to the last return.
    if (code == "MSG") {
      return NodeList{Node{"qr",
                           {{"jid", PN("5")}, {"notify", std::string("Shop")}},
                           NodeList{Node{"message", {}, ToBytes("Hi there")},
                                    Node{"business",
                                         {{"is_signed", std::string("true")},
                                          {"verified_name", std::string("Shop Ltd")},
                                          {"verified_level", std::string("high")}},
                                         {}}}}};
    }
    if (code == "QR") return NodeList{Node{"qr", {{"jid", PN("6")}, {"type", std::string("contact")}}, {}}};
    if (code == "HALF") return NodeList{Node{"qr", {{"jid", PN("7")}}, {}}};
    return NodeList{Node{"qr", {{"code", std::string("OWN")}}, {}}};
  });
  // The host and path in front and the query behind must go, leaving MSG; the first sent request
  // below proves it.
  auto biz = C().ResolveBusinessMessageLink(ctx_, "https://wa.me/message/MSG?src=x");
  ASSERT_TRUE(biz.has_value()) << biz.error().Text();
  EXPECT_EQ(biz->JID, PN("5"));
  EXPECT_EQ(biz->PushName, "Shop");
  EXPECT_EQ(biz->Message, "Hi there");
  EXPECT_TRUE(biz->IsSigned);
  EXPECT_EQ(biz->VerifiedName, "Shop Ltd");
  EXPECT_EQ(biz->VerifiedLevel, "high");
  auto qr = C().ResolveContactQRLink(ctx_, "https://api.whatsapp.com/qr/QR");
  ASSERT_TRUE(qr.has_value()) << qr.error().Text();
  EXPECT_EQ(qr->JID, PN("6"));
  EXPECT_EQ(qr->Type, "contact");
  // The QR answer has no notify, which is accepted for a contact link.
  EXPECT_EQ(qr->PushName, "");
  // Missing required attributes: the target comes back in the error with the problems.
  auto half = C().ResolveContactQRLink(ctx_, "HALF");
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().Text(), "[didn't find required attribute 'type']");
  // Payload gives a pointer, so it is checked for null before the next line reads the JID.
  ASSERT_NE(half.error().Payload<types::ContactQRLinkTarget>(), nullptr);
  EXPECT_EQ(half.error().Payload<types::ContactQRLinkTarget>()->JID, PN("7"));
  auto own = C().GetContactQRLink(ctx_, true);
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_EQ(*own, "OWN");

  auto sent = Sent("w:qr");
  // The order is MSG, QR, HALF and the own link, so index 3 is the revoke request.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Shape(sent[0]), "<iq type=\"get\" xmlns=\"w:qr\"><qr code=\"MSG\"/></iq>");
  EXPECT_EQ(Shape(sent[1]), "<iq type=\"get\" xmlns=\"w:qr\"><qr code=\"QR\"/></iq>");
  // The attributes are printed by name, so action comes before type although the request lists
  // type first.
  EXPECT_EQ(Shape(sent[3]), "<iq type=\"set\" xmlns=\"w:qr\"><qr action=\"revoke\" type=\"contact\"/></iq>");

  // From here on requests in this namespace fail with 404, to exercise the wrapping of the
  // not-found error.
  AnswerError("w:qr", 404, "item-not-found");
  auto gone = C().ResolveBusinessMessageLink(ctx_, "X");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "that business message link does not exist or has been revoked");
  // The readable text must not hide the cause: the same error still matches the IQ error.
  EXPECT_TRUE(IsIQError(gone.error(), ErrIQNotFound));
  auto goneQR = C().ResolveContactQRLink(ctx_, "X");
  ASSERT_FALSE(goneQR.has_value());
  EXPECT_TRUE(goneQR.error().Is(ErrContactQRLinkNotFound));
}

// Cases in order: query removed, second prefix, bare code left whole, an empty code whose query is
// kept, and an http link that matches no https prefix.
TEST(LinkPrefixes, Strip) {
  const std::vector<std::string> prefixes = {"https://wa.me/qr/", "https://api.whatsapp.com/qr/"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://wa.me/qr/ABC?x=1", "ABC"},
      {"https://api.whatsapp.com/qr/ABC", "ABC"},
      {"ABC?x=1", "ABC?x=1"},
      {"https://wa.me/qr/?x", "?x"},
      {"http://wa.me/qr/ABC", "http://wa.me/qr/ABC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(usync::stripURLPrefix(in, prefixes), out) << in;
}

TEST_F(UsersTest, StatusTextGoesThroughTheQueryEndpoint) {
  Answer("w:mex", [](const Node&) { return NodeList{Node{"result", {}, ToBytes(R"({"data":{}})")}}; });
  // No text is set, so text is written as null while the emoji key is left out.
  types::SetStatusInput none;
  none.Duration = 3600;
  ASSERT_TRUE(C().SetStatusMessage(ctx_, none).has_value());
  // No duration is set here, and 0 is still written to the request.
  types::SetStatusInput both;
  both.Text = "Away <3";
  both.Emoji = types::SetStatusEmoji{"🌴"};
  ASSERT_TRUE(C().SetStatusMessage(ctx_, both).has_value());
  auto sent = Sent("w:mex");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].GetChildByTag({"query"}).AttrGetter().OptionalString("query_id"), "9152604461510864");
  // std::get throws when the query content is not bytes, so a wrong form fails the test instead of
  // comparing as empty.
  auto body = [](const Node& n) { return ToString(std::get<Bytes>(n.GetChildByTag({"query"}).Content)); };
  EXPECT_EQ(body(sent[0]), R"({"variables":{"input":{"text":null,"ephemeral_duration_sec":3600}}})");
  EXPECT_EQ(body(sent[1]),
            "{\"variables\":{\"input\":{\"text\":\"Away \\u003c3\",\"emoji\":{\"content\":\"🌴\"},"
            "\"ephemeral_duration_sec\":0}}}");
}

TEST_F(UsersTest, Blocklist) {
  // The stored pair lets the updates below find the LID for 30 and the phone number for 300
  // without asking the service.
  C().Store->LIDs->PutLIDMapping(ctx_, LID("300"), PN("30"));
  // The three children are a good item, an item with a malformed jid and an element with another
  // tag.
  Answer("blocklist", [](const Node&) {
    return NodeList{Node{"list",
                         {{"dhash", std::string("d1")}},
                         NodeList{Node{"item", {{"jid", LID("300")}}, {}}, Node{"item", {{"jid", std::string("x@y@z")}}, {}},
                                  Node{"other", {{"jid", PN("31")}}, {}}}}};
  });
  auto list = C().GetBlocklist(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->DHash, "d1");
  // The malformed jid is dropped and logged once, while the element named other is counted, since
  // the tag does not matter: 300 and 31 remain.
  ASSERT_EQ(list->JIDs.size(), 2u);
  EXPECT_EQ(list->JIDs[1], PN("31"));
  EXPECT_EQ(lines_->Count("Ignoring contact blocked data with unexpected attributes"), 1);

  // Blocking by phone number or by LID must lead to the same request; unblocking sends the LID
  // alone.
  ASSERT_TRUE(C().UpdateBlocklist(ctx_, PN("30"), events::BlocklistChangeActionBlock).has_value());
  ASSERT_TRUE(C().UpdateBlocklist(ctx_, LID("300"), events::BlocklistChangeActionBlock).has_value());
  ASSERT_TRUE(C().UpdateBlocklist(ctx_, LID("300"), events::BlocklistChangeActionUnblock).has_value());
  auto sent = Sent("blocklist");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Shape(sent[0]), "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"blocklist\"/>");
  const std::string block =
      "<iq to=\"s.whatsapp.net\" type=\"set\" xmlns=\"blocklist\"><item action=\"block\" jid=\"300@lid\" "
      "pn_jid=\"30@s.whatsapp.net\"/></iq>";
  EXPECT_EQ(Shape(sent[1]), block);
  EXPECT_EQ(Shape(sent[2]), block);
  EXPECT_EQ(Shape(sent[3]),
            "<iq to=\"s.whatsapp.net\" type=\"set\" xmlns=\"blocklist\"><item action=\"unblock\" jid=\"300@lid\"/></iq>");

  // A phone number without a stored LID asks the service first, and fails when it has none either.
  Answer("usync", [](const Node&) {
    return NodeList{Node{"usync", {}, NodeList{Node{"list", {}, NodeList{Node{"user", {{"jid", PN("32")}}, {}}}}}}};
  });
  auto unknown = C().UpdateBlocklist(ctx_, PN("32"), events::BlocklistChangeActionBlock);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "no LID found for 32@s.whatsapp.net from server");
  EXPECT_EQ(Sent("usync").size(), 1u);
  // The count is still 4, so the failed update sent no blocklist request.
  EXPECT_EQ(Sent("blocklist").size(), 4u);
}

}  // namespace
}  // namespace pellix::testing
