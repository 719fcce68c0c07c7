// The channel's lifecycle against the scripted service: QR pairing with every code stored as an event, connecting a
// paired device, the error mapping, the identity accessors and the clean-up of stale devices.
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "base/timer.h"
#include "testkit/pellix/scripted_phone.h"
#include "testkit/thread_count.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

using I = PellixChannelInternals;

// The next item of a queue; nullopt once it is closed or nothing came within the bound.
template <class T>
std::optional<T> Next(const base::Chan<T>& ch, std::chrono::milliseconds bound = 20s) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(bound);
  auto r = ch.Recv(ctx);
  cancel();
  if (!r || !*r) return std::nullopt;
  return **r;
}

class PellixChannelTest : public ChannelTest {
 protected:
  testkit::ScriptedPhone phone_{pellix::types::NewJID("15550007777", pellix::types::DefaultUserServer),
                                pellix::types::NewJID("81234567890", pellix::types::HiddenUserServer)};
};

TEST_F(PellixChannelTest, QRPairingStoresEachCodeAndTheConnectedEventMakesItConnected) {
  service_.SetOnLogin(testkit::ScriptedPhone::PairingLogin({"2@ref-1", "2@ref-2"}, phone_.LID()));
  auto channel = Channel();
  const base::Uuid id = channel->GetChannelID();
  EXPECT_EQ(channel->Status(), "DISCONNECTED");
  EXPECT_EQ(channel->GetDeviceID(), "");
  EXPECT_EQ(channel->GetOwnerRemoteID(), "");

  auto qr = channel->GetQRChannel(ctx_);
  ASSERT_TRUE(qr.has_value()) << qr.error().Text();
  EXPECT_EQ(channel->Status(), "DISCONNECTED");  // the connect use case records the pairing itself
  auto first = Next(*qr);
  ASSERT_TRUE(first.has_value());
  auto text = testkit::ScriptedPhone::ReadQR(first->Code);
  ASSERT_TRUE(text.has_value()) << first->Code;
  EXPECT_EQ(text->ref, "2@ref-1");

  // The same code, stored as the platform event the console's event stream forwards.
  ASSERT_TRUE(testkit::Eventually([&] { return Events(id, "channel.gateway_platform_event").size() == 1; }));
  EXPECT_EQ(Events(id, "channel.gateway_platform_event")[0].payload,
            R"({"channelId":")" + id.String() +
                R"(","eventName":"channel.gateway.qr_code_updated","eventType":"qr_code_updated",)"
                R"("platform":"WHATSAPP","payload":{"code":")" +
                first->Code + R"("},"ownerId":"owner-1"})");

  ASSERT_TRUE(phone_.SendPairSuccess(service_, *text).has_value());
  EXPECT_EQ(phone_.EndStreamAndCheckLogin(service_, 1, phone_.DeviceJID(7)), "");
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
  EXPECT_FALSE(Next(*qr).has_value());  // closed after the outcome
  EXPECT_EQ(Logged("QR code login success").size(), 1u);
  EXPECT_TRUE(testkit::Eventually([&] { return Events(id, "channel.gateway_connected").size() == 1; }));
  EXPECT_EQ(Logged("pellix pair success").size(), 1u);

  EXPECT_EQ(channel->GetDeviceID(), phone_.DeviceJID(7).String());
  EXPECT_EQ(channel->GetOwnerRemoteID(), "15550007777@s.whatsapp.net");
  // A paired channel pairs no further.
  auto again = channel->GetQRChannel(ctx_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "already logged in");
}

// The code still reaches the caller, but its platform event and that event's outbox row are one commit: refused,
// neither is kept.
TEST_F(PellixChannelTest, AQRCodeEventThatCannotBeCommittedLeavesNeitherItsRowNorItsOutboxRow) {
  auto uow = std::make_shared<RefusableUnitOfWork>(gateway_->DB());
  uow->refuse = true;
  deps_.uow = uow;
  service_.SetOnLogin(testkit::ScriptedPhone::PairingLogin({"2@ref-1", "2@ref-2"}, phone_.LID()));
  auto channel = Channel();
  const std::string id = channel->GetChannelID().String();
  auto qr = channel->GetQRChannel(ctx_);
  ASSERT_TRUE(qr.has_value()) << qr.error().Text();
  ASSERT_TRUE(Next(*qr).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("failed to publish QR code event").size() == 1; }));
  for (const char* table : {"shared_events", "shared_outbox"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = '" + id +
                    "' AND name = 'channel.gateway_platform_event'"),
              0)
        << table;
  }
}

