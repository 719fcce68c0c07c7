// Channels whose own device is logged in at the scripted service, with Bob's phone as a fake peer that decrypts what
// it is sent, a media host for uploads and the app-state side of the account's phone.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "pellix/appstate/app_state_sync.h"
#include "pellix/proto/proto_util.h"
#include "pellix/tests/internals.h"
#include "testkit/pellix/app_state_service.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp::testing {

class OpsTest : public ChannelTest {
 protected:
  using JID = pellix::types::JID;
  const JID kOwn{"15550001", 0, 3, 0, std::string(pellix::types::DefaultUserServer)};
  const JID kOwnLID{"900001", 0, 3, 0, std::string(pellix::types::HiddenUserServer)};
  const JID kBobPN{"15550009", 0, 0, 0, std::string(pellix::types::DefaultUserServer)};
  const JID kBobLID{"700009", 0, 0, 0, std::string(pellix::types::HiddenUserServer)};

  // The own device, paired, with its LID and Bob's mapping known and enough pre-keys on both sides.
  std::shared_ptr<pellix::store::Device> OwnDevice() {
    auto d = pellix_->Container->NewDevice();
    d->UpdateIdentity([&](pellix::store::DeviceIdentity& identity) {
      identity.ID = kOwn;
      identity.LID = kOwnLID;
      identity.Account = testkit::PlaceholderAccount();
    });
    EXPECT_TRUE(d->Save(ctx_).has_value());
    service_.SetServerPreKeyCount(pellix::WantedPreKeyCount);
    EXPECT_TRUE(d->PreKeys->GetOrGenPreKeys(ctx_, pellix::MinPreKeyCount).has_value());
    EXPECT_TRUE(d->PreKeys->MarkPreKeysAsUploaded(ctx_, pellix::MinPreKeyCount).has_value());
    EXPECT_TRUE(d->LIDs->PutLIDMapping(ctx_, kBobLID, kBobPN).has_value());
    return d;
  }

  // A channel on the own device, not connected.
  std::shared_ptr<PellixChannel> OwnChannel() { return Channel(OwnDevice(), "15550001@s.whatsapp.net"); }

  // The own channel, connected and logged in, with the fake peers, the media host and the phone's app state.
  std::shared_ptr<PellixChannel> ConnectedChannel() {
    for (const auto& jid : {JID{"900001", 0, 0, 0, "lid"}, JID{"700009", 0, 0, 0, "lid"}}) {
      auto fake = testkit::FakeDevice::New(jid);
      EXPECT_TRUE(fake.has_value()) << fake.error().Text();
      if (!fake) return nullptr;
      service_.AddDevice(*fake);
      service_.Directory().AddDevice(jid);
    }
    service_.Directory().AddDevice(kOwnLID);
    service_.Directory().SetLID(kBobPN, kBobLID);
    testkit::ServeMediaConn(service_, media_.Hostname());
    phone_.Attach(service_);
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    deps_.clientSetup = [this, endpoint](pellix::Client& c) {
      pellix::testing::SetService(c, endpoint);
      c.Timing = FastTimings();
      auto& sync = pellix::testing::Internals(c).appState();
      sync.SetDownloader([this](const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
        return phone_.Download(ref);
      });
      // Key requests to the phone are not answered here: the tests hand the key over themselves.
      sync.SetPeerMessageSender([](const base::Context&, const WAWebProtobufsE2E::Message&) { return base::Ok(); });
    };
    auto channel = OwnChannel();
    EXPECT_TRUE(channel->Connect(ctx_).has_value());
    EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
    return channel;
  }

  // What Bob's phone decrypted, as messages, in order.
  std::vector<WAWebProtobufsE2E::Message> BobReceived() {
    std::vector<WAWebProtobufsE2E::Message> out;
    for (const auto& d : service_.Device(JID{"700009", 0, 0, 0, "lid"})->Received()) {
      EXPECT_TRUE(d.error.empty()) << d.error;
      WAWebProtobufsE2E::Message m;
      if (d.plaintext) {
        EXPECT_TRUE(pellix::proto::Decode(
                        std::string_view(reinterpret_cast<const char*>(d.plaintext->data()), d.plaintext->size()), m)
                        .has_value());
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  // Waits for Bob's n-th message (1-based) and returns it.
  WAWebProtobufsE2E::Message BobMessage(size_t n) {
    EXPECT_TRUE(testkit::Eventually([&] { return BobReceived().size() >= n; })) << "message " << n;
    auto all = BobReceived();
    return all.size() >= n ? all[n - 1] : WAWebProtobufsE2E::Message{};
  }

  static boost::json::object Payload(const StoredEvent& e) { return boost::json::parse(e.payload).as_object(); }

  testkit::MediaHost media_;
  testkit::AppStateService phone_;
};

}  // namespace tolm::gateway::channel::whatsapp::testing
