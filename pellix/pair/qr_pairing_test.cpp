// QR pairing end to end: the client shows the service's refs as QR texts, the scripted phone reads one, signs the
// device's identity and sends "pair-success"; the client checks, countersigns, stores itself and logs in again.
#include "base/base64.h"
#include "pellix/pair/pair_test_util.h"
#include "pellix/store/sqlstore/container.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Options that differ from the phone's defaults in what `change` sets.
testkit::PairSuccessOptions With(const std::function<void(testkit::PairSuccessOptions&)>& change) {
  testkit::PairSuccessOptions o;
  change(o);
  return o;
}
using O = testkit::PairSuccessOptions;

// The steps depend on each other: the phone can sign only what it read from the code, the outcome
// follows the client's answer, and the second login needs the stored device.
TEST_F(PairingTest, QRPairingLinksTheDeviceAndLogsIn) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  c->QRClientType = pair::PairClientChrome;
  auto qr = OpenChannel(*c, ctx_);

  auto first = Next(qr);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Event, "code");
  // The service offers six refs here, so the first code has six remaining and gets the longer
  // time.
  EXPECT_EQ(first->Timeout, c->Timing.QRFirstCodeTimeout);
  auto text = testkit::ScriptedPhone::ReadQR(first->Code);
  ASSERT_TRUE(text.has_value()) << first->Code;
  const auto& dev = *c->Store;
  // Copied before the pairing, to be compared later with the stored secret and searched for in the
  // log.
  const Bytes shown_secret = dev.Identity()->AdvSecretKey;
  EXPECT_EQ(text->ref, "2@ref-1");
  EXPECT_EQ(text->noise_pub, Bytes(dev.NoiseKey.Pub.begin(), dev.NoiseKey.Pub.end()));
  EXPECT_EQ(text->identity_pub, Bytes(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end()));
  EXPECT_EQ(text->adv_secret, shown_secret);
  EXPECT_EQ(text->platform, "1");

  auto answer = phone_.SendPairSuccess(service, *text);
  ASSERT_TRUE(answer.has_value());
  auto confirmation = phone_.CheckConfirmation(*answer, text->identity_pub);
  EXPECT_TRUE(confirmation.ok) << confirmation.problem;
  // 3 is the index the phone sends by default; the client has to return it in its answer.
  EXPECT_EQ(confirmation.key_index, 3u);

  auto outcome = Next(qr);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Event, "success");
  EXPECT_FALSE(Next(qr).has_value());  // closed after the outcome

  const auto device_jid = phone_.DeviceJID(7);
  // The queue and the event log receive the same event separately, so the log may fill a little
  // after the queue has shown "success".
  EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairSuccess") == 1; }));
  auto success = Last<events::PairSuccess>();
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(success->ID, device_jid);
  EXPECT_EQ(success->LID, phone_.DeviceLID(7));
  EXPECT_EQ(success->BusinessName, "Tolm Labs");
  EXPECT_EQ(success->Platform, "android");
  ASSERT_TRUE(success->Props);
  EXPECT_TRUE(success->Props->ischatdblidmigrated());

  // The check returns a description of what went wrong, so an empty string is the pass.
  EXPECT_EQ(phone_.EndStreamAndCheckLogin(service, 1, device_jid), "");
  EXPECT_TRUE(c->WaitForConnection(kLoginBound));
  // The stream ended between pairing and login, but that end is part of the procedure and must not
  // be reported as a lost connection.
  EXPECT_EQ(events_->Count("events.Disconnected"), 0);

  // The stored device, read back from the SQL store.
  auto loaded = container_->GetDevice(ctx_, device_jid);
  // Two things can go wrong: the lookup may fail, or it may succeed with a null device. Both have
  // to be ruled out before the pointer is used below.
  ASSERT_TRUE(loaded.has_value() && *loaded) << (loaded ? "no device" : loaded.error().Text());
  auto identity = (*loaded)->Identity();
  EXPECT_EQ(identity->ID, device_jid);
  EXPECT_EQ(identity->LID, phone_.DeviceLID(7));
  EXPECT_EQ(identity->BusinessName, "Tolm Labs");
  EXPECT_EQ(identity->Platform, "android");
  EXPECT_EQ(identity->AdvSecretKey, shown_secret);
  ASSERT_TRUE(identity->Account);
  EXPECT_EQ(identity->Account->accountsignaturekey(), ToString(phone_.AccountKey().Pub));
  EXPECT_EQ(identity->Account->devicesignature().size(), 64u);
  // The phone's identity key is trusted under the account's LID, device 0.
  const std::string main_address = phone_.LID().SignalAddressUser() + ":0";
  // The literal pins the address form: the LID's user part with its "_1" suffix, then device 0.
  // Without it, a wrong address would show up merely as a puzzling trust result below.
  EXPECT_EQ(main_address, "81234567890_1:0");
  // A random key is tried first because a store that accepts whatever key it is asked about would
  // pass the next check as well. The refusal shows that a particular key is held for this address.
  EXPECT_FALSE(*(*loaded)->Identities->IsTrustedIdentity(ctx_, main_address, keys::NewKeyPair().Pub));
  EXPECT_TRUE(*(*loaded)->Identities->IsTrustedIdentity(ctx_, main_address, phone_.AccountKey().Pub));
  // The pairing also has to leave the link from phone number to LID in the store.
  EXPECT_EQ(*(*loaded)->LIDs->GetLIDForPN(ctx_, phone_.Phone()), phone_.LID());

  // The unified-session node follows the pairing. It is sent on a task of its own and only once: when the phone's
  // end of the stream comes first, the send fails and is only logged.
  EXPECT_TRUE(testkit::Eventually([&] {
    // Either ending is accepted. The zero wait makes WaitFor look at what has already arrived, and
    // Eventually does the repeating, so both conditions are tried in each round.
    return lines_->Count("Failed to send unified_session telemetry") == 1 ||
           service.WaitFor([](const Node& n) { return n.Tag == "ib" && !n.GetChildrenByTag("unified_session").empty(); },
                           std::chrono::milliseconds(0));
  }));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
  // Pairing secrets stay out of the log.
  const std::string secret_b64 = base::Base64Encode(ToString(shown_secret));
  // The three searches cover different parts of a QR text: the secret in the base64 form it has
  // there, the ref, and the link at the start. A logged text would be caught by any of them.
  for (const auto& line : lines_->Lines()) {
    EXPECT_EQ(line.message.find(secret_b64), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("ref-1"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("linked_devices"), std::string::npos) << line.message;
  }
}

