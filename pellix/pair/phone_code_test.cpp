// Phone-code pairing against the scripted service and phone: the code shown here is typed on the phone, both sides
// derive the ADV secret on their own, and the phone's "pair-success" checks out under it.
#include "pellix/pair/link_code.h"
#include "pellix/pair/pair_test_util.h"
#include "pellix/pair/pairing.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Keeps the tags in document order, so comparing the lists checks order and count as well as
// presence.
std::vector<std::string> Tags(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

// Content that is not raw bytes comes back as an empty value, which then fails the caller's size
// or equality check.
Bytes ContentOf(const Node& n, std::string_view tag) {
  const auto* b = std::get_if<Bytes>(&n.GetChildByTag({tag}).Content);
  return b ? *b : Bytes{};
}

// Text content arrives as a token or as raw bytes, depending on how it was packed.
std::string ContentText(const Node& n, std::string_view tag) {
  const auto& content = n.GetChildByTag({tag}).Content;
  if (const auto* b = std::get_if<Bytes>(&content)) return ToString(*b);
  return binary::ValueText(content);
}

// Makes a predicate for WaitFor that recognizes a link-code request by its stage. The text is
// captured by copy because the predicate is used after this call has returned, and the children
// are checked first so that the stage is read from an existing element.
auto Stage(std::string stage) {
  return [stage](const Node& n) {
    return n.Tag == "iq" && !n.GetChildrenByTag("link_code_companion_reg").empty() &&
           AttrText(n.GetChildByTag({"link_code_companion_reg"}), "stage") == stage;
  };
}

// Follows one pairing from the typed number to the stored device. The secret is compared three
// times: as derived by the phone, as held in memory and as loaded back from the container.
TEST_F(PairingTest, PhoneCodePairingLinksTheDevice) {
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServeLinkCode(service, "link-ref-1");
  auto c = Unpaired(service);
  ConnectUnpaired(*c);
  auto code = c->PairPhone(ctx_, "+1 (555) 000-7777", true, pair::PairClientChrome, "Chrome (Linux)");
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  // Nine characters are two groups of four with a dash at index 4, so the loop below checks eight
  // characters against the alphabet and skips the dash.
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  for (size_t i = 0; i < code->size(); ++i) {
    if (i != 4) {
      EXPECT_NE(pair::LinkingBase32Alphabet.find((*code)[i]), std::string_view::npos) << *code;
    }
  }

  // PairPhone returns only after the server has replied, so this request has already been received
  // and WaitFor finds it among the earlier nodes.
  auto hello = service.WaitFor(Stage("companion_hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(AttrText(*hello, "xmlns"), "md");
  EXPECT_EQ(AttrText(*hello, "type"), "set");
  const Node& reg = hello->GetChildByTag({"link_code_companion_reg"});
  // "+1 (555) 000-7777" is reduced to its digits, 15550007777, before the JID is built.
  EXPECT_EQ(AttrText(reg, "jid"), "15550007777@s.whatsapp.net");
  EXPECT_EQ(AttrText(reg, "should_show_push_notification"), "true");
  EXPECT_EQ(Tags(reg), (std::vector<std::string>{"link_code_pairing_wrapped_companion_ephemeral_pub",
                                                 "companion_server_auth_key_pub", "companion_platform_id",
                                                 "companion_platform_display", "link_code_pairing_nonce"}));
  // The same size that the notification handler demands at least of the phone's wrapped key.
  EXPECT_EQ(ContentOf(reg, "link_code_pairing_wrapped_companion_ephemeral_pub").size(), 80u);
  EXPECT_EQ(ContentOf(reg, "companion_server_auth_key_pub"),
            Bytes(c->Store->NoiseKey.Pub.begin(), c->Store->NoiseKey.Pub.end()));
  // Read through ContentText because short text like this may have been packed as a token, for
  // which ContentOf would return nothing.
  EXPECT_EQ(ContentText(reg, "companion_platform_id"), "1");
  EXPECT_EQ(ContentText(reg, "companion_platform_display"), "Chrome (Linux)");
  // The nonce sent is a single zero byte, not an empty value.
  EXPECT_EQ(ContentOf(reg, "link_code_pairing_nonce"), Bytes{0});

  std::string problem;
  // Plays the phone's part with nothing but the displayed code and the ref. What it returns was
  // computed from the messages on the wire, so equality with the store below shows that both
  // derivations agree.
  auto derived = phone_.LinkWithCode(service, *code, "link-ref-1", &problem);
  ASSERT_TRUE(derived.has_value()) << problem;
  // Each side derived the secret on its own.
  EXPECT_EQ(derived->adv_secret, c->Store->Identity()->AdvSecretKey);
  auto finish = service.WaitFor(Stage("companion_finish"));
  ASSERT_TRUE(finish.has_value());
  const Node& fin = finish->GetChildByTag({"link_code_companion_reg"});
  // The finish request names the number given to PairPhone, taken from the pending pairing and not
  // from the notification.
  EXPECT_EQ(AttrText(fin, "jid"), "15550007777@s.whatsapp.net");
  EXPECT_EQ(Tags(fin), (std::vector<std::string>{"link_code_pairing_wrapped_key_bundle", "companion_identity_public",
                                                 "link_code_pairing_ref"}));
  EXPECT_EQ(ToString(ContentOf(fin, "link_code_pairing_ref")), "link-ref-1");

  // The phone builds its message with the secret it derived, so the client accepts it only if its
  // own secret is the same.
  auto answer = phone_.SendPairSuccess(service, *derived);
  ASSERT_TRUE(answer.has_value());
  auto confirmation = phone_.CheckConfirmation(*answer, derived->identity_pub);
  EXPECT_TRUE(confirmation.ok) << confirmation.problem;
  EXPECT_EQ(phone_.EndStreamAndCheckLogin(service, 1, phone_.DeviceJID(7)), "");
  EXPECT_TRUE(c->WaitForConnection(kLoginBound));
  // Loading the device again shows that the new secret was saved and does not just live in the
  // client's memory.
  auto loaded = container_->GetDevice(ctx_, phone_.DeviceJID(7));
  ASSERT_TRUE(loaded.has_value() && *loaded);
  EXPECT_EQ((*loaded)->Identity()->AdvSecretKey, derived->adv_secret);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

// Numbers are stripped to their digits: at least seven, not starting with 0.
TEST_F(PairingTest, PhoneNumbers) {
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServeLinkCode(service, "r");
  auto c = Unpaired(service);
  ConnectUnpaired(*c);
  // The first two numbers have six digits, one below the minimum. The other two are long enough
  // but start with 0 once "+" and "(" are gone, so they reach the second check.
  const struct {
    std::string number;
    const base::Error* error;
  } refused[] = {
      {"+1 (555) 00", &ErrPhoneNumberTooShort},
      {"12-34-56", &ErrPhoneNumberTooShort},
      {"+0 555 000 7777", &ErrPhoneNumberIsNotInternational},
      {"(0) 44 20 7946 0000", &ErrPhoneNumberIsNotInternational},
  };
  for (const auto& tc : refused) {
    auto r = c->PairPhone(ctx_, tc.number, false, pair::PairClientChrome, "x");
    ASSERT_FALSE(r.has_value()) << tc.number;
    EXPECT_TRUE(r.error().Is(*tc.error)) << tc.number << ": " << r.error().Text();
  }
  // Gives 442079460000: the digits inside the brackets are kept and only the punctuation goes.
  auto ok = c->PairPhone(ctx_, "+44 (20) 7946-0000", false, pair::PairClientChrome, "x");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto hellos = service.Session(0)->Received();
  // Counted after the accepted call, so the total of one also proves that none of the four refused
  // numbers reached the server.
  int sent = 0;
  for (const auto& n : hellos) sent += Stage("companion_hello")(n);
  EXPECT_EQ(sent, 1);
  auto hello = service.WaitFor(Stage("companion_hello"));
  EXPECT_EQ(AttrText(hello->GetChildByTag({"link_code_companion_reg"}), "jid"), "442079460000@s.whatsapp.net");
  EXPECT_EQ(AttrText(hello->GetChildByTag({"link_code_companion_reg"}), "should_show_push_notification"), "false");
}

// A notification that cannot finish the pairing changes nothing and sends nothing.
TEST_F(PairingTest, CodePairNotificationFailures) {
  testkit::ScriptedService service;
  testkit::ScriptedPhone::ServeLinkCode(service, "good-ref");
  auto c = Unpaired(service);
  ConnectUnpaired(*c);
  // The handler is called directly to see the status it returns; by way of the service it would
  // only show up as a log line.
  auto& pairing = Internals(*c).pairing();
  auto notification = [](NodeList children) {
    return Node{"notification",
                {{"from", types::ServerJID}, {"type", std::string("link_code_companion_reg")}},
                NodeList{Node{"link_code_companion_reg", {}, std::move(children)}}};
  };
  auto ref = [](std::string r) { return Node{"link_code_pairing_ref", {}, ToBytes(r)}; };
  // The filler bytes form no real wrapped key. That is enough, because the cases below fail before
  // anything is unwrapped.
  auto wrapped = [](size_t n) { return Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, Bytes(n, 7)}; };
  Node identity{"primary_identity_pub", {}, Bytes(32, 9)};

  // The notification is complete and names the right ref, so the missing PairPhone call is the
  // only thing that can stop it.
  auto before = pairing.handleCodePairNotification(ctx_, notification({ref("good-ref"), wrapped(80), identity}));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Text(), "received code pair notification without a pending pairing");

  ASSERT_TRUE(c->PairPhone(ctx_, "15550007777", true, pair::PairClientChrome, "x").has_value());
  // Taken after PairPhone, which does not change the secret itself; from here on each failure must
  // leave it as it is.
  const Bytes secret = c->Store->Identity()->AdvSecretKey;
  // The cases follow the order of the handler's checks, each passing the ones before it. A missing
  // ref is compared as an empty one, so it gives the mismatch error and not a missing element; 79
  // bytes is one short of the accepted size.
  const struct {
    Node node;
    std::string error;
  } cases[] = {
      {Node{"notification", {}, NodeList{}}, "missing <link_code_companion_reg> element in notification"},
      {notification({ref("other-ref"), wrapped(80), identity}), "pairing ref mismatch in code pair notification"},
      {notification({wrapped(80), identity}), "pairing ref mismatch in code pair notification"},
      {notification({ref("good-ref"), identity}),
       "missing <link_code_pairing_wrapped_primary_ephemeral_pub> element in notification"},
      {notification({ref("good-ref"), wrapped(79), identity}),
       "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79"},
      {notification({ref("good-ref"), wrapped(80)}), "missing <primary_identity_pub> element in notification"},
  };
  for (const auto& tc : cases) {
    auto s = pairing.handleCodePairNotification(ctx_, tc.node);
    ASSERT_FALSE(s.has_value()) << tc.error;
    EXPECT_EQ(s.error().Text(), tc.error);
    EXPECT_EQ(c->Store->Identity()->AdvSecretKey, secret) << tc.error;
  }
  // Through the service the failure is logged.
  ASSERT_TRUE(service.Inject(notification({ref("other-ref"), wrapped(80), identity})));
  // The injected notification is handled in the background, so the log is polled until the line
  // appears.
  EXPECT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Failed to handle code pair notification: pairing ref mismatch in code pair notification") ==
           1;
  }));
  // Looks only at what has been received so far: after all the failures above, no finish request
  // may have gone out.
  EXPECT_FALSE(service.WaitFor(Stage("companion_finish"), 0ms).has_value());
}

}  // namespace
}  // namespace pellix::testing
