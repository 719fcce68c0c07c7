// Passkey pairing against the scripted service and phone: the request options, the prologue with its commitment and
// hand-off proof, the continuation whose confirmation code both sides derive, and the encrypted pairing request.
#include "base/base64.h"
#include "pellix/pair/pair_test_util.h"
#include "pellix/store/client_payload.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// The base64url values are short enough to check by hand: "AQID" decodes to the bytes 01 02 03 and
// "BAU", without padding, to 04 05. The tests compare the parsed options with those bytes, so a
// parser that left the text encoded would fail.
constexpr std::string_view kOptions =
    R"({"challenge":"AQID","timeout":60000,"rpId":"web.whatsapp.com","allowCredentials":[{"id":"BAU","type":"public-key","transports":["internal"]}],"userVerification":"required","extensions":{"x":1}})";

// Fixed answer of an authenticator, with contents small enough to predict the JSON sent for it: 0a
// 0b encodes to "Cgs", "{}" to "e30", 01 to "AQ" and 02 to "Ag". The user handle stays unset,
// which must come out as null and not as a left-out member.
types::WebAuthnResponse Assertion() {
  types::WebAuthnResponse r;
  r.ID = "cred-1";
  r.RawID = std::string("\x0a\x0b", 2);
  r.Type = "public-key";
  r.Response.ClientDataJSON = std::string("{}");
  r.Response.AuthenticatorData = std::string("\x01", 1);
  r.Response.Signature = std::string("\x02", 1);
  return r;
}

// The id is "n" on each notification, so tests that inject several depend on sender, type and
// children alone to tell them apart.
Node Notification(types::JID from, std::string type, NodeList children) {
  return Node{
      "notification", {{"from", from}, {"type", std::move(type)}, {"id", std::string("n")}}, std::move(children)};
}

// Runs the whole pairing in the order a user meets it: QR code, passkey request, signed response,
// continuation, pairing request and "pair-success". Values are read on the phone's side and
// compared with the store or event on this side, so neither side's result is taken for granted.
TEST_F(PairingTest, PasskeyPairingThroughTheQRChannel) {
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServePasskey(service, "pk-ref");
  auto c = Unpaired(service);
  auto qr = OpenChannel(*c, ctx_);
  auto first = Next(qr);
  ASSERT_TRUE(first.has_value());
  // The ADV secret inside this first QR code is kept here because the passkey request replaces it
  // in the store. It is needed again to check the hand-off proof.
  const auto shown = testkit::ScriptedPhone::ReadQR(first->Code);
  ASSERT_TRUE(shown.has_value());

  ASSERT_TRUE(testkit::ScriptedPhone::RequestPasskey(service, std::string(kOptions)));
  auto request = Next(qr);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Event, "passkey-request");
  // Both levels are optional, so they are checked before the reference below binds to the inner
  // value.
  ASSERT_TRUE(request->PasskeyRequest && request->PasskeyRequest->PublicKey);
  const auto& options = *request->PasskeyRequest->PublicKey;
  EXPECT_EQ(options.Challenge, std::string("\x01\x02\x03"));
  EXPECT_EQ(options.Timeout, 60000);
  EXPECT_EQ(options.RelyingPartID, "web.whatsapp.com");
  ASSERT_EQ(options.AllowCredentials.size(), 1u);
  EXPECT_EQ(options.AllowCredentials[0].ID, std::string("\x04\x05"));
  EXPECT_EQ(options.UserVerification, "required");
  EXPECT_NE(c->Store->Identity()->AdvSecretKey, shown->adv_secret);  // replaced by the request

  // Sending the response is what makes the client send its prologue, which the phone reads next.
  ASSERT_TRUE(c->SendPasskeyResponse(ctx_, Assertion()).has_value());
  std::string problem;
  auto prologue = testkit::ScriptedPhone::ReadPrologue(service, &problem);
  ASSERT_TRUE(prologue.has_value()) << problem;
  // The proof is checked with the secret from the QR code and not with the store's current one.
  // The client therefore has to hold on to the old secret when the request overwrites it.
  EXPECT_TRUE(testkit::ScriptedPhone::HandoffProofValid(*prologue, shown->adv_secret));
  EXPECT_EQ(prologue->credential_id, (Bytes{0x0a, 0x0b}));
  // The comparison is on the exact text: member order, missing padding and the null handle all
  // count.
  EXPECT_EQ(
      prologue->assertion_json,
      R"({"id":"cred-1","rawId":"Cgs","type":"public-key","response":{"clientDataJSON":"e30","authenticatorData":"AQ","signature":"Ag","userHandle":null}})");
  EXPECT_EQ(prologue->ref, "pk-ref");
  // A raw public key of 32 bytes, with no type byte in front.
  EXPECT_EQ(prologue->companion_pub.size(), 32u);

  // The phone answers the prologue and works out its own confirmation code, which is compared
  // below with the one in the client's event.
  auto code = phone_.Continue(service, *prologue, &problem);
  ASSERT_TRUE(code.has_value()) << problem;
  // The hand-off proof lets the channel confirm by itself: the phone gets the pairing request at once.
  auto contents = phone_.ReadPairingRequest(service, &problem);
  ASSERT_TRUE(contents.has_value()) << problem;
  const auto& dev = *c->Store;
  EXPECT_EQ(contents->noise_pub, Bytes(dev.NoiseKey.Pub.begin(), dev.NoiseKey.Pub.end()));
  EXPECT_EQ(contents->identity_pub, Bytes(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end()));
  // The request must carry the replacement secret that the store holds now, since "pair-success"
  // will be verified with it.
  EXPECT_EQ(contents->adv_secret, dev.Identity()->AdvSecretKey);
  auto confirmation_event = Last<events::PairPasskeyConfirmation>();
  ASSERT_TRUE(confirmation_event.has_value());
  EXPECT_EQ(confirmation_event->Code, *code);  // derived on each side
  EXPECT_TRUE(confirmation_event->SkipHandoffUX);

  // The phone scanned no QR code for these keys, so the QR structure is filled from the decrypted
  // pairing request. Only the identity key and the ADV secret are given; the other fields stay
  // empty.
  auto answer =
      phone_.SendPairSuccess(service, testkit::QRText{"", {}, contents->identity_pub, contents->adv_secret, ""});
  ASSERT_TRUE(answer.has_value());
  auto confirmation = phone_.CheckConfirmation(*answer, contents->identity_pub);
  EXPECT_TRUE(confirmation.ok) << confirmation.problem;
  // Collects what is left until Next yields nothing, so the comparison catches an extra item as
  // well as a missing one.
  std::vector<std::string> rest;
  while (auto item = Next(qr)) rest.push_back(item->Event);
  EXPECT_EQ(rest, (std::vector<std::string>{"success"}));  // no "passkey-confirmation" item
  // The helper returns a description of the problem, so an empty string means that the login
  // passed.
  EXPECT_EQ(phone_.EndStreamAndCheckLogin(service, 1, phone_.DeviceJID(7)), "");
  EXPECT_TRUE(c->WaitForConnection(kLoginBound));
}