// Variants the client accepts: hosted accounts and devices sign with 06 05, a missing key index is sent back as 0, a
// missing business name stays empty.
TEST_F(PairingTest, AcceptedIdentityForms) {
  // `key_index` is the value expected back from the client. It is 3 except where the phone leaves
  // the index out.
  const struct {
    std::string name;
    testkit::PairSuccessOptions options;
    uint32_t key_index;
  } cases[] = {
      {"hosted account", With([](O& o) { o.hosted_account = true; }), 3},
      {"hosted device", With([](O& o) { o.hosted_device = true; }), 3},
      {"no key index", With([](O& o) { o.key_index = std::nullopt; }), 0},
      {"no business", With([](O& o) { o.business_name = ""; }), 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh log for each case, put in place before the client is made; otherwise the count of
    // one PairSuccess below would fail from the second case on.
    events_ = std::make_shared<EventLog>();
    testkit::ScriptedService service;
    auto c = Unpaired(service);
    testkit::QRText text;
    // Also fills `text` with what the phone read, since the identity key in it is needed to check
    // the client's signature.
    auto answer = ConnectAndScan(*c, service, tc.options, &text);
    ASSERT_TRUE(answer.has_value());
    // The phone checks with the same options it signed with, so the hosted cases are judged by the
    // hosted form.
    auto confirmation = phone_.CheckConfirmation(*answer, text.identity_pub, tc.options);
    EXPECT_TRUE(confirmation.ok) << confirmation.problem;
    EXPECT_EQ(confirmation.key_index, tc.key_index);
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairSuccess") == 1; }));
    EXPECT_EQ(Last<events::PairSuccess>()->BusinessName, tc.options.business_name);
    EXPECT_EQ(c->Store->Identity()->BusinessName, tc.options.business_name);
    // The fixture may hold the client too, so leaving the scope need not end it; it disconnects
    // while its service still exists.
    c->Disconnect();
  }
}

// Refusals: the answer the server gets, the error of PairError, nothing saved, the connection closed.
TEST_F(PairingTest, RefusedPairings) {
  // Failed proofs of identity are answered with 401 and the name of the mismatch. A bad address
  // and the callback's refusal both give 500 "internal-error", so on the wire they look alike and
  // just the text in `error` tells them apart.
  const struct {
    std::string name;
    testkit::PairSuccessOptions options;
    bool reject_locally;
    int code;
    std::string text;
    std::string error;
  } cases[] = {
      {"HMAC by another secret", With([](O& o) { o.hmac_secret = Bytes(32, 0x55); }), false, 401, "hmac-mismatch",
       "invalid device identity HMAC in pair success message"},
      {"hosted account without the prefix", With([](O& o) {
         // The account says it is hosted, but its HMAC is made without the hosted prefix. The
         // client has to choose the prefix by the declared type and so arrive at a different HMAC.
         o.hosted_account = true;
         o.hmac_hosted_prefix = false;
       }),
       false, 401, "hmac-mismatch", "invalid device identity HMAC in pair success message"},
      {"spoilt account signature", With([](O& o) { o.spoil_signature = true; }), false, 401, "signature-mismatch",
       "invalid device signature in pair success message"},
      {"hosted device signed as plain", With([](O& o) {
         // The same contradiction one step later: here the HMAC holds, and it is the signature
         // that lacks the hosted prefix.
         o.hosted_device = true;
         o.signature_hosted_prefix = false;
       }),
       false, 401, "signature-mismatch", "invalid device signature in pair success message"},
      {"account key of 31 bytes", With([](O& o) { o.account_key_size = 31; }), false, 401, "signature-mismatch",
       "invalid device signature in pair success message"},
      {"no device address", With([](O& o) { o.device_jid = types::JID{}; }), false, 500, "internal-error",
       "missing or invalid device JID in pair success message"},
      {"device address on the LID server",
       With([](O& o) { o.device_jid = types::NewJID("81234567890", types::HiddenUserServer); }), false, 500,
       "internal-error", "missing or invalid device JID in pair success message"},
      {"refused by the callback", {}, true, 500, "internal-error", "local PrePairCallback rejected pairing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_ = std::make_shared<EventLog>();
    testkit::ScriptedService service;
    auto c = Unpaired(service);
    std::vector<std::string> asked;
    // Set before connecting, and for one case alone, so the others are refused by the client's own
    // checks.
    if (tc.reject_locally) {
      c->PrePairCallback = [&](const types::JID& jid, const std::string& platform, const std::string& business) {
        asked = {jid.String(), platform, business};
        return false;
      };
    }
    testkit::QRText text;
    auto answer = ConnectAndScan(*c, service, tc.options, &text);
    // A refusal is still answered; silence would fail here.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(AttrText(*answer, "type"), "error");
    EXPECT_EQ(AttrText(*answer, "to"), "s.whatsapp.net");
    const Node& err = answer->GetChildByTag({"error"});
    EXPECT_EQ(AttrText(err, "code"), std::to_string(tc.code));
    EXPECT_EQ(AttrText(err, "text"), tc.text);
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.PairError") == 1; }));
    auto pair_error = Last<events::PairError>();
    ASSERT_TRUE(pair_error->Error.has_value());
    EXPECT_EQ(pair_error->Error->Text(), tc.error);
    // The text sent to the server is short, while the full reason goes to the log and to
    // PairError.
    EXPECT_EQ(lines_->Count("Failed to pair device: " + tc.error), 1);
    // Looks at both places a device could have been left: the client's memory and the SQL store.
    EXPECT_FALSE(c->Store->GetID().has_value());
    EXPECT_TRUE(container_->GetAllDevices(ctx_)->empty());
    EXPECT_TRUE(testkit::Eventually([&] { return service.Session(0)->Ended(); }));
    // The session has ended by now, so nothing more can arrive and a single look without waiting
    // is enough. The countersigned identity must not have gone out.
    EXPECT_FALSE(service.WaitFor([](const Node& n) { return !n.GetChildrenByTag("pair-device-sign").empty(); }, 0ms));
    if (tc.reject_locally) {
      // `asked` is filled by the client's callback and read here, after the answer and the event
      // have shown that the callback returned. The address carries the device number, 7.
      EXPECT_EQ(asked, (std::vector<std::string>{"15550007777:7@s.whatsapp.net", "android", "Tolm Labs"}));
    }
    // Two cases share the HMAC error and three the signature error. With one log for all, the
    // count of 1 above would already be 2 at the second case.
    lines_ = std::make_shared<LineLog>();
  }
}

// "pair-device": acknowledged at once, one text per ref child with bytes, in order; other children are skipped with
// a warning. Requests not from the server, or with more than one child, are ignored.
TEST_F(PairingTest, PairDeviceRequests) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") == 1; }));
  // "pair-1" is the id of the request the service sends on connecting; the answer must carry the
  // same one.
  auto ack = service.WaitFor(AnswerTo("pair-1"));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->String(), R"(<iq id="pair-1" to="s.whatsapp.net" type="result"/>)");
  std::vector<std::string> refs;
  for (const auto& code : LastCodes()) refs.push_back(testkit::ScriptedPhone::ReadQR(code)->ref);
  EXPECT_EQ(refs, Refs(6));

  // Builds a request as the service would send it. `twice` repeats the "pair-device" child, which
  // gives the iq two children where one is allowed.
  auto pair_device = [](types::JID from, NodeList children, bool twice = false) {
    NodeList top{Node{"pair-device", {}, std::move(children)}};
    if (twice) top.push_back(top.front());
    return Node{"iq", {{"from", from}, {"id", std::string("pd")}, {"type", std::string("set")}}, std::move(top)};
  };
  // Index 0 and 3 are proper refs. Index 1 has the wrong tag and index 2 holds a string instead of
  // bytes, so two codes and two warnings with those indexes are expected.
  NodeList mixed{Node{"ref", {}, ToBytes("2@a")}, Node{"other", {}, {}}, Node{"ref", {}, std::string("text")},
                 Node{"ref", {}, ToBytes("2@b")}};
  ASSERT_TRUE(service.Inject(pair_device(types::ServerJID, mixed)));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") == 2; }));
  refs.clear();
  for (const auto& code : LastCodes()) refs.push_back(testkit::ScriptedPhone::ReadQR(code)->ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"2@a", "2@b"}));
  EXPECT_EQ(lines_->Count("pair-device node contains unexpected child tag other at index 1"), 1);
  EXPECT_EQ(lines_->Count("pair-device node contains unexpected child content type string at index 2"), 1);

  // Both requests carry the valid refs of `mixed`, so the sender in the first and the doubled
  // child in the second are the sole grounds for ignoring them.
  ASSERT_TRUE(service.Inject(pair_device(types::NewJID("123", types::DefaultUserServer), mixed)));
  ASSERT_TRUE(service.Inject(pair_device(types::ServerJID, mixed, /*twice=*/true)));
  // An empty list still raises QR; it comes after the two ignored requests, so they had their chance.
  ASSERT_TRUE(service.Inject(pair_device(types::ServerJID, {})));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") == 3; }));
  // An empty list of codes identifies the third event as that of the last request; an ignored one,
  // had it been taken up, would have brought "2@a" and "2@b".
  EXPECT_TRUE(LastCodes().empty());
}

