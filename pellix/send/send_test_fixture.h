// A logged-in client whose device store is watched by spies, fake peer devices on the scripted service, and the
// directory and group lookups that sending uses answered from the service's directory.
#pragma once

#include <map>
#include <mutex>

#include "pellix/proto/proto_util.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/lid_map.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/store_spy.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "testkit/pellix/placeholder_account.h"

namespace pellix::testing {

namespace e2e = WAWebProtobufsE2E;

// Answers the sender's directory and group lookups from the scripted service, and sets up the
// client, stores and fake peers that send tests run against. StartClient has to come first, since
// it creates the client, the spies and the neighbours object. Device lists and LIDs are read from
// the service's directory at each call, while groups and tokens are whatever a test has set. Calls
// that record a message or forget a cached entry are only noted down, under one mutex, for the
// test to read back. After a send, MessageNode finds the stanza and Decrypted shows what a peer
// made of it.
class DirectoryNeighbours final : public send::Neighbours {
 public:
  explicit DirectoryNeighbours(testkit::ScriptedService& service) : service_(service) {}

  // Keeps the order of `users` and repeats the devices of a user who is listed twice. The sending
  // device is not filtered out here.
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context&,
                                                       const std::vector<types::JID>& users) override {
    std::vector<types::JID> out;
    for (const auto& u : users) {
      for (uint16_t d : service_.Directory().Devices(u)) out.push_back(types::JID{u.User, 0, d, 0, u.Server});
    }
    return out;
  }
  // A user without a LID yields an empty JID, not an error, so callers have to test IsEmpty().
  base::Result<types::JID> GetUserInfoLID(const base::Context&, const types::JID& user) override {
    return service_.Directory().LIDOf(user).value_or(types::JID{});
  }
  // Fails until SetGroup has stored the group. The result is copied under the lock, so a later
  // SetGroup does not change it.
  base::Result<send::GroupInfo> getCachedGroupData(const base::Context&, const types::JID& group) override {
    std::lock_guard g(mu_);
    auto it = groups_.find(group.String());
    if (it == groups_.end()) return base::Fail(base::Error::New("unknown group"));
    return it->second;
  }
  // Only notes the call: the directory stays as it is, and the next GetUserDevices gives the same
  // devices.
  void ForgetUserDevices(const types::JID& user) override {
    std::lock_guard g(mu_);
    forgotten_.push_back(user.String());
  }
  // Goes into the same list as forgotten users, in call order, and leaves the entry in groups_, so
  // the group can still be looked up.
  void ForgetGroup(const types::JID& group) override {
    std::lock_guard g(mu_);
    forgotten_.push_back(group.String());
  }
  // Keeps the id alone; the chat, the message and the devices are dropped.
  base::Status addRecentMessage(const base::Context&, const types::JID&, const std::string& id, const e2e::Message&,
                                const std::vector<types::JID>&) override {
    std::lock_guard g(mu_);
    recent_.push_back(id);
    return base::Ok();
  }
  // Empty until SetTokens is called; it never fails and asks the service for nothing.
  base::Result<Bytes> ensureTCToken(const base::Context&, const types::JID&) override {
    std::lock_guard g(mu_);
    return tcToken_;
  }
  Bytes generateCsToken(const base::Context&, const types::JID&) override {
    std::lock_guard g(mu_);
    return csToken_;
  }
  void AfterDirectSend(const base::Context&, const types::JID&) override {}
  base::Result<Bytes> encryptWASAMessage(const std::string&, const e2e::Message&, const types::JID&) override {
    return base::Fail(base::Error::New("not in these tests"));
  }

  // Replaces an earlier entry for the group. The key is the JID's text, the same form
  // getCachedGroupData looks up.
  void SetGroup(const types::JID& group, send::GroupInfo info) {
    std::lock_guard g(mu_);
    groups_[group.String()] = std::move(info);
  }
  void SetTokens(Bytes tc, Bytes cs) {
    std::lock_guard g(mu_);
    tcToken_ = std::move(tc);
    csToken_ = std::move(cs);
  }
  std::vector<std::string> Recent() const {
    std::lock_guard g(mu_);
    return recent_;
  }
  std::vector<std::string> Forgotten() const {
    std::lock_guard g(mu_);
    return forgotten_;
  }