// Without a fresh hand-off key the prologue has three parts and the application confirms; the confirmation
// needs the continuation first and goes once.
TEST_F(PairingTest, PasskeyConfirmedByTheApplication) {
  // As the gateway runs: CHROME in the device properties, which also goes into the pairing key's salt.
  struct ChromeProps {
    // This member is initialized before the constructor body runs, so it holds the properties as
    // they were before the change.
    WACompanionReg::DeviceProps saved = store::DeviceProps();
    ChromeProps() {
      store::UpdateDeviceProps([](auto& p) { p.set_platformtype(WACompanionReg::DeviceProps::CHROME); });
    }
    // Device properties are shared by the whole process. Restoring them in a destructor also
    // covers an ASSERT that leaves the test early, and later tests do not inherit CHROME.
    ~ChromeProps() {
      store::UpdateDeviceProps([this](auto& p) { p = saved; });
    }
  } chrome;
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServePasskey(service, "pk-ref");
  auto c = Unpaired(service);
  ConnectUnpaired(*c);
  // No response has been sent, so there is nothing to confirm yet.
  auto early = c->SendPasskeyConfirmation(ctx_);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "no passkey linking cache available");

  ASSERT_TRUE(c->SendPasskeyResponse(ctx_, Assertion()).has_value());
  std::string problem;
  auto prologue = testkit::ScriptedPhone::ReadPrologue(service, &problem);
  ASSERT_TRUE(prologue.has_value()) << problem;
  // No passkey request arrived in this test; the response was sent unprompted. So no hand-off key
  // was set aside and the prologue goes without a proof.
  EXPECT_FALSE(prologue->handoff_proof.has_value());
  EXPECT_EQ(prologue->device_type, 1);
  // The response has created the cache, but its encryption key comes only with the phone's
  // continuation. Hence a different error from the one above.
  auto no_key = c->SendPasskeyConfirmation(ctx_);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Text(), "passkey linking cache does not have an encryption key yet");

  auto code = phone_.Continue(service, *prologue, &problem);
  ASSERT_TRUE(code.has_value()) << problem;
  // The continuation is handled asynchronously, so the test waits for the event before it reads
  // it.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairPasskeyConfirmation") == 1; }));
  auto shown = Last<events::PairPasskeyConfirmation>();
  EXPECT_EQ(shown->Code, *code);
  // False tells the application that the user has to compare the codes and that it must call
  // SendPasskeyConfirmation itself.
  EXPECT_FALSE(shown->SkipHandoffUX);
  ASSERT_TRUE(c->SendPasskeyConfirmation(ctx_).has_value());
  auto contents = phone_.ReadPairingRequest(service, &problem);
  ASSERT_TRUE(contents.has_value()) << problem;
  EXPECT_EQ(contents->adv_secret, c->Store->Identity()->AdvSecretKey);
  // A confirmation that went through uses up the cache, so a second call gets the same error as
  // one made before any response.
  auto again = c->SendPasskeyConfirmation(ctx_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "no passkey linking cache available");
}