TEST_F(PellixChannelTest, ConnectOfAPairedDeviceWaitsForTheClientsConnectedEvent) {
  auto channel = Channel(StoredDevice(PN("15550001", 3), /*keys_ready=*/true), "15550001@s.whatsapp.net");
  const base::Uuid id = channel->GetChannelID();
  EXPECT_EQ(channel->GetDeviceID(), "15550001:3@s.whatsapp.net");
  EXPECT_EQ(channel->GetOwnerRemoteID(), "15550001@s.whatsapp.net");

  base::Context firstStop = I::StopContext(*channel);
  ASSERT_TRUE(channel->Connect(ctx_));
  EXPECT_NE(channel->Status(), "DISCONNECTED");
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
  EXPECT_TRUE(testkit::Eventually([&] { return Events(id, "channel.gateway_connected").size() == 1; }));
  // The stop context of the previous connection ends when a new one begins.
  EXPECT_TRUE(firstStop.Done());
  base::Context secondStop = I::StopContext(*channel);
  EXPECT_FALSE(secondStop.Done());

  // The socket is already up: success, and the status waits for the next Connected event.
  ASSERT_TRUE(channel->Connect(ctx_));
  EXPECT_EQ(channel->Status(), "CONNECTING");
  EXPECT_TRUE(secondStop.Done());

  ASSERT_TRUE(channel->Disconnect());
  EXPECT_EQ(channel->Status(), "DISCONNECTED");
  EXPECT_TRUE(I::StopContext(*channel).Done());
}

TEST_F(PellixChannelTest, ConnectFailuresMapToTheirErrors) {
  struct Case {
    std::string name;
    bool paired;
    bool deleted;
    std::string code;    // of the AppError; empty: none
    std::string prefix;  // of the error text
  };
  const std::vector<Case> cases = {
      {"paired, device deleted", true, true, "CHANNEL_DEVICE_INVALIDATED",
       "CHANNEL_DEVICE_INVALIDATED: channel session was invalidated by the platform; reconnect via QR pairing"},
      {"paired, service unreachable", true, false, "", "failed to connect: "},
      // The client's error as it is: it never starts with the prefix of the paired case.
      {"unpaired, service unreachable", false, false, "", ""},
  };
  // Nothing listens on port 1 of the loopback interface.
  deps_.clientSetup = [](pellix::Client& c) {
    pellix::ServiceEndpoint nowhere;
    nowhere.ChatURL = "ws://127.0.0.1:1/ws/chat";
    pellix::testing::SetService(c, nowhere);
    c.Timing = FastTimings();
    c.EnableAutoReconnect = false;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto device = k.paired ? StoredDevice(PN("15550002", 4)) : pellix_->Container->NewDevice();
    if (k.deleted) {
      ASSERT_TRUE(device->Delete(ctx_));
    }
    auto channel = Channel(device);
    auto s = channel->Connect(ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with(k.prefix)) << s.error().Text();
    if (k.prefix.empty()) {
      EXPECT_FALSE(s.error().Text().starts_with("failed to connect")) << s.error().Text();
    }
    const auto* app = s.error().As<core::AppError>();
    EXPECT_EQ(app ? app->Code : "", k.code);
    EXPECT_EQ(channel->Status(), "DISCONNECTED");
  }
}

// Holds the client's handler inside the channel until the channel's stop context ends.
struct StopWaitingEvictor : gateway::PoolEvictor {
  void Remove(const base::Uuid&) override {
    entered = true;
    (void)testkit::Eventually([&] { return stop.Done(); });
  }
  base::Context stop;  // set before the event that calls Remove is queued
  std::atomic<bool> entered{false};
};

TEST_F(PellixChannelTest, AChannelReleasedWhileItsClientReconnectsTakesTheClientAndItsThreadsWithIt) {
  struct Case {
    std::string name;
    bool worker_busy;  // a handler of the client is inside the channel when the owner lets go
  };
  const std::vector<Case> cases = {
      {"no handler running", false},
      {"a handler inside the channel", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int baseline = [] {
      base::Timer prime(std::chrono::milliseconds(1));  // the shared timer thread counts as baseline
      return testkit::ProcessThreads();
    }();
    std::weak_ptr<pellix::Client> client;
    {
      testkit::ScriptedService service;
      service.SetServerPreKeyCount(pellix::WantedPreKeyCount);
      auto deps = deps_;
      deps.clientSetup = [&service](pellix::Client& c) {
        pellix::testing::SetService(c, service.Endpoint());
        c.Timing = FastTimings();
        c.Timing.HandshakeAnswer = 1s;
      };
      auto evictor = std::make_shared<StopWaitingEvictor>();
      auto channel = NewPellixChannel(base::Uuid::NewV4(), kOwner, "15550001@s.whatsapp.net", deps,
                                      StoredDevice(PN("15550001", 3), /*keys_ready=*/true), evictor);
      client = I::Client(*channel).weak_from_this();
      ASSERT_TRUE(channel->Connect(ctx_));
      ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
      // The reconnect after this drop hangs in its handshake.
      testkit::HandshakeTweaks silent;
      silent.silent = true;
      service.SetHandshakeTweaks(std::move(silent));
      service.Session(0)->Close(1000);
      ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service.Sessions() >= 2; }));
      std::thread handler;
      if (k.worker_busy) {
        evictor->stop = I::StopContext(*channel);
        handler = std::thread([c = channel]() mutable {
          (void)I::Dispatch(std::move(c), pellix::events::Event::Make(pellix::events::LoggedOut{}));
        });
        ASSERT_TRUE(testkit::Eventually([&] { return evictor->entered.load(); }));
      }
      channel.reset();
      // The owner's reference was the last: the channel and its client ended here and now, or, with a handler
      // inside, as soon as that handler (let go by the ended stop context) returned.
      if (handler.joinable()) handler.join();
      EXPECT_TRUE(client.expired());
    }
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
        << testkit::ProcessThreads() << " threads, " << baseline << " before";
  }
}

