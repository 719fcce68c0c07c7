// Every send route reaches the peer through the real channel: the peer decrypts what it was sent and finds the
// message the route stands for, and each send is recorded as "channel.message_sent".
#include <openssl/sha.h>

#include <fstream>
#include <functional>

#include "base/base64.h"
#include "testkit/desktop/scripted_http.h"
#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::testing {
namespace {

using Message = WAWebProtobufsE2E::Message;
using pellix::types::JID;

// The digest is the 32 raw bytes and not hex text, because it is compared directly with the bytes
// fields filesha256 and fileencsha256 of a message.
std::string Sha256(const std::string& data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The explicit length of 8 takes the PNG signature without the literal's terminator. After it come
// 2048 filler bytes, 2056 in all, so the data starts like a PNG but holds no image that could be
// decoded.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2048, 'i');

// Pairs a channel before each test and gives it one scripted peer to write to. A test posts to a
// route with Send, then takes what the peer decrypted from Received, by message id, or from Next,
// by position.
class SendTest : public RealChannelTest {
 protected:
  void SetUp() override {
    // The route is set before the gateway starts, so it is in place whenever the client first asks
    // for a media connection.
    ServeMediaFrom(media_);
    gw_ = Start();
    ASSERT_GT(port_, 0);
    id_ = PairedChannel(*gw_, "sends");
    ASSERT_FALSE(id_.empty());
    // The peer as the service knows it: a LID user behind its phone number, with one device.
    const JID peerLID{"700009", 0, 0, 0, std::string(pellix::types::HiddenUserServer)};
    // Made directly and not through Peer(), which would already start a session with the linked
    // device. Here no session exists when the first send goes out.
    auto peer = testkit::FakeDevice::New(peerLID);
    ASSERT_TRUE(peer.has_value());
    peer_ = *peer;
    service_.AddDevice(peer_);
    service_.Directory().AddDevice(peerLID);
    // The requests below name the phone number 5511977776666, while the peer's device is
    // registered under the LID 700009. This mapping joins the two; without it the service could
    // not lead a send to that number to peer_.
    service_.Directory().SetLID(pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer), peerLID);
    service_.Directory().AddDevice(phone_.DeviceLID(7));
    // Statuses go to the peer alone.
    service_.Route({"status", "get", "privacy"}, [](testkit::ScriptedSession& s, const pellix::binary::Node& n) {
      using pellix::binary::Node;
      s.Send(testkit::ScriptedService::Result(
          n, pellix::binary::NodeList{Node{
                 "privacy", {},
                 pellix::binary::NodeList{Node{
                     "list", {{"type", std::string("whitelist")}, {"default", std::string("true")}},
                     pellix::binary::NodeList{Node{
                         "user", {{"jid", pellix::types::NewJID("700009", pellix::types::HiddenUserServer)}},
                         {}}}}}}}));
    });
    // Privacy tokens the client issues to a new contact are taken as they come.
    service_.Route({"privacy", "set", "tokens"}, [](testkit::ScriptedSession& s, const pellix::binary::Node& n) {
      s.Send(testkit::ScriptedService::Result(n));
    });
  }

  // Posts to a send route; the message id it answers with, empty (with a failed expectation) otherwise.
  std::string Send(const std::string& method, const std::string& path, const std::string& fields, int want) {
    // `fields` is spliced in unescaped after a comma, so it must be one or more complete JSON
    // members without the outer braces. With id_ "abc" and fields "text":"x" the body is
    // {"channelId":"abc","text":"x"}.
    const std::string body = R"({"channelId":")" + id_ + R"(",)" + fields + "}";
    auto got = testkit::HttpDo(port_, method, "/api/messaging" + path, {{"X-Owner-Id", kE2EOwner}}, body);
    // The streamed operands are evaluated only when the expectation fails, so LogTail's wait costs
    // a passing send nothing.
    EXPECT_EQ(got.status, want) << path << " " << got.body << "\n" << LogTail() << Problems();
    // A body with the wanted status but no string messageId also gives an empty id, and that adds
    // no failed expectation. Callers that need the id assert on it themselves.
    if (got.status != want || got.body.empty()) return "";
    const auto parsed = boost::json::parse(got.body).as_object();
    const auto* mid = parsed.if_contains("messageId");
    return mid && mid->is_string() ? std::string(mid->as_string().c_str()) : "";
  }

  // The gateway's last log lines, for a failure's message.
  std::string LogTail() {
    (void)gw_->ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(200));
    return gw_->Tail(15);
  }

