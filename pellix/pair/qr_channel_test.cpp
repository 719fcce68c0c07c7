// The QR channel against the scripted service: codes with their lifetimes (shrunk; the defaults are checked in
// pairing_crypto_test), rotation, exactly one outcome, and who closes the queue.
#include "base/base64.h"
#include "pellix/pair/pair_test_util.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

class QRChannelClientTest : public PairingTest {
 protected:
  // Reads items until the queue closes (or nothing comes within the bound).
  static std::vector<pair::QRChannelItem> Drain(const base::Chan<pair::QRChannelItem>& ch) {
    std::vector<pair::QRChannelItem> items;
    while (auto item = Next(ch)) items.push_back(*item);
    return items;
  }
  static std::vector<std::string> EventsOf(const std::vector<pair::QRChannelItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Event);
    return out;
  }
};

TEST_F(QRChannelClientTest, OnlyBeforeConnectingAndOnlyUnpaired) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  ASSERT_TRUE(c->Connect().has_value());
  auto connected = c->GetQRChannel(ctx_);
  ASSERT_FALSE(connected.has_value());
  EXPECT_TRUE(connected.error().Is(ErrQRAlreadyConnected));
  c->Disconnect();

  testkit::ScriptedService other;
  auto paired = MakeClient(other, /*paired=*/true);
  auto has_id = paired->GetQRChannel(ctx_);
  ASSERT_FALSE(has_id.has_value());
  EXPECT_EQ(has_id.error().Text(), "GetQRChannel can only be called when there's no user ID in the client's Store");
}

// Nobody scans: six codes in order, the first longer, then "timeout", the queue closes and the client disconnects.
TEST_F(QRChannelClientTest, CodesRunOut) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  c->Timing.QRFirstCodeTimeout = 90ms;
  c->Timing.QRCodeTimeout = 30ms;
  auto qr = OpenChannel(*c, ctx_);
  auto items = Drain(qr);
  ASSERT_EQ(EventsOf(items), (std::vector<std::string>{"code", "code", "code", "code", "code", "code", "timeout"}));
  std::vector<std::string> refs;
  std::vector<std::chrono::milliseconds> lifetimes;
  for (size_t i = 0; i < 6; ++i) {
    refs.push_back(testkit::ScriptedPhone::ReadQR(items[i].Code)->ref);
    lifetimes.push_back(items[i].Timeout);
  }
  EXPECT_EQ(refs, Refs(6));
  EXPECT_EQ(lifetimes, (std::vector<std::chrono::milliseconds>{90ms, 30ms, 30ms, 30ms, 30ms, 30ms}));
  EXPECT_TRUE(testkit::Eventually([&] { return service.Session(0)->Ended(); }));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(lines_->Count("Ran out of QR codes, closing channel with status timeout and disconnecting client"), 1);
}

// Eight refs put the long lifetime on the third code (six remain there). A rotation while it is shown offers it
// again at once with the new secret, and the later codes carry the new secret too.
TEST_F(QRChannelClientTest, RotationReoffersTheShownCode) {
  testkit::ScriptedService service;
  auto c = Unpaired(service, Refs(8));
  c->Timing.QRFirstCodeTimeout = 3s;
  c->Timing.QRCodeTimeout = 20ms;
  auto qr = OpenChannel(*c, ctx_);
  const std::string old_secret = base::Base64Encode(ToString(c->Store->Identity()->AdvSecretKey));
  for (int i = 1; i <= 3; ++i) {
    auto item = Next(qr);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(testkit::ScriptedPhone::ReadQR(item->Code)->ref, "2@ref-" + std::to_string(i));
  }
  ASSERT_TRUE(service.Inject(Node{"notification",
                                  {{"from", types::ServerJID}, {"type", std::string("companion_reg_refresh")}},
                                  NodeList{Node{"pair-device-rotate-qr", {}, {}}}}));
  auto items = Drain(qr);
  ASSERT_EQ(items.size(), 7u);  // the third again, the five after it, "timeout"
  const Bytes new_secret = c->Store->Identity()->AdvSecretKey;
  EXPECT_NE(base::Base64Encode(ToString(new_secret)), old_secret);
  for (size_t i = 0; i < 6; ++i) {
    auto text = testkit::ScriptedPhone::ReadQR(items[i].Code);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->ref, "2@ref-" + std::to_string(i + 3));
    EXPECT_EQ(text->adv_secret, new_secret);
  }
  EXPECT_EQ(items[0].Timeout, 3s);
  EXPECT_EQ(items[1].Timeout, 20ms);
  EXPECT_EQ(items.back().Event, "timeout");
  EXPECT_EQ(lines_->Count("Rotating ADV secrets in remaining QR codes"), 1);
}