// "companion_reg_refresh" replaces the ADV secret; the texts of a later "pair-device" carry the new one.
TEST_F(PairingTest, ADVSecretRotation) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  ASSERT_TRUE(c->Connect().has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") == 1; }));
  // A copy, because the client replaces its identity when the refresh arrives.
  const Bytes old_secret = c->Store->Identity()->AdvSecretKey;
  auto refresh = [](std::string child) {
    return Node{"notification",
                {{"from", types::ServerJID}, {"type", std::string("companion_reg_refresh")}, {"id", std::string("r")}},
                NodeList{Node{std::move(child), {}, {}}}};
  };
  ASSERT_TRUE(service.Inject(refresh("pair-device-rotate-qr")));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.RotateADVSecret") == 1; }));
  // Read after the event was seen, which relies on the client changing its secret before it raises
  // the event.
  const Bytes new_secret = c->Store->Identity()->AdvSecretKey;
  ASSERT_EQ(new_secret.size(), 32u);
  EXPECT_NE(new_secret, old_secret);
  auto rotated = Last<events::RotateADVSecret>();
  // The event carries both secrets in base64, the form they have inside a QR text. That lets the
  // QR channel find the old one in its remaining codes and put the new one in its place.
  EXPECT_EQ(rotated->OldSecret, base::Base64Encode(ToString(old_secret)));
  EXPECT_EQ(rotated->NewSecret, base::Base64Encode(ToString(new_secret)));

  // An unknown child is logged and changes nothing. Waiting for the log line makes sure it was
  // handled before the next refresh is sent.
  ASSERT_TRUE(service.Inject(refresh("something-else")));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lines_->Count("Unrecognized companion reg refresh notification: <notification") == 1; }));
  // The second child name that triggers a rotation. Reaching exactly 2 also shows that the unknown
  // child raised no event.
  ASSERT_TRUE(service.Inject(refresh("companion_reg_refresh")));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.RotateADVSecret") == 2; }));

  ASSERT_TRUE(
      service.Inject(Node{"iq",
                          {{"from", types::ServerJID}, {"id", std::string("pd2")}, {"type", std::string("set")}},
                          NodeList{Node{"pair-device", {}, NodeList{Node{"ref", {}, ToBytes("2@c")}}}}}));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") == 2; }));
  // Compared with the secret the store holds now, not with `new_secret`, which the second rotation
  // has made out of date.
  EXPECT_EQ(testkit::ScriptedPhone::ReadQR(LastCodes().front())->adv_secret, c->Store->Identity()->AdvSecretKey);
  EXPECT_TRUE(container_->GetAllDevices(ctx_)->empty());  // nothing saved by a rotation
}

}  // namespace
}  // namespace pellix::testing