  std::string Problems() {
    std::string out;
    for (const auto& p : service_.Problems()) out += "service: " + p + "\n";
    return out;
  }

  // The message the peer decrypted with that id; waits for it.
  std::optional<Message> Received(const std::string& id) {
    // Within's own result is dropped because `out` already carries it: it stays empty if the bound
    // passes first.
    std::optional<Message> out;
    Within(*gw_, kBound, [&] {
      for (const auto& d : peer_->Received()) {
        // Entries the peer could not decrypt have no plaintext and are passed over, so such a
        // message ends as a timeout here.
        if (d.id != id || !d.plaintext) continue;
        Message m;
        if (m.ParseFromString(pellix::ToString(*d.plaintext))) out = m;
      }
      return out.has_value();
    });
    return out;
  }

  // The last message the peer decrypted; waits for one more than `before`.
  std::optional<Message> Next(size_t before) {
    // `before` must be the size of peer_->Received() taken ahead of the send. With 12 messages
    // before it, the wait goes on until there are at least 13 and the last one has been decrypted
    // and parsed.
    std::optional<Message> out;
    Within(*gw_, kBound, [&] {
      auto all = peer_->Received();
      if (all.size() <= before || !all.back().plaintext) return false;
      Message m;
      if (m.ParseFromString(pellix::ToString(*all.back().plaintext))) out = m;
      return out.has_value();
    });
    return out;
  }

  // The uploaded blob matches what the message says of it.
  void ExpectUploaded(const std::string& directPath, const std::string& fileEncSHA256) {
    // The blob is looked up by path alone, so a query is cut off: "/a/b?x=1" becomes "/a/b".
    // Without a '?', find gives npos and substr keeps the whole string.
    const std::string path = directPath.substr(0, directPath.find('?'));
    auto blob = media_.Blob(path);
    // A failed ASSERT returns from this helper only; the calling check goes on, with the failure
    // recorded.
    ASSERT_TRUE(blob.has_value()) << directPath;
    // This digest covers the blob as the host stored it, that is, encrypted. The digest of the
    // plain file is filesha256, which the cases check separately.
    EXPECT_EQ(Sha256(pellix::ToString(*blob)), fileEncSHA256);
  }

  // Members are destroyed in reverse order, so gw_ goes before web_ and media_, and the gateway
  // never outlives the hosts it calls.
  testkit::MediaHost media_;
  // Where media URLs point: plain HTTP, as a web server of the operator's would serve them.
  testkit::ScriptedHttp web_{[](const std::string& request) {
    testkit::ScriptedHttp::Answer a;
    // The space after the path ends the match at the whole target: "GET /image.png HTTP/1.1"
    // matches, "GET /image.png?x HTTP/1.1" does not and gets 404.
    if (request.starts_with("GET /image.png ")) a.body = kPNG;
    else if (request.starts_with("GET /doc.txt ")) a.body = "hello doc";
    else if (request.starts_with("GET /huge.bin ")) a.body = std::string((64u << 20) + 1, 'h');
    else a.status = 404;
    return a;
  }};
  std::unique_ptr<GatewayProcess> gw_;
  std::string id_;
  std::shared_ptr<testkit::FakeDevice> peer_;
};

