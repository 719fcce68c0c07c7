// The connection handshake against the scripted service: login with the device's payload, and every certificate
// and handshake check failing with its own text.
#include <ctime>

#include "pellix/proto/proto_util.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

// The full path with nothing prepared: with keys_ready off, the login has to generate and upload
// pre-keys itself, which the other tests skip.
TEST_F(ClientTest, HandshakeAndLoginOverTLS) {
  testkit::ScriptedService service({.tls = true});
  auto& c = *MakeClient(service, true, /*keys_ready=*/false);
  c.UserAgent = "pellix-test";
  ConnectAndLogin(c);
  EXPECT_TRUE(c.IsConnected());
  EXPECT_TRUE(c.IsLoggedIn());
  auto session = service.Session(0);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Problems().empty());
  // The service received exactly the login payload of this device, and its noise key.
  EXPECT_EQ(session->ClientPayload(), ToBytes(proto::Encode(c.Store->GetClientPayload()).value()));
  EXPECT_EQ(session->ClientStatic(), Bytes(c.Store->NoiseKey.Pub.begin(), c.Store->NoiseKey.Pub.end()));
  auto headers = session->RequestHeaders();
  EXPECT_EQ(headers["origin"], "https://web.whatsapp.com");
  EXPECT_EQ(headers["user-agent"], "pellix-test");
  EXPECT_EQ(headers["cache-control"], "no-cache");
  // Connected leaves through the lifecycle queue, after the login this test waited for.
  EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Connected") == 1; }));
  EXPECT_EQ(lines_->Count("Successfully authenticated"), 1);
  // Neither side held pre-keys: the first upload went out before Connected, and the service accepted it.
  auto uploads = service.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].count, 812u);
  EXPECT_TRUE(uploads[0].well_formed);
  EXPECT_TRUE(uploads[0].signature_valid);
  // The ids start at 1 and have no gaps: index 0 holds id 1 and index 811 holds id 812.
  for (size_t i = 0; i < uploads[0].ids.size(); ++i) EXPECT_EQ(uploads[0].ids[i], i + 1);
  // The device store must have marked the whole batch as uploaded.
  EXPECT_EQ(c.Store->PreKeys->UploadedPreKeyCount(ctx_).value(), 812);
  EXPECT_TRUE(c.PreKeysUploaded.IsSet());
  // The passive switch follows the upload.
  bool active = false;
  // The switch may sit anywhere among the received nodes, so they are all searched; second tells
  // whether the child was found.
  for (const auto& n : session->Received()) active |= n.GetOptionalChildByTag({"active"}).second;
  EXPECT_TRUE(active);
}

// A payload from the hook replaces the device's own one entirely instead of being merged with it:
// the service must receive just the username.
TEST_F(ClientTest, PayloadHookTakesPrecedence) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  WAWebProtobufsWa6::ClientPayload custom;
  custom.set_username(42);
  c.GetClientPayload = [&] { return std::optional(custom); };
  ConnectAndLogin(c);
  EXPECT_EQ(service.Session(0)->ClientPayload(), ToBytes(proto::Encode(custom).value()));
}

// One change to the service's side of the handshake and the start of the error it must cause. It
// is a prefix because some texts go on with the current time.
struct HandshakeCase {
  std::string name;
  std::function<void(testkit::HandshakeTweaks&)> tweak;
  std::string error;
};

// Certificate failures are wrapped twice, by the handshake and by the certificate check, so their
// cases spell out just the innermost text.
std::string CertError(const std::string& text) {
  return "noise handshake failed: failed to verify server cert: " + text;
}