// Event counts add up over the whole test: each failure waits for a PairPasskeyError count one
// higher than the last, so steps cannot be reordered without adjusting the numbers.
TEST_F(PairingTest, PasskeyNotificationFailures) {
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServePasskey(service, "pk-ref");
  auto c = Unpaired(service);
  ConnectUnpaired(*c);
  const Bytes secret = c->Store->Identity()->AdvSecretKey;
  auto options = [](std::string json) { return NodeList{Node{"passkey_request_options", {}, ToBytes(json)}}; };

  // From anyone but the server: ignored.
  ASSERT_TRUE(service.Inject(Notification(types::NewJID("123", types::DefaultUserServer), "passkey_prologue_request",
                                          options(std::string(kOptions)))));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lines_->Count("Ignoring passkey notification from non-server JID 123@s.whatsapp.net") == 1; }));

  // Options that do not parse, and a fetch the service refuses: one error naming both causes.
  ASSERT_TRUE(service.Inject(Notification(types::ServerJID, "passkey_prologue_request", options("{not json"))));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairPasskeyError") == 1; }));
  auto failed = Last<events::PairPasskeyError>();
  // The flag tells the two stages apart: false for a failed request, true for the failed
  // continuations further down.
  EXPECT_FALSE(failed->Continuation);
  // Only the start is compared, because the JSON parser's own message follows it.
  EXPECT_TRUE(
      failed->Error->Text().starts_with("failed to parse passkey notification: failed to unmarshal "
                                        "<passkey_request_options> content: "))
      << failed->Error->Text();
  EXPECT_NE(failed->Error->Text().find(" (fetching key also failed: "), std::string::npos) << failed->Error->Text();
  // A request that fails must leave the ADV secret alone, or a QR code already on display would
  // stop working.
  EXPECT_EQ(c->Store->Identity()->AdvSecretKey, secret);

  // The same with a fetch that works: the request goes on.
  service.Route({"md", "get", "passkey_request_options"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(
        n, NodeList{Node{"passkey_request_options", {}, ToBytes(std::string(kOptions))}}));
  });
  // With no children there are no options to parse, so those in the event can only come from the
  // fetch routed above.
  ASSERT_TRUE(service.Inject(Notification(types::ServerJID, "passkey_prologue_request", NodeList{})));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairPasskeyRequest") == 1; }));
  EXPECT_EQ(Last<events::PairPasskeyRequest>()->PublicKey->RelyingPartID, "web.whatsapp.com");
  EXPECT_EQ(lines_->Count("Successfully fetched passkey options after failing to parse notification"), 1);

  // Continuations: without a pending response, and with a nonce of 31 bytes.
  auto continuation = [](Bytes pub, Bytes nonce) {
    WACompanionReg::PrimaryEphemeralIdentity id;
    id.set_publickey(ToString(pub));
    id.set_nonce(ToString(nonce));
    return NodeList{Node{"primary_ephemeral_identity", {}, ToBytes(id.SerializeAsString())}};
  };
  // Key and nonce both have the right length, 32 bytes, which leaves the missing linking cache as
  // the only reason to fail.
  ASSERT_TRUE(
      service.Inject(Notification(types::ServerJID, "crsc_continuation", continuation(Bytes(32, 1), Bytes(32, 2)))));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairPasskeyError") == 2; }));
  EXPECT_EQ(Last<events::PairPasskeyError>()->Error->Text(),
            "received passkey continuation notification without a linking cache");
  EXPECT_TRUE(Last<events::PairPasskeyError>()->Continuation);

  // Creates the linking cache, so that the next continuation gets past that check and fails on its
  // nonce of 31 bytes.
  ASSERT_TRUE(c->SendPasskeyResponse(ctx_, Assertion()).has_value());
  ASSERT_TRUE(
      service.Inject(Notification(types::ServerJID, "crsc_continuation", continuation(Bytes(32, 1), Bytes(31, 2)))));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairPasskeyError") == 3; }));
  EXPECT_EQ(Last<events::PairPasskeyError>()->Error->Text(),
            "failed to parse passkey continuation notification: unexpected nonce length 31 primary ephemeral identity");
  EXPECT_TRUE(Last<events::PairPasskeyError>()->Continuation);
  EXPECT_EQ(lines_->Count("Failed to handle passkey continuation notification: failed to parse passkey continuation"),
            1);

  ASSERT_TRUE(service.Inject(Notification(types::NewJID("123", types::DefaultUserServer), "crsc_continuation",
                                          continuation(Bytes(32, 1), Bytes(32, 2)))));
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Ignoring passkey continuation notification from non-server JID 123@s.whatsapp.net") == 1;
  }));
  // With a wait of 0ms this looks only at what the service has by now: none of the failed or
  // ignored continuations may have drawn out the companion's nonce.
  EXPECT_FALSE(service.WaitFor([](const Node& n) { return !n.GetChildrenByTag("companion_nonce").empty(); }, 0ms));
}

}  // namespace
}  // namespace pellix::testing
