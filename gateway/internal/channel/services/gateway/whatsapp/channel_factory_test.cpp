// The factory's device choice: the exact stored address, the account's latest device, a new device, a refusal; and
// never a device that another live channel uses.
#include "gateway/internal/channel/services/gateway/whatsapp/channel_factory.h"

#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

// Builds factories over the fixture's shared deps_, so the devices a test stores first are the
// ones the factory finds.
class ChannelFactoryTest : public ChannelTest {
 protected:
  // Every call gives a new factory over the same deps_. Tests that make several channels keep one
  // factory in a variable instead of calling this for each channel.
  std::shared_ptr<PellixChannelFactory> Factory() { return std::make_shared<PellixChannelFactory>(deps_); }
};

// Runs the outcomes of the lookup one after another over the same three stored devices and
// compares both the chosen device and the messages logged on the way.
TEST_F(ChannelFactoryTest, ChoosesTheDeviceOfTheRecordedAccount) {
  struct Case {
    std::string name;
    std::string ownerRemoteID;
    std::string deviceID;  // of the made channel; empty: a new unpaired device
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"no account recorded", "", "", {"created pellix channel"}},
      {"exact address", "5511999990000:3@s.whatsapp.net", "5511999990000:3@s.whatsapp.net",
       {"created pellix channel from existing JID"}},
      {"account only: the latest device", "5511999990000@s.whatsapp.net", "5511999990000:12@s.whatsapp.net",
       {"legacy JID scan matched multiple devices — choosing the most recent, verify manually if reconnect still fails",
        "found device by user JID scan (legacy record)", "created pellix channel from existing JID"}},
      {"no stored device of the account", "5511888880000@s.whatsapp.net", "",
       {"device not found for JID, creating new device", "created pellix channel from existing JID"}},
  };
  // Devices 3 and 12 share an account, so an address without a device number is ambiguous between
  // them. Device 4 belongs to another account and must not turn up in any case; 5511888880000 has
  // no device at all.
  StoredDevice(PN("5511999990000", 3));
  StoredDevice(PN("5511999990000", 12));
  StoredDevice(PN("5511777770000", 4));
  auto factory = Factory();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The sink is not cleared between cases because the scan's warning is looked up after the
    // loop. Remembering the record count lets each case compare only the messages of its own
    // Create.
    const size_t before = sink_->Records().size();
    // The made channel dies at the end of each pass, so no case finds a device still held by an
    // earlier one.
    auto made = factory->Create(base::Uuid::NewV4(), gateway::ChannelConfig{.OwnerRemoteID = k.ownerRemoteID,
                                                                            .OwnerID = kOwner});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    // An unpaired device has an empty ID. In the last case the ID is empty although the log speaks
    // of an existing JID: that message follows from a recorded address, not from a device having
    // been found.
    EXPECT_EQ((*made)->GetDeviceID(), k.deviceID);
    EXPECT_EQ((*made)->Status(), "DISCONNECTED");
    std::vector<std::string> logged;
    auto records = sink_->Records();
    for (size_t i = before; i < records.size(); ++i) logged.push_back(records[i].message);
    // The whole list is compared in order, so an extra, missing or swapped message fails the case.
    EXPECT_EQ(logged, k.logged);
  }
  // The one warning of the scan lists both candidates and the choice.
  auto scan = Logged(
      "legacy JID scan matched multiple devices — choosing the most recent, verify manually if reconnect still fails");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(AttrText(scan[0], "chosen"), "5511999990000:12@s.whatsapp.net");
  const std::string candidates = AttrText(scan[0], "candidates");
  EXPECT_NE(candidates.find("5511999990000:3@s.whatsapp.net"), std::string::npos) << candidates;
  EXPECT_NE(candidates.find("5511999990000:12@s.whatsapp.net"), std::string::npos) << candidates;
  EXPECT_TRUE(factory->Close());
  EXPECT_EQ(StoredDeviceJIDs().size(), 3u);  // Close leaves the store open and nothing was written
}