// Most cases spoil one thing and leave the rest valid, so that the handshake gets as far as the
// check in question. The text then tells which check stopped it.
TEST_F(ClientTest, HandshakeChecksFailWithTheirTexts) {
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // The size picks the check that fails: 64 bytes pass the length check and fail the verification,
  // while 10, 63 or 65 are refused for their length.
  auto bad_sig = [](WACert::CertChain_NoiseCertificate& cert, size_t size) {
    cert.set_signature(std::string(size, 'x'));
  };
  std::vector<HandshakeCase> cases = {
      {"silent service", [](auto& t) { t.silent = true; }, "noise handshake failed: timed out waiting for handshake response"},
      {"31-byte ephemeral",
       [](auto& t) { t.server_hello = [](auto& m) { m.mutable_serverhello()->set_ephemeral(std::string(31, 'e')); }; },
       "noise handshake failed: missing parts of handshake response"},
      {"no payload", [](auto& t) { t.server_hello = [](auto& m) { m.mutable_serverhello()->clear_payload(); }; },
       "noise handshake failed: missing parts of handshake response"},
      {"no server hello", [](auto& t) { t.server_hello = [](auto& m) { m.clear_serverhello(); }; },
       "noise handshake failed: missing parts of handshake response"},
      {"33-byte static", [](auto& t) { t.static_plaintext = Bytes(33, 1); },
       "noise handshake failed: unexpected length of server static plaintext 33 (expected 32)"},
      {"missing leaf", [](auto& t) { t.chain = [](auto& c) { c.clear_leaf(); }; },
       CertError("missing parts of noise certificate")},
      {"short intermediate signature, bad leaf signature",
       [&](auto& t) {
         t.chain = [&](auto& c) {
           // Both signatures are wrong here, and the expected text names the intermediate one,
           // which fixes the order of the two checks.
           bad_sig(*c.mutable_intermediate(), 63);
           bad_sig(*c.mutable_leaf(), 10);
         };
       },
       CertError("unexpected length of intermediate cert signature 63 (expected 64)")},
      {"short leaf signature", [&](auto& t) { t.chain = [&](auto& c) { bad_sig(*c.mutable_leaf(), 65); }; },
       CertError("unexpected length of leaf cert signature 65 (expected 64)")},
      {"intermediate not signed by the root",
       [&](auto& t) { t.chain = [&](auto& c) { bad_sig(*c.mutable_intermediate(), 64); }; },
       CertError("failed to verify intermediate cert signature")},
      {"wrong issuer serial", [](auto& t) { t.intermediate_details = [](auto& d) { d.set_issuerserial(99); }; },
       CertError("unexpected intermediate issuer serial 99 (expected 20261)")},
      {"short intermediate key", [](auto& t) { t.intermediate_details = [](auto& d) { d.set_key("short"); }; },
       CertError("unexpected length of intermediate cert key 5 (expected 32)")},
      {"leaf not signed by the intermediate",
       [&](auto& t) { t.chain = [&](auto& c) { bad_sig(*c.mutable_leaf(), 64); }; },
       CertError("failed to verify leaf cert signature")},
      {"intermediate without end", [](auto& t) { t.intermediate_details = [](auto& d) { d.clear_notafter(); }; },
       CertError("intermediate cert certificate expired (current time ")},
      {"leaf issuer serial", [](auto& t) { t.leaf_details = [](auto& d) { d.set_issuerserial(8); }; },
       CertError("unexpected leaf issuer serial 8 (expected 7)")},
      {"leaf key differs", [](auto& t) { t.leaf_details = [](auto& d) { d.set_key(std::string(32, 'k')); }; },
       CertError("cert key doesn't match decrypted static")},
      {"leaf key of another length", [](auto& t) { t.leaf_details = [](auto& d) { d.set_key(std::string(31, 'k')); }; },
       CertError("cert key doesn't match decrypted static")},
      {"leaf not valid yet",
       [&](auto& t) { t.leaf_details = [&](auto& d) { d.set_notbefore(now + 86400); }; },
       CertError("leaf cert cert certificate not valid yet (current time ")},
  };
  // Each case has its own service and client, so nothing is left over from the handshake before
  // it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    testkit::HandshakeTweaks tweaks;
    tc.tweak(tweaks);
    // The tweaks have to be in place before the client connects, since they shape the service's
    // answers during the handshake.
    service.SetHandshakeTweaks(tweaks);
    // The reference stays valid after this statement because the fixture holds the client until
    // the next MakeClient replaces it.
    auto& c = *MakeClient(service);
    // Only a service that never answers waits out the time limit; keep that wait short.
    if (tweaks.silent) c.Timing.HandshakeAnswer = std::chrono::milliseconds(300);
    auto s = c.Connect();
    ASSERT_FALSE(s.has_value());
    // Compares as many characters as the case gives. A shorter text yields a shorter piece and so
    // a mismatch, and the full text is printed on failure.
    EXPECT_EQ(s.error().Text().substr(0, tc.error.size()), tc.error) << s.error().Text();
    EXPECT_FALSE(c.IsConnected());
    // The session exists although Connect failed, because the socket was open before the handshake
    // broke off. Its end is polled for, as the service notices the close on its own time.
    auto session = service.Session(0);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->HandshakeDone());
    EXPECT_TRUE(testkit::Eventually([&] { return session->Ended(); }));
  }
}

// The table above stops at the current time in these texts; here the part after it is checked. The
// text is searched rather than compared, since the current time before the match differs on each
// run.
TEST_F(ClientTest, ValidityTextsNameBothTimes) {
  testkit::ScriptedService service;
  testkit::HandshakeTweaks tweaks;
  tweaks.leaf_details = [](auto& d) { d.set_notbefore(4102444800); };  // 2100-01-01
  service.SetHandshakeTweaks(tweaks);
  auto s = MakeClient(service)->Connect();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find(" is before 2100-01-01 00:00:00 +0000 UTC)"), std::string::npos) << s.error().Text();
}

// An empty result from the hook is an error and does not fall back to the device's own payload.
// The text lacks the certificate prefix, so the failure did not come from that check.
TEST_F(ClientTest, NilPayloadFailsAfterTheCertificateWasAccepted) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  c.GetClientPayload = [] { return std::optional<WAWebProtobufsWa6::ClientPayload>(); };
  auto s = c.Connect();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "noise handshake failed: got nil client payload");
}

}  // namespace
}  // namespace pellix::testing
