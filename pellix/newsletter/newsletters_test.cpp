// The query endpoint and the newsletter operations against the scripted service.
#include "pellix/newsletter/newsletters.h"
#include "pellix/store/client_payload.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// In text form this is 120363000000000001@newsletter, the address the expected requests below
// spell out. The zeros leave the other parts of the address unset, so a parsed newsletter id can
// be compared with it whole.
const types::JID kChannel{"120363000000000001", 0, 0, 0, "newsletter"};

// Scripts the query endpoint for the newsletter tests. A test first installs an answer, then calls
// the client, and last reads the requests back with Sent, taking the query id and the JSON body
// from each one's "query" child.
class NewslettersTest : public UsersTest {
 protected:
  newsletter::Newsletters& N() { return Internals(C()).newsletters(); }
  // Answers every MEX query with this result text.
  void MexAnswer(std::string json, binary::AttrMap attrs = {}) {
    // The handler does not look at the request, so every operation gets the same result until
    // another answer is installed. The text and attributes are captured by copy because the
    // handler runs after this method has returned.
    Answer("w:mex", [json, attrs](const Node&) { return NodeList{Node{"result", attrs, ToBytes(json)}}; });
  }
  std::string QueryID(const Node& iq) { return iq.GetChildByTag({"query"}).AttrGetter().OptionalString("query_id"); }
  // std::get throws when the content is not bytes, so a query with child nodes or no content fails
  // the test instead of comparing as empty text.
  std::string Body(const Node& iq) { return ToString(std::get<Bytes>(iq.GetChildByTag({"query"}).Content)); }
};

TEST(QueryIDs, Translation) {
  // Each row holds the web flag, the id put in and the id expected. With the flag set an id stays
  // as it is. Without it two ids may lead to the same one, as 6388546374527196 and
  // 9926858900719341 do, and an id without a translation passes through. The last row is the first
  // id less its final digit: it must stay unchanged, which shows that only whole ids are matched.
  const std::vector<std::tuple<bool, std::string, std::string>> cases = {
      {true, "6563316087068696", "6563316087068696"},   {false, "6563316087068696", "9779843322044422"},
      {false, "6388546374527196", "8621797084555037"},  {false, "9926858900719341", "8621797084555037"},
      {false, "6234210096708695", "27527996220149684"}, {false, "9800646650009898", "25403502652570342"},
      {false, "9152604461510864", "9152604461510864"},  {false, "656331608706869", "656331608706869"},
  };
  for (const auto& [web, in, out] : cases) EXPECT_EQ(newsletter::convertQueryID(web, in), out) << web << " " << in;
}