 private:
  // Held by reference, so the service must outlive this object; mu_ does not cover it.
  testkit::ScriptedService& service_;
  mutable std::mutex mu_;
  std::map<std::string, send::GroupInfo> groups_;  // guarded by mu_
  std::vector<std::string> recent_;                // guarded by mu_
  std::vector<std::string> forgotten_;             // guarded by mu_
  Bytes tcToken_;                                  // guarded by mu_
  Bytes csToken_;                                  // guarded by mu_
};

// Tests call StartClient themselves, so that they can pass client options. The helpers that use
// ASSERT return void, as gtest requires, and a failed ASSERT leaves only the helper, not the test
// that called it.
class SendTest : public ClientTest {
 protected:
  // Two accounts under two addresses each: the own device 3 and Bob's device 0, by phone number
  // and by LID. StartClient repeats the users 900001 and 700009 as literals, so a change here has
  // to be made there too.
  const types::JID kOwn{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)};
  const types::JID kOwnLID{"900001", 0, 3, 0, std::string(types::HiddenUserServer)};
  const types::JID kBobPN{"15550009", 0, 0, 0, std::string(types::DefaultUserServer)};
  const types::JID kBobLID{"700009", 0, 0, 0, std::string(types::HiddenUserServer)};

  // The own device (with the LID known) on spied stores, a client for it, the own primary phone and two devices of
  // Bob as fake peers, all listed in the directory; connected and logged in.
  // `configure` sets client options before the connect.
  void StartClient(testkit::ScriptedService& service, const std::function<void(Client&)>& configure = {}) {
    // The spies wrap the container's real stores, so data written through them is really kept in
    // the database.
    lids_ = std::make_shared<testkit::SpyLIDStore>(container_->LIDMap());
    auto device = std::make_shared<store::Device>(container_, lids_, nullptr);
    device->NoiseKey = keys::NewKeyPair();
    device->IdentityKey = keys::NewKeyPair();
    device->RegistrationID = 4242;
    device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
    auto account = testkit::PlaceholderAccount();
    device->UpdateIdentity([&](store::DeviceIdentity& identity) {
      identity.ID = kOwn;
      identity.LID = kOwnLID;
      identity.Account = account;
    });
    // The store is opened under the phone-number JID, not the LID, and must be attached before
    // Save and the pre-key calls below, which work through the device.
    stores_ = std::make_shared<testkit::SpyStores>(std::make_shared<sqlstore::SQLStore>(container_, kOwn.String()));
    device->SetAllStores(stores_);
    ASSERT_TRUE(device->Save(ctx_).has_value());
    ASSERT_TRUE(device->PreKeys->GetOrGenPreKeys(ctx_, MinPreKeyCount).has_value());
    // Together with the count given to the service below, this presents the device as one whose
    // pre-keys were uploaded before it connects.
    ASSERT_TRUE(device->PreKeys->MarkPreKeysAsUploaded(ctx_, MinPreKeyCount).has_value());
    // Fills the client's own LID store, which preparePeerMessageNode reads; the directory's SetLID
    // below serves GetUserInfoLID instead. A test that needs another contact's LID may have to set
    // both.
    ASSERT_TRUE(lids_->PutLIDMapping(ctx_, kBobLID, kBobPN).has_value());
    service.SetServerPreKeyCount(WantedPreKeyCount);

    // A send that covers both users can reach 900001 device 0 and 700009 devices 0 and 2 as fakes.
    for (const auto& jid : {types::JID{"900001", 0, 0, 0, "lid"}, types::JID{"700009", 0, 0, 0, "lid"},
                            types::JID{"700009", 0, 2, 0, "lid"}}) {
      auto fake = testkit::FakeDevice::New(jid);
      ASSERT_TRUE(fake.has_value()) << fake.error().Text();
      service.AddDevice(*fake);
      service.Directory().AddDevice(jid);
    }
    // Listed without a fake behind it: a lookup of the own LID user then includes the sending
    // device 3 as well as the phone.
    service.Directory().AddDevice(kOwnLID);
    service.Directory().SetLID(kBobPN, kBobLID);

    auto c = Client::NewClient(device, std::make_shared<CapturingLogger>(lines_, "pellix"), endings_);
    SetService(*c, service.Endpoint());
    c->Timing = FastTimings();
    client_ = c;
    neighbours_ = std::make_shared<DirectoryNeighbours>(service);
    Internals(*c).sender().SetNeighbours(neighbours_);
    // Runs after the timings and neighbours are set, so it can override them, and before the
    // connect, so login already sees the options.
    if (configure) configure(*c);
    ConnectAndLogin(*c);
  }

  // The peer opens the session and the client takes its pre-key message, so the client's side is answered.
  void EstablishFrom(testkit::ScriptedService& service, const types::JID& peer) {
    auto device = client_->Store;
    // The pre-key comes from the client's own store, because decrypting the first message needs
    // its private half there.
    auto key = device->PreKeys->GenOnePreKey(ctx_);
    ASSERT_TRUE(key.has_value());
    auto fake = service.Device(peer);
    ASSERT_TRUE(fake->StartSession(kOwn, testkit::BundleOf(*device, kOwn.Device, *key)).has_value());
    auto enc = fake->Encrypt(kOwn, ToBytes("hi"));
    ASSERT_TRUE(enc.has_value());
    // Decrypting is done for its side effect, the session stored for `peer`. The plaintext is
    // thrown away, so "hi" need not be an encoded message. Run supplies the locked engine that the
    // decryption works on.
    auto s = Internals(*client_).core().signalState().Run(ctx_, [&](SignalState::Locked& locked) -> base::Status {
      auto plain = signal::DecryptPreKeyMessage(locked.Engine(), store::SignalAddressOf(peer),
                                                std::get<Bytes>(enc->Content));
      if (!plain) return base::Fail(plain.error());
      return base::Ok();
    });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }

  // What a fake device decrypted, as messages, in order.
  static std::vector<std::pair<std::string, e2e::Message>> Decrypted(testkit::ScriptedService& service,
                                                                     const types::JID& device) {
    std::vector<std::pair<std::string, e2e::Message>> out;
    for (const auto& d : service.Device(device)->Received()) {
      e2e::Message m;
      // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
      // value.
      EXPECT_TRUE(d.error.empty()) << device.String() << ": " << d.error;
      if (d.plaintext) {
        EXPECT_TRUE(proto::Decode(AsText(*d.plaintext), m).has_value());
      }
      // Entries without plaintext are added too, with an empty message, so positions match those
      // in Received().
      out.emplace_back(d.type, std::move(m));
    }
    return out;
  }

  // Matches on tag and id together, so other stanzas the client sends are passed over.
  static std::optional<binary::Node> MessageNode(testkit::ScriptedService& service, const std::string& id) {
    return service.WaitFor([&](const binary::Node& n) {
      return n.Tag == "message" && n.AttrGetter().OptionalString("id") == id;
    });
  }

  // Direct children only, in stanza order, which lets a test check the sequence that
  // getMessageContent builds.
  static std::vector<std::string> Tags(const binary::Node& n) {
    std::vector<std::string> out;
    for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
    return out;
  }

  // Outlives the client, which the fixture disconnects first.
  testkit::ScriptedService service;
  // Shared with the device, so they show what the client did to its stores; null before
  // StartClient.
  std::shared_ptr<testkit::SpyLIDStore> lids_;
  std::shared_ptr<testkit::SpyStores> stores_;
  std::shared_ptr<DirectoryNeighbours> neighbours_;
};

}  // namespace pellix::testing
