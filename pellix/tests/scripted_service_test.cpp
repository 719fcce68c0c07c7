// The scripted service as the next features will lean on it: its routing table, its error answer to unscripted
// requests, waiting for what the client sent, the directory's usync answers, and fake peer devices that exchange
// Signal messages with the client both ways over sessions built from fetched bundles.
#include <signal/protocol.h>

#include "pellix/signal_state.h"
#include "pellix/store/signal_store.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/tests/internals.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_phone.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

std::string Xmlns(const Node& n) { return n.AttrGetter().OptionalString("xmlns"); }

// The type string tells the receiving side how to decrypt: "pkmsg" opens a session, "msg"
// continues one, and "skmsg" uses a group's sender key. The ciphertext goes in as the node's
// binary content, not as text.
Node Enc(std::string type, Bytes ciphertext) {
  return Node{"enc", {{"v", std::string("2")}, {"type", std::move(type)}}, std::move(ciphertext)};
}

// No "from" attribute is set here, so the sender that a fake device reports has to come from
// somewhere else. The content is either an "enc" node directly or a "participants" list that wraps
// one.
Node Message(std::string id, const types::JID& to, NodeList content) {
  return Node{"message", {{"id", std::move(id)}, {"to", to}, {"type", std::string("text")}}, std::move(content)};
}

// The service outlives the client, which the fixture disconnects first: a service that went away under a
// connected client would have it try to reconnect while the test ends.
class ScriptedServiceTest : public ClientTest {
 protected:
  // As a member of the derived class this is destroyed before the ClientTest part of the object,
  // so member order alone does not protect the client. The fixture's disconnect has to come before
  // the destructors run.
  testkit::ScriptedService service;
};

infoQuery Query(std::string xmlns, std::string type, NodeList content) {
  return infoQuery{
      .Namespace = std::move(xmlns), .Type = std::move(type), .To = types::ServerJID, .Content = std::move(content)};
}

// A route is keyed by xmlns, type and the tag of the request's child. The table below probes each
// part of that key in turn, and the list of problems at the end must match the refused requests
// exactly.
TEST_F(ScriptedServiceTest, RoutesAnswerByNamespaceTypeAndChildAndUnscriptedRequestsFailLoudly) {
  service.Route({"test", "get", "a"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"answer", {{"from", std::string("a")}}, {}}}));
  });
  // An empty type matches whatever type is sent: the second and third cases ask for "b" with "set"
  // and with "get", and this route answers both.
  service.Route({"test", "", "b"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"answer", {{"from", std::string("b")}}, {}}}));
  });
  // A later route takes over from the built-in one.
  service.Route({"encrypt", "get", "count"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"count", {{"value", std::string("7")}}, {}}}));
  });
  // The routes are in place before the client connects, so a request it makes during login already
  // meets them.
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);

  struct Case {
    infoQuery query;
    std::string answered_by;  // empty: refused
  };
  // The "a" route is for "get" only, so "set" with child "a" is refused although namespace and
  // child match. The last case has no child at all, which is why its problem line ends in a bare
  // "child=".
  std::vector<Case> cases = {
      {Query("test", "get", NodeList{Node{"a", {}, {}}}), "a"},
      {Query("test", "set", NodeList{Node{"b", {}, {}}}), "b"},
      {Query("test", "get", NodeList{Node{"b", {}, {}}}), "b"},
      {Query("test", "set", NodeList{Node{"a", {}, {}}}), ""},
      {Query("test", "get", NodeList{Node{"c", {}, {}}}), ""},
      {Query("other", "get", {}), ""},
  };
  for (auto& k : cases) {
    auto r = Internals(c).sendIQ(ctx_, k.query);
    if (k.answered_by.empty()) {
      // This must be an ASSERT: reading the error of a result that holds a value is not valid, so
      // the test has to stop here if the request was answered after all.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "info query returned status 501: feature-not-implemented");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->GetChildByTag({"answer"}).AttrGetter().OptionalString("from"), k.answered_by);
    }
  }
  // Goes through the client's own request code rather than a hand-made query, so it also shows
  // that the attribute text "7" is parsed into the number 7.
  auto count = Internals(c).getServerPreKeyCount(ctx_);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 7);
  // The comparison is exact and in order of arrival. The answered cases, the count request and
  // whatever the client asked for during login must therefore leave no entry.
  EXPECT_EQ(service.Problems(), (std::vector<std::string>{"unscripted request: xmlns=test type=set child=a",
                                                          "unscripted request: xmlns=test type=get child=c",
                                                          "unscripted request: xmlns=other type=get child="}));
}