TEST_F(NewslettersTest, InfoRequestAndAnswer) {
  // The query id expected below is the untranslated one. That holds only for a web client, so the
  // precondition is checked first and a changed payload shows up here rather than as a puzzling id
  // mismatch.
  ASSERT_TRUE(C().Store->GetClientPayload().has_webinfo());
  // The answer has numbers written as strings and enumerations in upper case. The expectations
  // below want them converted: "42" becomes the number 42 and "ACTIVE" becomes "active".
  MexAnswer(R"({"data":{"xwa2_newsletter":{"id":"120363000000000001@newsletter","state":{"type":"ACTIVE"},
    "thread_metadata":{"creation_time":"1700000000","invite":"AbC","name":{"text":"News","id":"1","update_time":"1700000000000000"},
    "description":{"text":"","id":"","update_time":"0"},"subscribers_count":"42","verification":"VERIFIED","picture":null,
    "preview":{"url":"u","id":"p","type":"PREVIEW","direct_path":"/d","hash":"AQID"},"settings":{"reaction_codes":{"value":"ALL"}}},
    "viewer_metadata":{"mute":"ON","role":"SUBSCRIBER"}}}})");
  auto info = C().GetNewsletterInfo(ctx_, kChannel);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // There are two layers to unwrap: the result tells whether the query failed, and the optional
  // inside it whether the answer held a newsletter.
  ASSERT_TRUE(info->has_value());
  const auto& m = **info;
  EXPECT_EQ(m.ID, kChannel);
  EXPECT_EQ(m.State.Type, "active");
  EXPECT_EQ(m.ThreadMeta.CreationTime.Unix(), 1700000000);
  EXPECT_EQ(m.ThreadMeta.InviteCode, "AbC");
  EXPECT_EQ(m.ThreadMeta.Name.Text, "News");
  EXPECT_EQ(m.ThreadMeta.SubscriberCount.value, 42);
  EXPECT_EQ(m.ThreadMeta.VerificationState, "verified");
  EXPECT_FALSE(m.ThreadMeta.Picture.has_value());
  // The hash travels as base64: "AQID" stands for the three bytes 1, 2 and 3.
  EXPECT_EQ(m.ThreadMeta.Preview.Hash, std::string("\x01\x02\x03"));
  ASSERT_TRUE(m.ViewerMeta.has_value());
  EXPECT_EQ(m.ViewerMeta->Mute, "on");
  EXPECT_EQ(m.ViewerMeta->Role, "subscriber");

  // A whole link is passed, with a query part at its end. The second body below must hold just
  // "AbC", so both the address prefix and everything from the question mark on have to be cut off.
  ASSERT_TRUE(C().GetNewsletterInfoWithInvite(ctx_, "https://whatsapp.com/channel/AbC?x=y").has_value());
  auto sent = Sent("w:mex");
  ASSERT_EQ(sent.size(), 2u);
  // Only the first 84 characters are compared, which is exactly the text up to the end of the
  // opening query tag. The body after it is checked on its own below.
  EXPECT_EQ(Shape(sent[0]).substr(0, 84),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"w:mex\"><query query_id=\"6563316087068696\">");
  // Bodies are compared as text, so the order of the JSON members counts too. A lookup by address
  // asks for the viewer's metadata; the lookup by invitation below does not.
  EXPECT_EQ(Body(sent[0]),
            R"({"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":true,)"
            R"("input":{"key":"120363000000000001@newsletter","type":"JID"}}})");
  EXPECT_EQ(Body(sent[1]),
            R"({"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,)"
            R"("input":{"key":"AbC","type":"INVITE"}}})");
}

TEST_F(NewslettersTest, MexAnswerProblems) {
  struct Case {
    std::string name;
    NodeList answer;
    std::string error;
  };
  // The cases fail at successive stages: no result element, a result holding nodes instead of
  // bytes, a format that is refused, and text that does not parse. The "argo" body is valid JSON,
  // so its error shows that the format attribute is examined before the body.
  const std::vector<Case> cases = {
      {"no result", {}, "missing <result> element in mex response"},
      {"children", {Node{"result", {}, NodeList{Node{"x", {}, {}}}}},
       "unexpected content type []binary.Node in mex response"},
      {"argo", {Node{"result", {{"format", std::string("argo")}}, ToBytes("{}")}}, "argo decoding is currently broken"},
      {"not json", {Node{"result", {}, ToBytes("{")}}, "failed to unmarshal graphql response: "},
  };
  for (const auto& tc : cases) {
    Answer("w:mex", [answer = tc.answer](const Node&) { return answer; });
    // Following returns only a status, yet a broken answer must still reach the caller as an
    // error.
    auto got = C().FollowNewsletter(ctx_, kChannel);
    ASSERT_FALSE(got.has_value()) << tc.name;
    // Only the beginning is compared, because the parser's own wording follows the last case's
    // text.
    EXPECT_EQ(got.error().Text().substr(0, tc.error.size()), tc.error) << tc.name;
  }
  // Two GraphQL errors beside data: the data is still decoded, the error names the first and counts the other.
  MexAnswer(R"({"data":{"xwa2_newsletter_subscribed":[{"id":"1@newsletter"}]},"errors":[
    {"message":"first","path":["a"],"extensions":{"error_code":400,"is_retryable":false,"severity":"CRITICAL"}},
    {"message":"second","extensions":{"error_code":500}}]})");
  auto list = C().GetSubscribedNewsletters(ctx_);
  ASSERT_FALSE(list.has_value());
  // The count leaves out the error that is named: two errors in the answer give "1 other".
  EXPECT_EQ(list.error().Text(), "graphql error: 400 first (CRITICAL) (and 1 other errors)");
  // The payload is asked for by its exact type, and the next line requires that it was found. This
  // is how a caller gets at the newsletters that were decoded despite the error.
  const auto* partial = list.error().Payload<std::vector<types::NewsletterMetadata>>();
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ((*partial)[0].ID.User, "1");
  // A query without arguments still sends the "variables" member, as an empty object.
  EXPECT_EQ(Body(Sent("w:mex").back()), R"({"variables":{}})");

  // A client that names the macOS platform sends nothing.
  const auto before = Sent("w:mex").size();
  store::UpdateBaseClientPayload([](auto& p) {
    p.mutable_useragent()->set_platform(WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS);
  });
  auto mac = C().FollowNewsletter(ctx_, kChannel);
  // The base payload is not tied to this client, so the change would carry over into other tests.
  // It is undone before the first assertion, since a failing ASSERT leaves the test at once and
  // would skip the restoring.
  store::UpdateBaseClientPayload([](auto& p) {
    p.mutable_useragent()->set_platform(WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_WEB);
  });
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error().Text(), "argo decoding is currently broken");
  EXPECT_EQ(Sent("w:mex").size(), before);
}

