// Device-list notifications as the service sends them, against the client's device cache. The expected hashes were
// computed outside the project (Python's hashlib over the sorted "user.agent:device@server" texts, first 6 bytes of
// the SHA-256 in unpadded standard base64, prefixed "2:").
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/notification/device_notifications.h"
#include "pellix/notification/notifications_fixture.h"
#include "pellix/usync/device_cache.h"
#include "pellix/usync/users.h"

namespace pellix::testing {
namespace {

using usync::deviceCache;

// P and L build the same contact's devices under its phone-number address and its LID. Equal
// numbers mean the same device, so P(5) and L(5) belong together in a change.
JID P(uint16_t device) { return JID{"15550020", 0, device, 0, std::string(types::DefaultUserServer)}; }
JID L(uint16_t device) { return JID{"99990020", 0, device, 0, std::string(types::HiddenUserServer)}; }
const JID kFrom = P(0);
const JID kLID = L(0);

// Golden hashes of the lists above.
constexpr const char* kHashP0P1 = "2:WURWE0CW";
constexpr const char* kHashP0P1P5 = "2:ckZcBz4P";
constexpr const char* kHashP0 = "2:eQiRPVjA";
// The device that is listed twice counts twice: this hash differs from that of P(0) and P(1)
// alone.
constexpr const char* kHashP0P1P1 = "2:QQAXBq/D";
constexpr const char* kHashP0P5 = "2:xjGPf1os";
// L(5) alone, which is the result when the change finds no cached LID list; kHashL0L5 is the
// result when L(0) was cached.
constexpr const char* kHashL5 = "2:kKUlZKsN";
constexpr const char* kHashL0 = "2:B4TCYVDB";
constexpr const char* kHashL0L5 = "2:Iz5xl6l+";
// The hash of a list with no devices. It appears as the old hash in the log when no LID list was
// cached.
constexpr const char* kHashEmpty = "2:47DEQpj8";

// One change: its tag, the hashes it announces, and its device (with the device's LID when given).
Node Change(const std::string& tag, const std::string& hash, const JID& device, std::optional<JID> lid = std::nullopt,
            const std::string& lid_hash = "") {
  // The optional attributes are left out when not given, not sent empty, so the handler meets a
  // change that really lacks them.
  binary::AttrMap attrs{{"device_hash", hash}};
  if (!lid_hash.empty()) attrs["device_lid_hash"] = lid_hash;
  binary::AttrMap device_attrs{{"jid", device}};
  if (lid) device_attrs["lid"] = *lid;
  return Node{tag, std::move(attrs), NodeList{Node{"device", std::move(device_attrs), {}}}};
}

class DeviceNotificationsTest : public NotificationsTest {
 protected:
  // Synchronous acks: the ack of an inline handler leaves once the handler has returned, so the cache can be read
  // as soon as it arrives.
  Client& StartSynchronous(const std::function<void(Client&)>& configure = {}) {
    return Start([&](Client& c) {
      c.SynchronousAck = true;
      if (configure) configure(c);
    });
  }
  usync::DeviceCache& Cache() { return Internals(*client_).users().devices(); }
  // Puts one user's entry into a known state: a given entry replaces what is there, and nullopt
  // removes it, so nothing is left over from the case before. It takes the edit lock, as the
  // notification handlers do.
  void Seed(const JID& user, const std::optional<deviceCache>& entry) {
    auto lock = Cache().Lock();
    if (entry) {
      Cache().Put(user, *entry);
    } else {
      Cache().Delete(user);
    }
  }
  int CountAt(log::Level level, std::string_view text) const {
    int n = 0;
    // Each comparison adds 0 or 1. The text may stand anywhere in the message, so an expectation
    // can give just a part of a long line.
    for (const auto& l : lines_->Lines()) n += l.level == level && l.message.find(text) != std::string::npos;
    return n;
  }
};

struct LogLine {
  log::Level level;
  std::string text;
};

// Runs a table of notifications against one client. Each row seeds both cache entries, delivers
// its changes in a single notification and then compares both entries and the log. An empty
// optional means that there is no entry, before the delivery as well as after it.
TEST_F(DeviceNotificationsTest, ChangesOfAContactsListFollowTheHashes) {
  struct Case {
    const char* name;
    std::optional<deviceCache> cachedFrom, cachedLID;
    bool withLID;
    NodeList changes;
    std::optional<deviceCache> wantFrom, wantLID;
    std::vector<LogLine> lines;
  };
  using enum log::Level;
  // The dhash values are made-up texts that no computation would yield, so an entry that still has
  // one after a change shows that the old dhash was kept.
  const deviceCache p0p1{{P(0), P(1)}, "dh-from"};
  const deviceCache l0{{L(0)}, "dh-lid"};
  const std::string from = kFrom.String();
  const std::string lid = kLID.String();
  // The phone-number list and the LID list are judged separately. In the row with the wrong LID
  // hash, adding P(5) gives the announced kHashP0P1P5 and is stored, while L(0) and L(5) give
  // kHashL0L5 instead of the announced text, so only the LID entry is dropped.
  const std::vector<Case> cases = {
      {"no list cached: only the LID pair is kept", std::nullopt, std::nullopt, true,
       NodeList{Change("add", kHashP0P1P5, P(5), L(5), kHashL5)}, std::nullopt, std::nullopt,
       {{kDebug, "No device list cached for " + from + ", ignoring device list notification"}}},
      {"add with a matching hash keeps the old dhash", p0p1, std::nullopt, false,
       NodeList{Change("add", kHashP0P1P5, P(5))}, deviceCache{{P(0), P(1), P(5)}, "dh-from"}, std::nullopt,
       {{kDebug, from + "'s device list hash changed from " + kHashP0P1 + " to " + kHashP0P1P5 +
                     " (add). New hash matches"}}},
      {"remove drops every copy of the device", deviceCache{{P(0), P(1), P(1)}, "dh-from"}, std::nullopt, false,
       NodeList{Change("remove", kHashP0, P(1))}, deviceCache{{P(0)}, "dh-from"}, std::nullopt,
       {{kDebug, from + "'s device list hash changed from " + kHashP0P1P1 + " to " + kHashP0 +
                     " (remove). New hash matches"}}},
      {"remove with a wrong hash drops the list", p0p1, std::nullopt, false,
       NodeList{Change("remove", "2:AAAAAAAA", P(1))}, std::nullopt, std::nullopt,
       {{kWarn, from + "'s device list hash changed from " + kHashP0P1 + " to 2:AAAAAAAA (remove). New hash doesn't "
                       "match (" + kHashP0 + ")"}}},
      {"update drops the list without a hash check and leaves the LID list", p0p1, l0, true,
       NodeList{Change("update", kHashP0P1, P(1), L(1), kHashL0)}, std::nullopt, l0,
       {{kDebug, from + "'s device list updated, dropping cached devices"}}},
      {"no LID hash leaves the LID list alone", p0p1, l0, true, NodeList{Change("add", kHashP0P1P5, P(5), L(5))},
       deviceCache{{P(0), P(1), P(5)}, "dh-from"}, l0, {}},
      {"a matching LID hash creates the LID list", p0p1, std::nullopt, true,
       NodeList{Change("add", kHashP0P1P5, P(5), L(5), kHashL5)}, deviceCache{{P(0), P(1), P(5)}, "dh-from"},
       deviceCache{{L(5)}, ""},
       {{kDebug, lid + "'s device list hash changed from " + kHashEmpty + " to " + kHashL5 +
                     " (add). New hash matches"}}},
      {"a wrong LID hash drops only the LID list", p0p1, l0, true,
       NodeList{Change("add", kHashP0P1P5, P(5), L(5), "2:BBBBBBBB")}, deviceCache{{P(0), P(1), P(5)}, "dh-from"},
       std::nullopt,
       {{kWarn, lid + "'s device list hash changed from " + kHashL0 + " to 2:BBBBBBBB (add). New hash doesn't match (" +
                    kHashL0L5 + ")"}}},
      {"the working list carries on after a drop", p0p1, std::nullopt, false,
       NodeList{Change("remove", "2:AAAAAAAA", P(1)), Change("add", kHashP0P5, P(5))},
       deviceCache{{P(0), P(5)}, "dh-from"}, std::nullopt,
       {{kWarn, "(remove). New hash doesn't match (" + std::string(kHashP0) + ")"},
        {kDebug, from + "'s device list hash changed from " + kHashP0P1 + " to " + kHashP0P5 +
                     " (add). New hash matches"}}},
      {"an unknown tag changes nothing", p0p1, std::nullopt, false, NodeList{Change("frobnicate", kHashP0, P(1))},
       p0p1, std::nullopt, {{kDebug, "Unknown device list change tag frobnicate"}}},
      {"a change without attributes is applied with empty values", p0p1, std::nullopt, false,
       NodeList{Node{"add", {}, {}}}, std::nullopt, std::nullopt,
       {{kWarn, from + "'s device list hash changed from " + kHashP0P1 + " to  (add). New hash doesn't match (2:"}}},
  };

  auto& c = StartSynchronous();
  // No pair is known at the start, so the mapping found after the first row must come from its
  // notification, even though that row has no cached list to change.
  ASSERT_TRUE(c.Store->LIDs->GetLIDForPN(ctx_, kFrom).value().IsEmpty());
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Seed(kFrom, tc.cachedFrom);
    Seed(kLID, tc.cachedLID);
    std::vector<int> before;
    // The log runs on through all rows, and some rows produce the same line. The counts are
    // therefore taken before the delivery, and each expected line must add exactly one.
    for (const auto& l : tc.lines) before.push_back(CountAt(l.level, l.text));
    binary::AttrMap attrs{{"from", kFrom}};
    if (tc.withLID) attrs["lid"] = kLID;
    // The counter gives every notification an id of its own, D1, D2 and so on.
    ASSERT_TRUE(Deliver(Notification("devices", "D" + std::to_string(++n), attrs, tc.changes)));
    EXPECT_EQ(Cache().Get(kFrom), tc.wantFrom);
    EXPECT_EQ(Cache().Get(kLID), tc.wantLID);
    for (size_t i = 0; i < tc.lines.size(); ++i) {
      EXPECT_EQ(CountAt(tc.lines[i].level, tc.lines[i].text), before[i] + 1) << tc.lines[i].text;
    }
    if (tc.withLID) {
      EXPECT_EQ(c.Store->LIDs->GetLIDForPN(ctx_, kFrom).value(), kLID);
    }
  }
  EXPECT_TRUE(service_.Problems().empty());
}

TEST_F(DeviceNotificationsTest, MessengerListsReplaceTheEntryWithoutAHashCheck) {
  StartSynchronous();
  const JID user = J("100000001@msgr");
  auto device = [](const char* id) { return Node{"device", {{"id", std::string(id)}}, {}}; };
  // Device 9 is not in the new list, so it would show up below if the lists were merged instead of
  // replaced.
  Seed(user, deviceCache{{JID{"100000001", 0, 9, 0, "msgr"}}, "old"});
  // Four children are sent but only two are devices to keep: "x" is not a number, and the last
  // child has another tag. What remains is devices 0 and 3, with the dhash taken over as
  // announced.
  ASSERT_TRUE(Deliver(Notification(
      "fbid:devices", "F1", {{"from", user}},
      NodeList{Node{"devices", {{"dhash", std::string("fb-hash")}},
                    NodeList{device("0"), device("3"), device("x"), Node{"other", {{"id", std::string("4")}}, {}}}}})));
  EXPECT_EQ(Cache().Get(user),
            (deviceCache{{JID{"100000001", 0, 0, 0, "msgr"}, JID{"100000001", 0, 3, 0, "msgr"}}, "fb-hash"}));

  // Without a "devices" child the notification itself is read: no devices, and its own "dhash" if any.
  ASSERT_TRUE(Deliver(Notification("fbid:devices", "F2", {{"from", user}}, {})));
  // An empty list is stored as an entry of its own; it does not remove the entry.
  EXPECT_EQ(Cache().Get(user), (deviceCache{{}, ""}));
}

// The account's own list arrives in an "account_sync" notification, handled on a task of its own.
TEST_F(DeviceNotificationsTest, OwnDevicesReplaceOrDropBothOwnLists) {
  const JID ownLID{"99990001", 0, 0, 0, std::string(types::HiddenUserServer)};
  // The identity gets its LID before the client runs, since the handler takes the account's second
  // address from there. Acks are not synchronous here, so each step below waits for a visible
  // effect.
  auto& c = Start([&](Client& c) { c.Store->UpdateIdentity([&](store::DeviceIdentity& id) { id.LID = ownLID; }); });
  const JID ownPN = c.Store->GetJID().ToNonAD();
  auto pn = [&](uint16_t d) { return JID{ownPN.User, 0, d, 0, ownPN.Server}; };
  auto lid = [&](uint16_t d) { return JID{ownLID.User, 0, d, 0, ownLID.Server}; };
  // The sender stands on the outer notification and the hash on the inner "devices" element, which
  // is why the handler is given both.
  auto own = [](const JID& sender, const std::string& id, const std::string& dhash, NodeList devices) {
    return Notification("account_sync", id, {{"from", sender}},
                        NodeList{Node{"devices", {{"dhash", dhash}}, std::move(devices)}});
  };
  auto device = [](const JID& jid) { return Node{"device", {{"jid", jid}}, {}}; };

  // From the phone-number address: the LID list mirrors the device numbers, with its own computed hash. Entries
  // that are not devices with an address are left out.
  ASSERT_TRUE(Deliver(own(pn(3), "A1", "2:tc6mYXrA",
                          NodeList{device(pn(0)), Node{"key-index-list", {{"jid", pn(7)}}, {}},
                                   Node{"device", {{"jid", std::string("@")}}, {}}, device(pn(3))})));
  // The sender's entry is stored first and the mirrored one second. Once the LID entry is there,
  // the phone-number entry is too, and both can be compared.
  ASSERT_TRUE(testkit::Eventually([&] { return Cache().Get(ownLID).has_value(); }));
  EXPECT_EQ(Cache().Get(ownPN), (deviceCache{{pn(0), pn(3)}, "2:tc6mYXrA"}));
  EXPECT_EQ(Cache().Get(ownLID), (deviceCache{{lid(0), lid(3)}, "2:sfOJsZ7Q"}));
  // The two spaces before the arrow are intended: nothing was cached for the sender, so the old
  // hash is empty.
  EXPECT_EQ(lines_->Count("Received own device list change notification  -> 2:tc6mYXrA from " + pn(3).String()), 1);

  // From the LID address, with a hash that matches: the phone-number list mirrors it.
  ASSERT_TRUE(Deliver(own(ownLID, "A2", "2:sfOJsZ7Q", NodeList{device(lid(0)), device(lid(3))})));
  // The lists come out the same as before, so the cache gives no sign that the notification was
  // handled. The log line does, with equal old and new hashes.
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Received own device list change notification 2:sfOJsZ7Q -> 2:sfOJsZ7Q from") == 1;
  }));
  EXPECT_EQ(Cache().Get(ownLID), (deviceCache{{lid(0), lid(3)}, "2:sfOJsZ7Q"}));
  EXPECT_EQ(Cache().Get(ownPN), (deviceCache{{pn(0), pn(3)}, "2:tc6mYXrA"}));

  // A third sender changes nothing.
  ASSERT_TRUE(Deliver(own(J("15550099@s.whatsapp.net"), "A3", "2:tc6mYXrA", NodeList{device(pn(0))})));
  // Here too the cache stays unchanged, so the warning is what shows that the notification was
  // handled.
  ASSERT_TRUE(testkit::Eventually([&] {
    return CountAt(log::Level::kWarn, "Unexpected own device notification sender 15550099@s.whatsapp.net") == 1;
  }));
  EXPECT_EQ(Cache().Get(ownPN), (deviceCache{{pn(0), pn(3)}, "2:tc6mYXrA"}));

  // A hash that does not match drops both own lists.
  ASSERT_TRUE(Deliver(own(ownPN, "A4", "2:CCCCCCCC", NodeList{device(pn(0))})));
  // The mismatch is logged before the entries are deleted, so once this entry is gone the line can
  // be counted below.
  ASSERT_TRUE(testkit::Eventually([&] { return !Cache().Get(ownPN).has_value(); }));
  EXPECT_FALSE(Cache().Get(ownLID).has_value());
  // The new hash in the line is that of the single device sent, pn(0), and not the announced one;
  // the old hash is that of the list cached until then.
  EXPECT_EQ(CountAt(log::Level::kDebug, "Received own device list change notification 2:tc6mYXrA -> 2:sqjQFTIZ from " +
                                            ownPN.String() + ", but expected hash was 2:CCCCCCCC"),
            1);
}

