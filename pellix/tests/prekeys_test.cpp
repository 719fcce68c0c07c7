// Pre-key node forms, uploads checked by the scripted service, and bundle fetches with their failures.
#include "pellix/prekeys.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

Node BytesNode(std::string tag, Bytes b) { return Node{std::move(tag), {}, std::move(b)}; }

TEST(PreKeyNodes, IdsAreThreeBytesBigEndian) {
  keys::PreKey k = keys::NewPreKey(0x012345);
  Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  EXPECT_EQ(std::get<Bytes>(n.GetChildByTag({"id"}).Content), (Bytes{0x01, 0x23, 0x45}));
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->KeyID, 74565u);
  EXPECT_EQ(back->Pub, k.Pub);
  EXPECT_FALSE(back->Signature.has_value());
  // A one-time key with a signature child is accepted and the signature ignored.
  n.Content = NodeList{n.GetChildren()[0], n.GetChildren()[1], BytesNode("signature", Bytes(64, 1))};
  ASSERT_TRUE(nodeToPreKey(n).has_value());
  EXPECT_FALSE(nodeToPreKey(n)->Signature.has_value());
}

TEST(PreKeyNodes, KeyErrors) {
  Bytes id{0, 0, 1}, value(32, 2), sig(64, 3);
  struct Case {
    Node node;
    std::string error;
  };
  std::vector<Case> cases = {
      {Node{"key", {}, NodeList{BytesNode("value", value)}}, "prekey node doesn't contain ID tag"},
      {Node{"key", {}, NodeList{Node{"id", {}, std::string("x")}, BytesNode("value", value)}},
       "prekey ID has unexpected content (string)"},
      {Node{"key", {}, NodeList{BytesNode("id", {1, 2}), BytesNode("value", value)}},
       "prekey ID has unexpected number of bytes (2, expected 3)"},
      {Node{"key", {}, NodeList{BytesNode("id", id)}}, "prekey node doesn't contain value tag"},
      {Node{"key", {}, NodeList{BytesNode("id", id), BytesNode("value", Bytes(31, 0))}},
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {Node{"skey", {}, NodeList{BytesNode("id", id), BytesNode("value", value)}},
       "prekey node doesn't contain signature tag"},
      {Node{"skey", {}, NodeList{BytesNode("id", id), BytesNode("value", value), BytesNode("signature", Bytes(63, 0))}},
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& c : cases) {
    auto r = nodeToPreKey(c.node);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

Node UserNode(const std::string& jid, bool one_time, Bytes registration = {0, 0, 0x30, 0x39}) {
  auto identity = keys::NewKeyPair();
  auto skey = identity.CreateSignedPreKey(9);
  NodeList keys_children{BytesNode("identity", Bytes(identity.Pub.begin(), identity.Pub.end())), preKeyToNode(skey)};
  if (one_time) keys_children.push_back(preKeyToNode(keys::NewPreKey(0x000102)));
  return Node{"user", {{"jid", types::ParseJID(jid).value()}},
              NodeList{BytesNode("registration", registration), Node{"keys", {}, keys_children}}};
}

TEST(PreKeyBundles, ChecksInOrder) {
  auto ok = nodeToPreKeyBundle(4, UserNode("1@s.whatsapp.net", true));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->RegistrationID, 12345u);
  EXPECT_EQ(ok->DeviceID, 4);
  ASSERT_TRUE(ok->PreKey.has_value());
  EXPECT_EQ(ok->PreKey->KeyID, 0x000102u);
  EXPECT_EQ(ok->SignedPreKeyID, 9u);
  auto no_one_time = nodeToPreKeyBundle(0, UserNode("1@s.whatsapp.net", false));
  ASSERT_TRUE(no_one_time.has_value());
  EXPECT_FALSE(no_one_time->PreKey.has_value());

  auto short_reg = nodeToPreKeyBundle(0, UserNode("1@s.whatsapp.net", true, {1, 2, 3}));
  ASSERT_FALSE(short_reg.has_value());
  EXPECT_EQ(short_reg.error().Text(), "invalid registration ID in prekey response");
  Node with_error{"user", {}, NodeList{Node{"error", {{"code", std::string("404")}}, {}}}};
  auto err = nodeToPreKeyBundle(0, with_error);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "got error getting prekeys: <error code=\"404\"/>");
}

TEST_F(ClientTest, UploadSkipsALikelyRaceAndReusesUnmarkedKeys) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  Internals(c).uploadPreKeys(ctx_, false);
  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].count, 50u);
  EXPECT_TRUE(service.Uploads()[0].signature_valid);
  // Within ten minutes and with enough keys on the server, the second upload is skipped.
  Internals(c).uploadPreKeys(ctx_, false);
  EXPECT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(lines_->Count("Canceling prekey upload request due to likely race condition"), 1);
  // With fewer it goes ahead.
  service.SetServerPreKeyCount(49);
  Internals(c).uploadPreKeys(ctx_, false);
  ASSERT_EQ(service.Uploads().size(), 2u);
  EXPECT_EQ(service.Uploads()[1].ids.front(), service.Uploads()[0].ids.back() + 1);
}