TEST_F(NewslettersTest, CreateFollowAndMute) {
  MexAnswer(R"({"data":{"xwa2_newsletter_create":{"id":"9@newsletter","thread_metadata":{"name":{"text":"Mine"}}}}})");
  auto created = C().CreateNewsletter(ctx_, CreateNewsletterParams{.Name = "Mine", .Description = "", .Picture = "\x01"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->ThreadMeta.Name.Text, "Mine");
  // These four calls receive the create answer as well. That does no harm, since they return only
  // a status and have no newsletter to hand back.
  ASSERT_TRUE(C().FollowNewsletter(ctx_, kChannel).has_value());
  ASSERT_TRUE(C().UnfollowNewsletter(ctx_, kChannel).has_value());
  ASSERT_TRUE(C().NewsletterToggleMute(ctx_, kChannel, true).has_value());
  ASSERT_TRUE(C().NewsletterToggleMute(ctx_, kChannel, false).has_value());
  auto sent = Sent("w:mex");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(QueryID(sent[0]), "6234210096708695");
  // The empty description is left out of the input altogether, and the one picture byte 0x01 is
  // sent as the base64 text "AQ==".
  EXPECT_EQ(Body(sent[0]), R"({"variables":{"newsletter_input":{"name":"Mine","picture":"AQ=="}}})");
  // The ids stand in the order of the calls: follow, unfollow, mute, unmute. Muting and unmuting
  // differ only in the query id, as all four bodies are the same.
  const std::vector<std::string> ids = {"9926858900719341", "6392786840836363", "6274038279359549",
                                        "6068417879924485"};
  for (size_t i = 0; i < ids.size(); ++i) {
    // The create request is sent[0], so the id at index 0 belongs to sent[1].
    EXPECT_EQ(QueryID(sent[i + 1]), ids[i]);
    EXPECT_EQ(Body(sent[i + 1]), R"({"variables":{"newsletter_id":"120363000000000001@newsletter"}})");
  }
}

TEST_F(NewslettersTest, MessagesUpdatesLiveUpdatesAndNotices) {
  // A message whose plaintext is {conversation (1) = "hi"}, written out by hand.
  const Node messages{
      "messages",
      {},
      NodeList{Node{"message",
                    {{"server_id", std::string("11")}, {"id", std::string("M")}, {"type", std::string("text")},
                     {"t", std::string("1700000000")}},
                    NodeList{Node{"plaintext", {}, Bytes{0x0a, 0x02, 'h', 'i'}},
                             Node{"reactions", {},
                                  NodeList{Node{"reaction", {{"code", std::string("👍")}, {"count", std::string("3")}}, {}}}},
                             Node{"views_count", {{"count", std::string("40")}}, {}}}},
               Node{"message", {{"server_id", std::string("12")}, {"id", std::string("N")}, {"type", std::string("text")},
                                {"t", std::string("1700000001")}},
                    NodeList{Node{"plaintext", {}, Bytes{0xff}}}},
               Node{"other", {}, {}}}};
  // One handler serves all the requests of this namespace and chooses by the tag of the request's
  // first child. Updates carry the same messages one level deeper, inside a "message_updates"
  // element.
  Answer("newsletter", [messages](const Node& n) {
    const auto& child = n.GetChildren().at(0);
    if (child.Tag == "messages") return NodeList{messages};
    if (child.Tag == "message_updates") return NodeList{Node{"message_updates", {}, NodeList{messages}}};
    if (child.Tag == "live_updates") {
      return NodeList{Node{"live_updates", {{"duration", std::string("300")}}, {}}};
    }
    return NodeList{};
  });
  auto got = C().GetNewsletterMessages(ctx_, kChannel, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The third child, "other", is not a message and must be skipped.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MessageServerID, 11);
  EXPECT_EQ((*got)[0].Timestamp.Unix(), 1700000000);
  ASSERT_TRUE((*got)[0].Message);
  EXPECT_EQ((*got)[0].Message->conversation(), "hi");
  ASSERT_TRUE((*got)[0].ReactionCounts.has_value());
  EXPECT_EQ((*got)[0].ReactionCounts->at("👍"), 3);
  EXPECT_EQ((*got)[0].ViewsCount, 40);
  // The byte 0xff starts a varint that never ends, so this plaintext cannot be parsed. The message
  // stays in the list without its content, and the problem is only logged.
  EXPECT_FALSE((*got)[1].Message);
  // This count has to be taken before the next calls, whose answers hold the same broken message
  // and log it again.
  EXPECT_EQ(lines_->Count("Failed to unmarshal newsletter message"), 1);
  // A Before of zero means no limit: the second request below has a count but no "before"
  // attribute.
  ASSERT_TRUE(C().GetNewsletterMessages(ctx_, kChannel, GetNewsletterMessagesParams{.Count = 5, .Before = 0}));
  GetNewsletterUpdatesParams since;
  since.Since = base::Time::Unix(1700000000);
  since.After = 7;
  auto updates = C().GetNewsletterMessageUpdates(ctx_, kChannel, since);
  ASSERT_TRUE(updates.has_value()) << updates.error().Text();
  EXPECT_EQ(updates->size(), 2u);
  auto live = C().NewsletterSubscribeLiveUpdates(ctx_, kChannel);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->count(), 300);

  auto sent = Sent("newsletter");
  ASSERT_EQ(sent.size(), 4u);
  // Messages are asked of the server, with the newsletter named in an attribute, whereas updates
  // and live updates are addressed to the newsletter itself.
  EXPECT_EQ(Shape(sent[0]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"newsletter\"><messages "
            "jid=\"120363000000000001@newsletter\" type=\"jid\"/></iq>");
  EXPECT_EQ(Shape(sent[1]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"newsletter\"><messages count=\"5\" "
            "jid=\"120363000000000001@newsletter\" type=\"jid\"/></iq>");
  EXPECT_EQ(Shape(sent[2]),
            "<iq to=\"120363000000000001@newsletter\" type=\"get\" xmlns=\"newsletter\"><message_updates after=\"7\" "
            "since=\"1700000000\"/></iq>");
  EXPECT_EQ(Shape(sent[3]),
            "<iq to=\"120363000000000001@newsletter\" type=\"set\" xmlns=\"newsletter\"><live_updates/></iq>");

  // Answers without the expected parts.
  Answer("newsletter", [](const Node&) { return NodeList{Node{"message_updates", {}, {}}}; });
  auto missing = C().GetNewsletterMessageUpdates(ctx_, kChannel, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "missing <messages> element in newsletter messages response");
  // The answer has no "live_updates" element either, but here that is no error: the duration is
  // simply zero.
  auto noDuration = C().NewsletterSubscribeLiveUpdates(ctx_, kChannel);
  ASSERT_TRUE(noDuration.has_value());
  EXPECT_EQ(noDuration->count(), 0);

  Answer("tos", [](const Node&) { return NodeList{}; });
  ASSERT_TRUE(C().AcceptTOSNotice(ctx_, "20601218", "5").has_value());
  EXPECT_EQ(Shape(Sent("tos").at(0)),
            "<iq to=\"s.whatsapp.net\" type=\"set\" xmlns=\"tos\"><notice id=\"20601218\" stage=\"5\"/></iq>");
}

TEST_F(NewslettersTest, Reactions) {
  ASSERT_TRUE(C().NewsletterSendReaction(ctx_, kChannel, 11, "👍", "R1").has_value());
  // An empty reaction is sent as a "reaction" element without a code, and the message then has the
  // "edit" attribute.
  ASSERT_TRUE(C().NewsletterSendReaction(ctx_, kChannel, 11, "", "R2").has_value());
  // Without an id the reaction takes a new one from the client.
  ASSERT_TRUE(C().NewsletterSendReaction(ctx_, kChannel, 12, "", "").has_value());
  // The nodes are read only once the service has seen all three.
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("message").size() == 3; }));
  auto sent = SentTag("message");
  EXPECT_EQ(sent[0].String(),
            "<message id=\"R1\" server_id=\"11\" to=\"120363000000000001@newsletter\" type=\"reaction\"><reaction "
            "code=\"👍\"/></message>");
  EXPECT_EQ(sent[1].String(),
            "<message edit=\"7\" id=\"R2\" server_id=\"11\" to=\"120363000000000001@newsletter\" "
            "type=\"reaction\"><reaction/></message>");
  // A generated id cannot be known beforehand, so only its form is checked: "3EB0" and 18 more
  // characters, 22 in all.
  const std::string generated = sent[2].AttrGetter().OptionalString("id");
  EXPECT_TRUE(generated.starts_with("3EB0")) << generated;
  EXPECT_EQ(generated.size(), 22u) << generated;
}