TEST_F(PellixChannelTest, IsGroupJIDLooksOnlyAtTheEnding) {
  struct Case {
    std::string jid;
    bool group;
  };
  auto channel = Channel();
  for (const auto& k : std::vector<Case>{{"120363001@g.us", true},
                                         {"1@g.us", true},
                                         {"@g.us", true},
                                         {"g.us", false},
                                         {"5511999990000@s.whatsapp.net", false},
                                         {"120363001@g.usx", false},
                                         {"not even an address@g.us", true},
                                         {"", false}}) {
    EXPECT_EQ(channel->IsGroupJID(k.jid), k.group) << k.jid;
  }
}

class PurgeTest : public PellixChannelTest {};

TEST_F(PurgeTest, DeletesTheAccountsOtherDevicesAndOnlyThose) {
  struct Case {
    std::string name;
    std::string ownerRemoteID;
    bool otherChannelHolds12;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"same account deleted, others kept", "5511999990000@s.whatsapp.net", false,
       {"5511777770000:4@s.whatsapp.net"}},
      {"owner recorded with its device part", "5511999990000:3@s.whatsapp.net", false,
       {"5511777770000:4@s.whatsapp.net"}},
      {"no owner: nothing deleted", "", false,
       {"5511777770000:4@s.whatsapp.net", "5511999990000:12@s.whatsapp.net", "5511999990000:3@s.whatsapp.net"}},
      {"a device another live channel uses is kept", "5511999990000@s.whatsapp.net", true,
       {"5511777770000:4@s.whatsapp.net", "5511999990000:12@s.whatsapp.net"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& jid : StoredDeviceJIDs()) {
      auto parsed = pellix::types::ParseJID(jid);
      auto d = pellix_->Container->GetDevice(ctx_, *parsed);
      ASSERT_TRUE(d && *d);
      ASSERT_TRUE((*d)->Delete(ctx_));
    }
    StoredDevice(PN("5511999990000", 3));
    auto twelve = StoredDevice(PN("5511999990000", 12));
    StoredDevice(PN("5511777770000", 4));
    std::shared_ptr<PellixChannel> holder;
    if (k.otherChannelHolds12) holder = Channel(twelve, "5511999990000@s.whatsapp.net");

    auto channel = Channel(nullptr, k.ownerRemoteID);
    I::PurgeStaleDevices(*channel);
    EXPECT_EQ(StoredDeviceJIDs(), k.left);
    channels_.clear();
  }
  // One line per deletion, naming the device.
  auto deleting = Logged("purge stale devices: deleting");
  ASSERT_EQ(deleting.size(), 2u + 2u + 1u);
  EXPECT_EQ((std::set<std::string>{AttrText(deleting[0], "jid"), AttrText(deleting[1], "jid")}),
            (std::set<std::string>{"5511999990000:3@s.whatsapp.net", "5511999990000:12@s.whatsapp.net"}));
  EXPECT_EQ(AttrText(deleting[4], "jid"), "5511999990000:3@s.whatsapp.net");
  auto kept = Logged("purge stale devices: kept, in use by another channel");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(AttrText(kept[0], "jid"), "5511999990000:12@s.whatsapp.net");
}

TEST_F(PurgeTest, GetQRChannelOfAPairedDeviceNeitherPurgesNorDisconnects) {
  auto own = StoredDevice(PN("5511999990000", 3));
  StoredDevice(PN("5511999990000", 5));
  auto channel = Channel(own, "5511999990000@s.whatsapp.net");
  auto qr = channel->GetQRChannel(ctx_);
  ASSERT_FALSE(qr.has_value());
  EXPECT_EQ(qr.error().Text(), "already logged in");
  EXPECT_EQ(StoredDeviceJIDs(),
            (std::vector<std::string>{"5511999990000:3@s.whatsapp.net", "5511999990000:5@s.whatsapp.net"}));
  EXPECT_TRUE(Logged("purge stale devices: deleting").empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