TEST_F(ScriptedServiceTest, WaitForFindsWhatTheClientSent) {
  // With type and child both empty, the route takes any request in the "slow" namespace. A handler
  // that does nothing still counts as scripted, so the silence is not reported as a problem.
  service.Route({"slow", "", ""}, [](testkit::ScriptedSession&, const Node&) {});  // never answered
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto q = Query("slow", "get", NodeList{Node{"marker", {{"n", std::string("42")}}, {}}});
  // The asynchronous form returns once the request is sent. The plain sendIQ used elsewhere waits
  // for the reply, which this route never gives.
  auto waiter = Internals(c).sendIQAsync(ctx_, q);
  ASSERT_TRUE(waiter.has_value());
  auto sent = service.WaitFor([](const Node& n) { return Xmlns(n) == "slow"; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->GetChildByTag({"marker"}).AttrGetter().OptionalString("n"), "42");
  // Nothing will ever match, so this call runs for its whole timeout; the short limit keeps the
  // test quick. Running out of time gives an empty optional, not an error.
  EXPECT_FALSE(service.WaitFor([](const Node& n) { return Xmlns(n) == "never"; }, 50ms).has_value());
  EXPECT_TRUE(service.Problems().empty());
}

TEST_F(ScriptedServiceTest, DirectoryAnswersDeviceListsAndLIDs) {
  auto phone = types::ParseJID("15550002@s.whatsapp.net").value();
  auto lid = types::ParseJID("777@lid").value();
  // The user's devices are registered under two addresses: 0 and 4 under the phone number, 9 under
  // the LID. SetLID then pairs the addresses, so a query for either one must give 0, 4 and 9.
  service.Directory().AddDevice(phone);
  service.Directory().AddDevice(types::ParseJID("15550002:4@s.whatsapp.net").value());
  service.Directory().AddDevice(types::ParseJID("777:9@lid").value());
  service.Directory().SetLID(phone, lid);
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);

  auto user = [](const std::string& jid) { return Node{"user", {{"jid", types::ParseJID(jid).value()}}, {}}; };
  // Asks about three users at once: the phone number, its paired LID, and a number the directory
  // was never told about. Only the facets inside "query" vary between the calls.
  auto usync = [&](NodeList query) {
    return Query("usync", "get",
                 NodeList{Node{"usync",
                               {{"sid", std::string("s1")},
                                {"mode", std::string("query")},
                                {"last", std::string("true")},
                                {"index", std::string("0")},
                                {"context", std::string("message")}},
                               NodeList{Node{"query", {}, std::move(query)},
                                        Node{"list",
                                             {},
                                             NodeList{user("15550002@s.whatsapp.net"), user("777@lid"),
                                                      user("15550009@s.whatsapp.net")}}}}});
  };
  auto r = Internals(c).sendIQ(ctx_, usync(NodeList{Node{"devices", {{"version", std::string("2")}}, {}}, Node{"lid", {}, {}}}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->GetChildByTag({"usync"}).AttrGetter().OptionalString("sid"), "s1");
  // The checks below go by index, so they rely on the answer keeping the order of the request: 0
  // is the phone number, 1 the LID, 2 the unknown number.
  auto users = r->GetChildByTag({"usync", "list"}).GetChildrenByTag("user");
  ASSERT_EQ(users.size(), 3u);
  auto devices_of = [](const Node& u) {
    std::vector<std::string> ids;
    for (const auto& d : u.GetChildByTag({"devices", "device-list"}).GetChildrenByTag("device"))
      ids.push_back(d.AttrGetter().OptionalString("id"));
    return ids;
  };
  // A paired user's devices are listed under both of its addresses.
  EXPECT_EQ(devices_of(users[0]), (std::vector<std::string>{"0", "4", "9"}));
  EXPECT_EQ(devices_of(users[1]), (std::vector<std::string>{"0", "4", "9"}));
  // An unknown user still gets an entry in the answer, with no devices and no LID, so the size
  // check above expects three users, not two.
  EXPECT_TRUE(devices_of(users[2]).empty());
  EXPECT_EQ(users[0].GetChildByTag({"lid"}).AttrGetter().OptionalJIDOrEmpty("val"), lid);
  EXPECT_FALSE(users[2].GetChildByTag({"lid"}).AttrGetter().OptionalJID("val").has_value());
  // Only the facets that were asked for come back.
  auto only_lid = Internals(c).sendIQ(ctx_, usync(NodeList{Node{"lid", {}, {}}}));
  ASSERT_TRUE(only_lid.has_value());
  EXPECT_FALSE(only_lid->GetChildByTag({"usync", "list"}).GetChildren()[0].GetOptionalChildByTag({"devices"}).second);
}

// A key pair passed in is kept as it is; without one the phone makes its own. Comparing the public
// halves is enough to tell two key pairs apart.
TEST(ScriptedPhone, HoldsTheAccountKey) {
  auto key = keys::NewKeyPair();
  testkit::ScriptedPhone phone(types::ParseJID("15550001@s.whatsapp.net").value(), types::ParseJID("5@lid").value(),
                               key);
  EXPECT_EQ(phone.AccountKey(), key);
  EXPECT_EQ(phone.Phone().String(), "15550001@s.whatsapp.net");
  testkit::ScriptedPhone fresh(phone.Phone(), phone.LID());
  EXPECT_NE(fresh.AccountKey().Pub, key.Pub);
}

// The client's side of the exchange, through the client's own Signal state (its context and lock), until the client
// sends and receives messages itself.
class ClientSignal {
 public:
  // Keeps only a reference, so the client that owns the state must outlive this object.
  explicit ClientSignal(SignalState& state) : state_(state) {}

  // ASSERT_TRUE returns from this function only, not from the test that called it. After a failure
  // here the test goes on, and its next Encrypt has no session to use.
  void Start(const types::JID& peer, const signal::PreKeyBundle& bundle) {
    auto s = state_.EncryptBatch(base::Context::Background(), {store::SignalAddressOf(peer)},
                                 [&](SignalState::EncryptionBatch& b) { return b.ProcessBundle(store::SignalAddressOf(peer), bundle); });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  // The ciphertext is copied out of the batch and turned into a node only after the batch has
  // ended. EXPECT is used because gtest's ASSERT macros need a void function; on failure the
  // caller gets a node with empty ciphertext.
  Node Encrypt(const types::JID& to, std::string_view text) {
    signal::Ciphertext ct;
    auto s = state_.EncryptBatch(base::Context::Background(), {store::SignalAddressOf(to)},
                                 [&](SignalState::EncryptionBatch& b) -> base::Status {
                                   auto r = b.Encrypt(store::SignalAddressOf(to), testkit::Pad(AsBytes(text), 5));
                                   if (!r) return base::Fail(r.error());
                                   ct = std::move(*r);
                                   return base::Ok();
                                 });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return Enc(ct.Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg", ct.Serialized);
  }
  std::string Decrypt(const types::JID& from, const Node& enc, const types::JID& group = {}) {
    const Bytes& data = std::get<Bytes>(enc.Content);
    const std::string type = enc.AttrGetter().OptionalString("type");
    const auto address = store::SignalAddressOf(from);
    Bytes padded;
    auto s = state_.Run(base::Context::Background(), [&](SignalState::Locked& l) -> base::Status {
      auto r = type == "pkmsg" ? signal::DecryptPreKeyMessage(l.Engine(), address, data)
               : type == "msg" ? signal::DecryptMessage(l.Engine(), address, data)
                               : signal::GroupDecrypt(l.Engine(), group.String(), address, data);
      if (!r) return base::Fail(r.error());
      padded = std::move(*r);
      return base::Ok();
    });
    if (!s) return "error: " + s.error().Text();
    auto plain = testkit::Unpad(padded);
    return plain ? std::string(plain->begin(), plain->end()) : "error: " + plain.error().Text();
  }

  // Other Signal work (sender keys) under the client's lock.
  base::Status Run(const std::function<base::Status(SignalState::Locked&)>& fn) {
    return state_.Run(base::Context::Background(), fn);
  }

 private:
  SignalState& state_;
};

// The steps build on one another: each direction uses the session state left by the step before,
// and the peer's list of received messages grows from one to three, which the indexes below depend
// on.
TEST_F(ScriptedServiceTest, FakeDeviceAndClientExchangeMessagesBothWays) {
  const auto peer = types::ParseJID("15550002:1@s.whatsapp.net").value();
  auto fake = testkit::FakeDevice::New(peer);
  ASSERT_TRUE(fake.has_value()) << fake.error().Text();
  service.AddDevice(*fake);
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  const types::JID me = c.Store->GetJID();
  ClientSignal client(Internals(c).core().signalState());

  // The client fetches the peer's bundle through the service and opens a session with it.
  auto fetched = Internals(c).fetchPreKeys(ctx_, {peer});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  ASSERT_TRUE(fetched->at(peer).bundle.has_value());
  EXPECT_TRUE(fetched->at(peer).bundle->PreKey.has_value());
  client.Start(peer, *fetched->at(peer).bundle);

  // Client to peer: a pre-key message, sent to the device directly.
  Node first = client.Encrypt(peer, "hello peer");
  EXPECT_EQ(first.AttrGetter().OptionalString("type"), "pkmsg");
  ASSERT_TRUE(Internals(c).sendNode(ctx_, Message("M1", peer, NodeList{first})).has_value());
  // sendNode does not wait for the peer to read the message, so the test polls until it shows up.
  // ASSERT guards the index access that follows.
  ASSERT_TRUE(testkit::Eventually([&] { return (*fake)->Received().size() == 1; }));
  auto got = (*fake)->Received()[0];
  EXPECT_EQ(got.from, me);
  EXPECT_EQ(got.id, "M1");
  EXPECT_EQ(got.type, "pkmsg");
  ASSERT_TRUE(got.plaintext.has_value()) << got.error;
  EXPECT_EQ(std::string(got.plaintext->begin(), got.plaintext->end()), "hello peer");

  // Peer to client: the answer rides on the session the pre-key message opened.
  // Peer to client, as the client's receiving side reads it: a message event with the text.
  auto text_event = [&](const std::string& text) {
    return testkit::Eventually([&] {
      for (const auto& e : events_->All()) {
        if (auto* m = e.As<events::Message>(); m && m->Message && m->Message->conversation() == text) return true;
      }
      return false;
    });
  };
  WAWebProtobufsE2E::Message hello;
  hello.set_conversation("hello client");
  // The client parses decrypted content as a protobuf message, so the reply must be a serialized
  // one. The fake device hands back raw bytes, which is why plain text was enough in the other
  // direction.
  auto reply = (*fake)->Message(me, AsBytes(hello.SerializeAsString()), "R1");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->GetChildByTag({"enc"}).AttrGetter().OptionalString("type"), "msg");
  ASSERT_TRUE(service.Inject(*reply));
  // This wait also fixes the order: until the client has decrypted the reply, its next encryption
  // would still give a "pkmsg".
  EXPECT_TRUE(text_event("hello client"));

  // Now that the peer answered, the client's next message is a plain one, sent through a participants list.
  Node second = client.Encrypt(peer, "second");
  EXPECT_EQ(second.AttrGetter().OptionalString("type"), "msg");
  // The envelope is addressed to the user without a device, and the "to" entry names the device
  // its ciphertext is for.
  Node participants{"participants", {}, NodeList{Node{"to", {{"jid", peer}}, NodeList{second}}}};
  ASSERT_TRUE(Internals(c).sendNode(ctx_, Message("M2", peer.ToNonAD(), NodeList{participants})).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return (*fake)->Received().size() == 2; }));
  auto got2 = (*fake)->Received()[1];
  ASSERT_TRUE(got2.plaintext.has_value()) << got2.error;
  EXPECT_EQ(std::string(got2.plaintext->begin(), got2.plaintext->end()), "second");
  // The service acknowledged both sends.
  EXPECT_TRUE(service.WaitFor([](const Node& n) { return n.Tag == "message"; }).has_value());

  // Group messages: the peer's sender key reaches the client, which then reads the peer's "skmsg".
  const auto group = types::ParseJID("120363000000000001@g.us").value();
  // The distribution is taken before the group message is encrypted and handed over directly,
  // because the client can read an "skmsg" only with the sender key already stored for that group
  // and sender.
  auto distribution = (*fake)->SenderKeyDistribution(group);
  ASSERT_TRUE(distribution.has_value()) << distribution.error().Text();
  ASSERT_TRUE(client.Run([&](SignalState::Locked& l) {
    return signal::ProcessGroupSession(l.Engine(), group.String(), store::SignalAddressOf(peer), *distribution);
  }).has_value());
  WAWebProtobufsE2E::Message hello_group;
  hello_group.set_conversation("hello group");
  auto group_message = (*fake)->GroupMessage(group, AsBytes(hello_group.SerializeAsString()), "G1");
  ASSERT_TRUE(group_message.has_value()) << group_message.error().Text();
  EXPECT_EQ(group_message->AttrGetter().OptionalJIDOrEmpty("participant"), peer);
  ASSERT_TRUE(service.Inject(*group_message));
  EXPECT_TRUE(text_event("hello group"));

  // And the client's "skmsg" to the group reaches the peer.
  Bytes own_distribution;
  Bytes group_ct;
  auto own = client.Run([&](SignalState::Locked& l) -> base::Status {
    // Creating the group session comes first, since GroupEncrypt needs its sender key. Both run in
    // one locked call, so no other Signal work comes between the distribution and the message it
    // must unlock.
    auto d = signal::CreateGroupSession(l.Engine(), group.String(), store::SignalAddressOf(me));
    if (!d) return base::Fail(d.error());
    own_distribution = *d;
    auto ct = signal::GroupEncrypt(l.Engine(), group.String(), store::SignalAddressOf(me), testkit::Pad(ToBytes("to all"), 2));
    if (!ct) return base::Fail(ct.error());
    group_ct = *ct;
    return base::Ok();
  });
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  // The peer must know the key before the message is sent, because it decrypts on arrival.
  ASSERT_TRUE((*fake)->ProcessSenderKey(group, me, own_distribution).has_value());
  ASSERT_TRUE(Internals(c).sendNode(ctx_, Message("G2", group, NodeList{Enc("skmsg", group_ct)})).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return (*fake)->Received().size() == 3; }));
  auto g = (*fake)->Received()[2];
  EXPECT_EQ(g.type, "skmsg");
  ASSERT_TRUE(g.plaintext.has_value()) << g.error;
  EXPECT_EQ(std::string(g.plaintext->begin(), g.plaintext->end()), "to all");
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