TEST_F(NewslettersTest, MarkViewedWaitsForTheAnswerBoundedly) {
  // The service acknowledges receipts of one newsletter and stays silent for another.
  const types::JID silent{"120363000000000002", 0, 0, 0, "newsletter"};
  // Receipts are claimed by returning true whether or not they are acknowledged; other nodes are
  // declined with false. The ack repeats the receipt's id, which ties it to the waiting call.
  service_.SetOnNode([&](testkit::ScriptedSession& s, const Node& n) {
    if (n.Tag != "receipt") return false;
    if (n.AttrGetter().OptionalJIDOrEmpty("to") == kChannel)
      s.Send(Node{"ack", {{"id", n.AttrGetter().OptionalString("id")}, {"class", std::string("receipt")}}, {}});
    return true;
  });
  ASSERT_TRUE(C().NewsletterMarkViewed(ctx_, kChannel, {11, 12}).has_value());
  auto sent = SentTag("receipt");
  ASSERT_EQ(sent.size(), 1u);
  const auto id = sent[0].AttrGetter().OptionalString("id");
  // Searching backwards from position 0 can match only at the start, so this tests that the id
  // begins with the client's unique prefix.
  EXPECT_EQ(id.rfind(C().UniqueID(), 0), 0u);
  EXPECT_EQ(Shape(sent[0]),
            "<receipt to=\"120363000000000001@newsletter\" type=\"view\"><list><item server_id=\"11\"/><item "
            "server_id=\"12\"/></list></receipt>");

  // Without an answer the wait ends with the request time-out, or earlier with the caller's context.
  C().Timing.DefaultIQTimeout = 200ms;
  auto timedOut = C().NewsletterMarkViewed(ctx_, silent, {1});
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(ErrIQTimedOut));
  // The long time-out returns so that the cancellation ends the next wait. With 200 ms the
  // time-out could come first, and the last expectation would fail.
  C().Timing.DefaultIQTimeout = 60s;
  auto [cctx, cancel] = ctx_.WithCancel();
  // The third receipt is the one now waiting, after the acknowledged and the timed-out ones.
  // Cancelling only once it has arrived makes sure that the wait is interrupted and not the
  // sending.
  std::thread canceller([&] {
    testkit::Eventually([&] { return SentTag("receipt").size() == 3; });
    cancel();
  });
  auto cancelled = C().NewsletterMarkViewed(cctx, silent, {2});
  // The thread is joined before any assertion, because leaving the test with a joinable
  // std::thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(cancelled.error().Is(ErrIQTimedOut));
}

}  // namespace
}  // namespace pellix::testing