// Each outcome ends the channel with its item, after the code already queued.
TEST_F(QRChannelClientTest, Outcomes) {
  const struct {
    std::string name;
    std::function<void(testkit::ScriptedService&, testkit::ScriptedPhone&, const std::string& code)> act;
    std::string outcome;
    std::string error;
  } cases[] = {
      {"pairing error",
       [](testkit::ScriptedService& s, testkit::ScriptedPhone& p, const std::string& code) {
         testkit::PairSuccessOptions bad;
         bad.spoil_signature = true;
         p.SendPairSuccess(s, *testkit::ScriptedPhone::ReadQR(code), bad);
       },
       "error", "invalid device signature in pair success message"},
      {"connection dropped", [](testkit::ScriptedService& s, auto&, auto&) { s.Session(0)->Drop(); }, "timeout", ""},
      {"logged out",
       [](testkit::ScriptedService& s, auto&, auto&) {
         s.Inject(Node{"failure", {{"reason", std::string("401")}}, {}});
       },
       "err-unexpected-state", ""},
      {"banned",
       [](testkit::ScriptedService& s, auto&, auto&) {
         s.Inject(Node{"failure", {{"reason", std::string("402")}, {"code", std::string("101")}}, {}});
       },
       "err-unexpected-state", ""},
      {"outdated",
       [](testkit::ScriptedService& s, auto&, auto&) {
         s.Inject(Node{"failure", {{"reason", std::string("405")}}, {}});
       },
       "err-client-outdated", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    auto c = Unpaired(service);
    auto qr = OpenChannel(*c, ctx_);
    auto first = Next(qr);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->Event, "code");
    tc.act(service, phone_, first->Code);
    auto items = Drain(qr);
    ASSERT_EQ(EventsOf(items), (std::vector<std::string>{tc.outcome}));
    if (!tc.error.empty()) {
      ASSERT_TRUE(items[0].Error.has_value());
      EXPECT_EQ(items[0].Error->Text(), tc.error);
    }
    c->Disconnect();
  }
}

// The phone scanned without multi-device: an item, and the channel goes on to a pairing.
TEST_F(QRChannelClientTest, ScannedWithoutMultideviceKeepsTheChannelOpen) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  auto qr = OpenChannel(*c, ctx_);
  auto first = Next(qr);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(service.Inject(Node{"ib", {}, NodeList{Node{"downgrade_webclient", {}, {}}}}));
  auto downgraded = Next(qr);
  ASSERT_TRUE(downgraded.has_value());
  EXPECT_EQ(downgraded->Event, "err-scanned-without-multidevice");
  auto answer = phone_.SendPairSuccess(service, *testkit::ScriptedPhone::ReadQR(first->Code));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(EventsOf(Drain(qr)), (std::vector<std::string>{"success"}));
}

// The caller's context ending closes the queue without an item and disconnects.
TEST_F(QRChannelClientTest, ContextEnd) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto qr = OpenChannel(*c, ctx);
  ASSERT_TRUE(Next(qr).has_value());
  cancel();
  EXPECT_TRUE(Drain(qr).empty());
  EXPECT_TRUE(qr.Closed());
  EXPECT_TRUE(testkit::Eventually([&] { return service.Session(0)->Ended(); }));
  EXPECT_EQ(lines_->Count("Context is done, stopping QR emitter"), 1);
}

// The client let go of while a code is shown: no outcome can follow, so the queue ends with that of a lost
// connection instead of leaving its reader waiting.
TEST_F(QRChannelClientTest, ClientGoingAwayEndsTheChannel) {
  testkit::ScriptedService service;
  auto c = Unpaired(service);
  client_.reset();
  c->Timing.QRFirstCodeTimeout = 60s;
  auto qr = OpenChannel(*c, ctx_);
  auto first = Next(qr);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Event, "code");
  c.reset();
  EXPECT_EQ(EventsOf(Drain(qr)), (std::vector<std::string>{"timeout"}));
  EXPECT_TRUE(qr.Closed());
}

// A caller that does not read: once eight items wait, the next code finds no room; the queue closes without an
// outcome and the client disconnects.
TEST_F(QRChannelClientTest, FullQueue) {
  testkit::ScriptedService service;
  auto c = Unpaired(service, Refs(10));
  c->Timing.QRFirstCodeTimeout = 5ms;
  c->Timing.QRCodeTimeout = 5ms;
  auto qr = OpenChannel(*c, ctx_);
  ASSERT_TRUE(testkit::Eventually([&] { return qr.Closed(); }));
  auto items = Drain(qr);
  EXPECT_EQ(EventsOf(items), std::vector<std::string>(8, "code"));
  EXPECT_EQ(lines_->Count("Output channel didn't accept code, exiting QR emitter"), 1);
  EXPECT_TRUE(testkit::Eventually([&] { return service.Session(0)->Ended(); }));
}

}  // namespace
}  // namespace pellix::testing