TEST_F(ScriptedServiceTest, UnknownDevicesGetAnErrorForTheirBundleAndTheirMessages) {
  auto known = types::ParseJID("15550002:1@s.whatsapp.net").value();
  auto unknown = types::ParseJID("15550003:1@s.whatsapp.net").value();
  auto fake = testkit::FakeDevice::New(known);
  ASSERT_TRUE(fake.has_value());
  service.AddDevice(*fake);
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  // One request covers both devices, and the outcome is kept per device: the call succeeds as a
  // whole while the unknown device's entry carries its own error.
  auto r = Internals(c).fetchPreKeys(ctx_, {known, unknown});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->at(known).bundle.has_value());
  ASSERT_TRUE(r->at(unknown).err.has_value());
  EXPECT_EQ(r->at(unknown).err->Text(), "got error getting prekeys: <error code=\"404\" text=\"item-not-found\"/>");
  // Each fetch hands out a different one-time key.
  auto again = Internals(c).fetchPreKeys(ctx_, {known});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->at(known).bundle->PreKey->KeyID, r->at(known).bundle->PreKey->KeyID);

  // A message part for a device the service does not know is a problem, not a silent loss.
  ASSERT_TRUE(Internals(c).sendNode(ctx_, Message("M9", unknown, NodeList{Enc("msg", Bytes{1})})).has_value());
  const std::vector<std::string> expected{"message part for an unknown device 15550003:1@s.whatsapp.net"};
  // The exact match also shows that the refused bundle request above is an ordinary answer and not
  // recorded as a problem.
  EXPECT_TRUE(testkit::Eventually([&] { return service.Problems() == expected; }));
}

}  // namespace
}  // namespace pellix::testing