TEST_F(ClientTest, FailedUploadLeavesKeysForTheNextOne) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    if (n.AttrGetter().OptionalString("xmlns") != "encrypt" || n.AttrGetter().OptionalString("type") != "set") return false;
    s.Send(testkit::ScriptedService::ErrorAnswer(n, 500, "internal-server-error"));
    return true;
  });
  Internals(c).uploadPreKeys(ctx_, false);
  EXPECT_EQ(lines_->Count("Failed to send request to upload prekeys: info query returned status 500"), 1);
  EXPECT_EQ(c.Store->PreKeys->UploadedPreKeyCount(ctx_).value(), MinPreKeyCount);
  service.SetOnNode(nullptr);
  Internals(c).uploadPreKeys(ctx_, false);
  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].ids.front(), uint32_t(MinPreKeyCount + 1));
}

TEST_F(ClientTest, FetchesBundlesPerDevice) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    if (n.AttrGetter().OptionalString("xmlns") != "encrypt" || !n.GetOptionalChildByTag({"key"}).second) return false;
    s.Send(testkit::ScriptedService::Result(
        n, NodeList{Node{"list", {},
                         NodeList{UserNode("1:2@s.whatsapp.net", true), UserNode("3@s.whatsapp.net", true, {1})}}}));
    return true;
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto a = types::ParseJID("1:2@s.whatsapp.net").value();
  auto b = types::ParseJID("3@s.whatsapp.net").value();
  auto missing = types::ParseJID("5@s.whatsapp.net").value();
  auto r = Internals(c).fetchPreKeys(ctx_, {a, b, missing});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size(), 2u);
  ASSERT_TRUE(r->at(a).bundle.has_value());
  EXPECT_EQ(r->at(a).bundle->DeviceID, 2);
  ASSERT_TRUE(r->at(b).err.has_value());
  // The request named each device with the reason "identity".
  int users = 0;
  for (const auto& n : service.Session(0)->Received())
    for (const auto& u : n.GetChildByTag({"key"}).GetChildrenByTag("user"))
      users += u.AttrGetter().OptionalString("reason") == "identity";
  EXPECT_EQ(users, 3);

  auto lenient = Internals(c).fetchPreKeysNoError(ctx_, {a, b, missing});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->at(a).has_value());
  EXPECT_FALSE(lenient->contains(b));
  EXPECT_FALSE(lenient->at(missing).has_value());
  EXPECT_EQ(lines_->Count("Failed to fetch prekey for 3@s.whatsapp.net: invalid registration ID in prekey response"), 1);
  EXPECT_FALSE(Internals(c).fetchPreKeysNoError(ctx_, {}).has_value());
}

}  // namespace
}  // namespace pellix::testing