TEST_F(DeviceNotificationsTest, OwnDevicesWithoutAnAccountAreIgnored) {
  // An unpaired client has no address of its own. The handler is called directly, so the case
  // needs no notification from the service.
  auto& c = *MakeClient(service_, /*paired=*/false);
  auto& cache = Internals(c).users().devices();
  // The announced hash fits the empty list, so a mismatch cannot be the reason that nothing is
  // stored.
  const Node devices{"devices", {{"dhash", std::string(kHashEmpty)}}, {}};
  Internals(c).deviceLists().handleOwnDevicesNotification(ctx_, devices, J("15550001@s.whatsapp.net"));
  EXPECT_EQ(lines_->Count("Ignoring own device change notification, session was deleted"), 1);
  EXPECT_FALSE(cache.Get(J("15550001@s.whatsapp.net")).has_value());
  // The missing own addresses are empty, so an entry stored by mistake could have landed under the
  // empty address.
  EXPECT_FALSE(cache.Get(JID{}).has_value());
}

// Notifications edit the cache while sends read it.
TEST_F(DeviceNotificationsTest, ReadersSeeWholeEntriesWhileNotificationsEditThem) {
  StartSynchronous();
  Seed(kFrom, deviceCache{{P(0), P(1)}, "dh-from"});
  // Both variables are shared between the two threads and so have to be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads without pause until told to stop, and counts entries that no single edit could have
  // left. The count is judged in the test's own thread after the join.
  std::thread reader([&] {
    while (!done.load()) {
      auto entry = Cache().Get(kFrom);
      if (!entry) continue;
      std::vector<JID> devices;
      // This second way of reading runs against the edits as well, but only the entry from Get is
      // examined.
      Cache().AppendDevices(kFrom, devices);
      // Every list the notifications leave holds P(0) and P(1), with or without P(5).
      const size_t size = entry->devices.size();
      if ((size != 2 && size != 3) || entry->devices[0] != P(0)) ++torn;
    }
  });
  // Even rounds add P(5) and odd rounds remove it, each with the hash that fits, so the entry is
  // never dropped. The last round, 19, is a removal, which is why the list at the end equals the
  // seeded one.
  for (int i = 0; i < 20; ++i) {
    const bool add = i % 2 == 0;
    ASSERT_TRUE(Deliver(Notification("devices", "R" + std::to_string(i), {{"from", kFrom}},
                                     NodeList{Change(add ? "add" : "remove", add ? kHashP0P1P5 : kHashP0P1, P(5))})));
  }
  // The flag has to be set before the join, or the reader would loop forever and the join would
  // never return.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Cache().Get(kFrom), (deviceCache{{P(0), P(1)}, "dh-from"}));
}

}  // namespace
}  // namespace pellix::testing
