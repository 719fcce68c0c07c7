/*
 * Exercises a device's life cycle against an in-memory container and a one-pair LID map: binding
 * the stores, saving, deleting, address lookup and identity updates under concurrent readers. The
 * fake container counts its calls and can be told to fail, which lets the tests see whether an
 * operation reached it. Most tests start from PairedDevice, which has both addresses set and a
 * NoopStore bound.
 */
#include "pellix/store/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pellix/store/errors.h"
#include "pellix/store/noop.h"

namespace pellix::store {
namespace {

// A container whose delete can be made to fail; the SQL container is tested on its own.
class FakeContainer final : public DeviceContainer {
 public:
  // When set, DeleteDevice returns this error instead of success.
  std::optional<base::Error> delete_error;
  int deletes = 0;
  int puts = 0;
  base::Status DeleteDevice(const Ctx&, Device&) override {
    // Counted before the error check, so failed attempts count too.
    ++deletes;
    if (delete_error) return base::Fail(*delete_error);
    return base::Ok();
  }
  base::Status PutDevice(const Ctx&, Device&) override {
    ++puts;
    return base::Ok();
  }
};

// A LID map that answers one pair, standing in for the shared map.
class OnePairLIDs final : public LIDStore {
 public:
  // Keeps the device number, so 123:2 maps to 456:2. An unknown user gives the empty address
  // rather than an error, which is how the map reports a missing pair.
  base::Result<JID> GetLIDForPN(const Ctx&, const JID& pn) override {
    if (pn.User == "123") return JID{"456", 0, pn.Device, 0, "lid"};
    return JID{};
  }
  base::Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) override {
    return std::unordered_map<JID, JID>{};
  }
  base::Result<JID> GetPNForLID(const Ctx&, const JID& lid) override {
    if (lid.User == "456") return JID{"123", 0, lid.Device, 0, "s.whatsapp.net"};
    return JID{};
  }
  base::Status PutLIDMapping(const Ctx&, const JID&, const JID&) override { return base::Ok(); }
  base::Status PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) override { return base::Ok(); }
};

// Sets the phone-number address and the LID for the same device 4, then binds the stores; without
// that last step the per-device handles would refuse every call that needs a database.
std::unique_ptr<Device> PairedDevice(std::shared_ptr<FakeContainer> container) {
  auto d = std::make_unique<Device>(std::move(container), std::make_shared<OnePairLIDs>(), nullptr);
  d->UpdateIdentity([](DeviceIdentity& identity) {
    identity.ID = types::JID{"123", 0, 4, 0, "s.whatsapp.net"};
    identity.LID = types::JID{"456", 0, 4, 0, "lid"};
  });
  d->SetAllStores(std::make_shared<NoopStore>());
  return d;
}