TEST_F(SendTest, EveryRouteReachesThePeer) {
  const std::string to = R"("remoteId":"5511977776666")";
  const std::string web = web_.base_url();
  {
    // The enclosing block closes the stream, which flushes the file before any request names it.
    // An ofstream creates no directories, so data/media has to exist by this point.
    std::ofstream out(dir_.File("data/media/outbound.png"), std::ios::binary);
    out << kPNG;
  }

  // One request and the check of what the peer decrypted from it. `fields` follows the rule of
  // Send, and an ASSERT inside `check` leaves only that lambda, so the later cases still run.
  struct Case {
    std::string name, method, path, fields;
    int status;
    std::function<void(const Message&)> check;
  };
  // Set by the first case, so the text case must stay first: the forward, reaction, edit and
  // delete below all refer to this message.
  std::string textID;
  const std::vector<Case> cases = {
      {"text", "POST", "/messages/text", to + R"(,"text":"olá peer")", 201,
       [](const Message& m) { EXPECT_EQ(m.conversation(), "olá peer"); }},
      {"image from a URL", "POST", "/messages/image", to + R"(,"mediaUrl":")" + web + R"(/image.png","caption":"c1")", 201,
       [&](const Message& m) {
         ASSERT_TRUE(m.has_imagemessage());
         EXPECT_EQ(m.imagemessage().caption(), "c1");
         // The request names no type, so this one was settled by the gateway.
         EXPECT_EQ(m.imagemessage().mimetype(), "image/png");
         EXPECT_EQ(m.imagemessage().filesha256(), Sha256(kPNG));
         ExpectUploaded(m.imagemessage().directpath(), m.imagemessage().fileencsha256());
       }},
      {"image from a media path", "POST", "/messages/image", to + R"(,"mediaPath":")" + dir_.File("data/media/outbound.png") + R"(")", 201,
       [&](const Message& m) {
         ASSERT_TRUE(m.has_imagemessage());
         EXPECT_EQ(m.imagemessage().filesha256(), Sha256(kPNG));
         ExpectUploaded(m.imagemessage().directpath(), m.imagemessage().fileencsha256());
       }},
      {"document", "POST", "/messages/file",
       to + R"(,"mediaUrl":")" + web + R"(/doc.txt","fileName":"a.txt","mimeType":"text/plain")", 201,
       [&](const Message& m) {
         ASSERT_TRUE(m.has_documentmessage());
         EXPECT_EQ(m.documentmessage().filename(), "a.txt");
         EXPECT_EQ(m.documentmessage().mimetype(), "text/plain");
         EXPECT_EQ(m.documentmessage().filesha256(), Sha256("hello doc"));
       }},
      {"contacts", "POST", "/messages/contact",
       to + R"(,"contacts":[{"fullName":"Ana","phoneNumber":"5511900000001"},{"fullName":"Bia","phoneNumber":"5511900000002"}])",
       201,
       [](const Message& m) {
         ASSERT_TRUE(m.has_contactsarraymessage());
         // The request gives no display name; the gateway builds this one from the number of
         // contacts.
         EXPECT_EQ(m.contactsarraymessage().displayname(), "2 contacts");
         ASSERT_EQ(m.contactsarraymessage().contacts_size(), 2);
         EXPECT_NE(m.contactsarraymessage().contacts(0).vcard().find("waid=5511900000001:+5511900000001"),
                   std::string::npos);
       }},
      {"poll", "POST", "/messages/poll",
       to + R"(,"pollName":"lunch?","options":[{"optionName":"yes"},{"optionName":"no"}],"selectableCount":1)", 201,
       [](const Message& m) {
         // Either poll field is accepted. If neither is set, protobuf returns an empty default
         // message and the name check fails without a crash.
         const auto& p = m.has_pollcreationmessagev3() ? m.pollcreationmessagev3() : m.pollcreationmessage();
         EXPECT_EQ(p.name(), "lunch?");
         ASSERT_EQ(p.options_size(), 2);
         EXPECT_EQ(p.options(1).optionname(), "no");
       }},
      {"list", "POST", "/messages/list",
       to + R"(,"title":"menu","description":"pick","buttonText":"open","sections":[{"title":"s1","rows":[{"rowId":"r1","title":"one"}]}])",
       201,
       [](const Message& m) {
         ASSERT_TRUE(m.has_listmessage());
         EXPECT_EQ(m.listmessage().title(), "menu");
         ASSERT_EQ(m.listmessage().sections_size(), 1);
         EXPECT_EQ(m.listmessage().sections(0).rows(0).rowid(), "r1");
       }},
      {"buttons", "POST", "/messages/button",
       to + R"(,"title":"t","description":"choose","buttons":[{"buttonId":"b1","displayText":"Yes"}])", 201,
       [](const Message& m) {
         ASSERT_TRUE(m.has_buttonsmessage());
         EXPECT_EQ(m.buttonsmessage().contenttext(), "choose");
         ASSERT_EQ(m.buttonsmessage().buttons_size(), 1);
         EXPECT_EQ(m.buttonsmessage().buttons(0).buttontext().displaytext(), "Yes");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = Send(c.method, c.path, c.fields, c.status);
    // Stops the whole test, since without an id there is nothing to wait for and textID might stay
    // empty.
    ASSERT_FALSE(mid.empty());
    if (textID.empty()) textID = mid;
    auto got = Received(mid);
    ASSERT_TRUE(got.has_value());
    c.check(*got);
  }

  // A forward of the first text, and statuses: a text, and an image given inline as a data: URL.
  const std::string fwd = Send("POST", "/messages/forward",
                               to + R"(,"sourceRemoteId":"5511977776666","messageId":")" + textID + R"(")", 201);
  ASSERT_FALSE(fwd.empty());
  EXPECT_TRUE(Received(fwd).has_value());
  for (const std::string& fields :
       {std::string(R"("statusType":"TEXT","content":"status text","backgroundColor":"#112233")"),
        R"("statusType":"IMAGE","content":"data:image/png;base64,)" + base::Base64Encode(kPNG) + R"(")"}) {
    const std::string sid = Send("POST", "/messages/status", fields, 201);
    ASSERT_FALSE(sid.empty()) << fields.substr(0, 40);
    // A status is looked for among the nodes the service received and not at the peer, because its
    // address, status@broadcast, is visible only there. The inner `to` hides the JSON fragment of
    // the same name.
    EXPECT_TRUE(service_.WaitFor([&](const pellix::binary::Node& n) {
      auto to = n.AttrGetter().OptionalJID("to");
      return n.Tag == "message" && n.AttrGetter().OptionalString("id") == sid && to &&
             to->String() == "status@broadcast";
    }).has_value()) << fields.substr(0, 40);
  }

  // Reaction, edit and revoke point at the first text.
  size_t before = peer_->Received().size();
  // The returned id is not needed: the message is found by position through Next, and its key must
  // name the first text.
  Send("POST", "/messages/reaction", to + R"(,"messageId":")" + textID + R"(","fromMe":true,"reaction":"👍")", 200);
  auto reaction = Next(before);
  ASSERT_TRUE(reaction && reaction->has_reactionmessage());
  EXPECT_EQ(reaction->reactionmessage().text(), "👍");
  EXPECT_EQ(reaction->reactionmessage().key().id(), textID);

  before = peer_->Received().size();
  Send("PUT", "/messages/edit", to + R"(,"messageId":")" + textID + R"(","text":"olá again")", 200);
  auto edit = Next(before);
  ASSERT_TRUE(edit.has_value());
  // The edit may come wrapped in editedMessage or as a bare protocol message. The reference points
  // into `edit`, which must outlive it.
  const auto& pm = edit->has_editedmessage() ? edit->editedmessage().message().protocolmessage() : edit->protocolmessage();
  EXPECT_EQ(pm.key().id(), textID);
  EXPECT_EQ(pm.editedmessage().conversation(), "olá again");

  before = peer_->Received().size();
  // Comes last because the reaction and the edit need the text still to be there.
  Send("DELETE", "/messages/delete", to + R"(,"messageId":")" + textID + R"(")", 200);
  auto revoke = Next(before);
  ASSERT_TRUE(revoke && revoke->has_protocolmessage());
  EXPECT_EQ(revoke->protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  EXPECT_EQ(revoke->protocolmessage().key().id(), textID);

  // Each send is recorded for the read model.
  auto db = DB();
  // A lower bound: the 8 cases alone satisfy it, and the forward and the statuses may add more
  // rows.
  EXPECT_TRUE(Within(*gw_, kBound, [&] {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_sent' AND entity_id = '" + id_ +
                          "'") >= static_cast<int64_t>(cases.size());
  }));
  // front() is reached only when the expectation fails, so it is never called on an empty list.
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

TEST_F(SendTest, UnsafeMediaSourcesAreRefused) {
  const std::string to = R"("remoteId":"5511977776666")";
  {
    // The same bytes that are accepted from data/media, so for the absolute path below it is the
    // file's place that differs and not its content.
    std::ofstream out(dir_.File("outside.png"), std::ios::binary);
    out << kPNG;
  }
  // Each refusal answers an error and nothing reaches the peer or the media host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file URL", to + R"(,"mediaUrl":"file:///etc/passwd")"},
      {"download over the cap", to + R"(,"mediaUrl":")" + web_.base_url() + R"(/huge.bin")"},
      {"path outside the store", to + R"(,"mediaPath":"../outside.png")"},
      {"absolute path outside the store", to + R"(,"mediaPath":")" + dir_.File("outside.png") + R"(")"},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    // Send is not used because it expects one exact status, while any status from 400 up counts as
    // a refusal here. The huge.bin case serves 67108865 bytes, one more than 64 MiB.
    auto got = testkit::HttpDo(port_, "POST", "/api/messaging/messages/image", {{"X-Owner-Id", kE2EOwner}},
                               R"({"channelId":")" + id_ + R"(",)" + fields + "}");
    EXPECT_GE(got.status, 400) << got.body;
  }
  // The fixture is built anew for each test and SetUp sends the peer no message, so anything found
  // here would come from the requests above.
  EXPECT_TRUE(peer_->Received().empty());
  EXPECT_TRUE(media_.Stored().empty());
}

}  // namespace
}  // namespace tolm::gateway::testing