// A malformed address is an error, not a reason to fall back to a new device. The parser's text
// arrives without a prefix.
TEST_F(ChannelFactoryTest, AnAddressWithTwoDotsIsRefused) {
  auto made = Factory()->Create(base::Uuid::NewV4(),
                                gateway::ChannelConfig{.OwnerRemoteID = "55.11.99@s.whatsapp.net", .OwnerID = kOwner});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "unexpected number of dots in JID");
}

// Walks one factory through a device being taken, passed over, taken back by its own channel and
// finally released.
TEST_F(ChannelFactoryTest, TwoChannelsOfOneAccountNeverShareADevice) {
  StoredDevice(PN("5511999990000", 3));
  StoredDevice(PN("5511999990000", 12));
  auto factory = Factory();
  const gateway::ChannelConfig exact{.OwnerRemoteID = "5511999990000:12@s.whatsapp.net", .OwnerID = kOwner};
  const gateway::ChannelConfig account{.OwnerRemoteID = "5511999990000@s.whatsapp.net", .OwnerID = kOwner};
  // Kept for later: the same channel ID is what lets the second instance take device 12 while the
  // first one is still alive.
  const base::Uuid first = base::Uuid::NewV4();
  auto a = factory->Create(first, exact);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->GetDeviceID(), "5511999990000:12@s.whatsapp.net");

  // Another channel asking for the same device gets the account's other one; a third gets a new device.
  auto b = factory->Create(base::Uuid::NewV4(), exact);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->GetDeviceID(), "5511999990000:3@s.whatsapp.net");
  auto c = factory->Create(base::Uuid::NewV4(), account);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->GetDeviceID(), "");
  // Two requests, b's and c's, met devices in use, but only one message is logged for them.
  EXPECT_EQ(Logged("device in use by another channel, not shared").size(), 1u);

  // The same channel made again (the pool dropped the old instance) takes its device back, and so does anyone once
  // the holder is gone.
  auto again = factory->Create(first, exact);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->GetDeviceID(), "5511999990000:12@s.whatsapp.net");
  // Device 12 is held by both a and again, so both have to go before it is free. With b gone too,
  // device 3 is free as well, and d's choice of 12 shows that the latest one wins again.
  a->reset();
  again->reset();
  b->reset();
  auto d = factory->Create(base::Uuid::NewV4(), account);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->GetDeviceID(), "5511999990000:12@s.whatsapp.net");
}

// Counts the removals and ignores which channel they are for. The counter is atomic, so it may be
// raised on a different thread from the one that reads it.
struct CountingEvictor : gateway::PoolEvictor {
  void Remove(const base::Uuid&) override { ++removed; }
  std::atomic<int> removed{0};
};

// Makes one channel before SetEvictor and one after it, then logs both out.
TEST_F(ChannelFactoryTest, InstancesKeepTheEvictorTheyWereMadeWith) {
  auto factory = Factory();
  auto before = factory->Create(base::Uuid::NewV4(), gateway::ChannelConfig{.OwnerID = kOwner});
  auto evictor = std::make_shared<CountingEvictor>();
  factory->SetEvictor(evictor);
  auto after = factory->Create(base::Uuid::NewV4(), gateway::ChannelConfig{.OwnerID = kOwner});
  ASSERT_TRUE(before && after);
  // Takes pointers into the two results, so the channels themselves are used and not copies of
  // their handles. The event is handed straight to the handler; neither channel has to be
  // connected.
  for (auto* made : {&*before, &*after}) {
    PellixChannelInternals::HandleEvent(static_cast<PellixChannel&>(**made),
                                        pellix::events::Event::Make(pellix::events::LoggedOut{}));
  }
  // Only the later channel reports its removal. A count of 2 would mean that SetEvictor also
  // reached the instance made before it.
  EXPECT_EQ(evictor->removed.load(), 1);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