// When the container cannot delete the row, both addresses, the Deleted flag and the stores must
// stay as they were, so the device remains usable.
TEST(DeviceTest, FailedDeleteLeavesTheDeviceAsItWas) {
  auto container = std::make_shared<FakeContainer>();
  container->delete_error = base::Error::New("disk on fire");
  auto d = PairedDevice(container);
  auto s = d->Delete({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "disk on fire");
  EXPECT_TRUE(d->GetID().has_value());
  EXPECT_EQ(d->GetLID().User, "456");
  EXPECT_FALSE(d->Deleted);
  // A successful answer here shows that the stores were not marked deleted.
  EXPECT_TRUE(d->Contacts->GetContact({}, types::NewJID("1", types::DefaultUserServer)).has_value());
}

TEST(DeviceTest, DeletedDeviceRefusesPerDeviceWorkButKeepsTheLIDMap) {
  auto container = std::make_shared<FakeContainer>();
  auto d = PairedDevice(container);
  // The handle and the snapshot are taken before the delete, to show afterwards that the handle is
  // the same object and the old snapshot is unchanged.
  const auto contacts = d->Contacts;
  const auto before = d->Identity();
  ASSERT_TRUE(d->Delete({}).has_value());
  EXPECT_TRUE(d->Deleted);
  EXPECT_FALSE(d->GetID().has_value());
  EXPECT_TRUE(d->GetJID().IsEmpty());
  EXPECT_TRUE(d->GetLID().IsEmpty());
  EXPECT_EQ(before->ID->String(), "123:4@s.whatsapp.net");  // a snapshot taken before stays as it was
  EXPECT_EQ(d->Contacts, contacts);                        // the handles stay; what they answer changes

  auto contact = d->Contacts->GetContact({}, types::NewJID("1", types::DefaultUserServer));
  ASSERT_FALSE(contact.has_value());
  EXPECT_EQ(contact.error().Text(), "invalid use of deleted device");
  EXPECT_TRUE(contact.error().Is(ErrDeviceDeleted));
  // Not every store call fails after deletion: these two reads succeed and report nothing found.
  auto buffered = d->EventBuffer->GetBufferedEvent({}, Bytes(32));
  ASSERT_TRUE(buffered.has_value());
  EXPECT_FALSE(buffered->has_value());
  auto keys = d->AppStateKeys->GetAllAppStateSyncKeys({});
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  // The callback's own error comes back, which shows that the transaction still runs its function
  // on a deleted device.
  auto ran = d->EventBuffer->DoDecryptionTxn({}, [](const Ctx&) { return base::Fail(base::Error::New("inner")); });
  EXPECT_EQ(ran.error().Text(), "inner");
  // The LID map is shared between devices and is not behind the guard, so it goes on answering.
  EXPECT_EQ(d->LIDs->GetLIDForPN({}, types::NewJID("123", types::DefaultUserServer))->User, "456");

  // Save is refused before it reaches the container, which is why puts stays 0 below.
  EXPECT_TRUE(d->Save({}).error().Is(ErrDeviceDeleted));
  EXPECT_TRUE(d->Delete({}).has_value());  // a second delete does nothing
  EXPECT_EQ(container->deletes, 1);
  EXPECT_EQ(container->puts, 0);
}

// Before binding, a store call fails with the missing-ID error; binding makes the same call
// succeed.
TEST(DeviceTest, StoresRefuseUntilBoundAndTheFirstBindingStays) {
  Device d(std::make_shared<FakeContainer>(), std::make_shared<OnePairLIDs>(), nullptr);
  EXPECT_FALSE(d.Initialized);
  auto early = d.Sessions->HasSession({}, "1:0");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "device JID must be known before accessing database");
  EXPECT_TRUE(early.error().Is(ErrDeviceIDMustBeSet));

  d.SetAllStores(std::make_shared<NoopStore>());
  EXPECT_TRUE(d.Initialized);
  // The second store is built with an error to tell it from the first. HasSession still succeeding
  // shows that the late binding was ignored.
  d.SetAllStores(std::make_shared<NoopStore>(base::Error::New("second")));
  EXPECT_TRUE(d.Sessions->HasSession({}, "1:0").has_value());
}

// Three readers take snapshots while one writer changes two fields together 2000 times. A reader
// that saw the LID of one change with the push name of another would raise torn. The store call in
// the loop adds concurrent reads through a handle.
TEST(DeviceTest, IdentityChangesAreSeenWholeByConcurrentReaders) {
  auto d = PairedDevice(std::make_shared<FakeContainer>());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto identity = d->Identity();
        // Writers keep the push name equal to the LID's user, so a mix of two changes shows.
        if (!identity->PushName.empty() && identity->PushName != identity->LID.User) ++torn;
        (void)d->Contacts->GetContact({}, types::NewJID("1", types::DefaultUserServer));
      }
    });
  }
  for (int n = 0; n < 2000; ++n) {
    d->UpdateIdentity([n](DeviceIdentity& identity) {
      identity.LID = types::JID{std::to_string(n), 0, 4, 0, "lid"};
      identity.PushName = std::to_string(n);
    });
  }
  // Must come before clear: the readers watch only this flag, and destroying a jthread joins it,
  // so the join would otherwise never return.
  stop = true;
  // Once all readers have joined, torn is final and can be checked.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(d->GetLID().User, "1999");
}

// The device number is carried across in both directions, and device 0 is left out of the text
// form. A group address belongs to neither address space, so it gives the empty address.
TEST(DeviceTest, GetAltJID) {
  auto d = PairedDevice(std::make_shared<FakeContainer>());
  EXPECT_EQ(d->GetAltJID({}, JID{"123", 0, 2, 0, "s.whatsapp.net"})->String(), "456:2@lid");
  EXPECT_EQ(d->GetAltJID({}, JID{"456", 0, 0, 0, "lid"})->String(), "123@s.whatsapp.net");
  EXPECT_TRUE(d->GetAltJID({}, types::NewJID("120363", types::GroupServer))->IsEmpty());
}

TEST(DeviceTest, SaveGoesThroughTheContainer) {
  auto container = std::make_shared<FakeContainer>();
  auto d = PairedDevice(container);
  ASSERT_TRUE(d->Save({}).has_value());
  EXPECT_EQ(container->puts, 1);
}

}  // namespace
}  // namespace pellix::store
