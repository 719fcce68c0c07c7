// The test build of tolm-gateway in its "real" run mode, its WhatsApp clients
// talking to a scripted chat service in this process, driven over HTTP as the
// daemon drives it; a scripted phone pairs the channel by its QR code. Free of
// any test framework, so that the end-to-end tests and the benchmarks of the
// channel drive the same set-up.
#pragma once

#include <zlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "gateway/tests/testsvc/service_environment.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/types/jid.h"
#include "pellix/types/servers.h"
#include "pellix/util/bytes.h"
#include "testkit/deflate.h"
#include "testkit/http_client.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/media_host.h"
#include "testkit/pellix/scripted_phone.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/test_ca.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::testing {

// The media connection a client asks the service for lists this host.
inline void ServeMedia(testkit::ScriptedService& service, const testkit::MediaHost& host) {
  testkit::ServeMediaConn(service, host.Hostname());
}

class RealChannelRig {
 public:
  static constexpr auto kBound = std::chrono::seconds(20);

  RealChannelRig()
      : phone_(pellix::types::NewJID("5511988887777", pellix::types::DefaultUserServer),
               pellix::types::NewJID("99887766554433", pellix::types::HiddenUserServer)) {
    service_.SetOnLogin(testkit::ScriptedPhone::PairingLogin({"2@ref-1", "2@ref-2", "2@ref-3"}, phone_.LID()));
  }

  // The gateway on this rig's data directory; `extra` adds environment entries.
  std::unique_ptr<GatewayProcess> Start(std::vector<std::string> extra = {}) {
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;  // the media host's certificate
    std::vector<std::string> env = testsvc::ServiceEnvironment(endpoint);
    env.push_back("TOLM_ENV=real");
    for (auto& e : extra) env.push_back(std::move(e));
    auto gw = std::make_unique<GatewayProcess>(dir_, std::move(env));
    port_ = gw->WaitServing();
    return gw;
  }

  std::shared_ptr<base::sqlite::Database> DB() {
    return OpenBesideGateway(dir_.File("data/tolm.db"));
  }

  // Creates a channel, connects it and has the phone scan the code the connect
  // answered; the channel's id once it is CONNECTED, or the step that did not
  // come about.
  base::Result<std::string> PairChannel(GatewayProcess& gw, const std::string& name) {
    const std::string id = CreateChannel(port_, name);
    if (id.empty()) return base::Fail(base::Error::New("the channel was not created"));
    auto connect = testkit::HttpDo(port_, "POST", "/api/channel/channels/" + id + "/connect", {}, "");
    if (connect.status != 200) return base::Fail(base::Error::New("connect answered " + connect.body));
    const auto body = boost::json::parse(connect.body).as_object();
    const auto* code = body.if_contains("qrCode");
    if (!code || !code->is_string()) return base::Fail(base::Error::New("connect gave no QR code: " + connect.body));
    auto text = testkit::ScriptedPhone::ReadQR(code->as_string().c_str());
    if (!text) return base::Fail(base::Error::New("the QR code does not read: " + connect.body));
    if (!phone_.SendPairSuccess(service_, *text))
      return base::Fail(base::Error::New("the phone's pair-success failed"));
    if (auto problem = phone_.EndStreamAndCheckLogin(service_, service_.Sessions(), DeviceJID()); !problem.empty()) {
      return base::Fail(base::Error::New("login after pairing: " + problem));
    }
    if (!Within(gw, kBound, [&] { return Status(id) == "CONNECTED"; })) {
      return base::Fail(base::Error::New("the channel stayed " + Status(id)));
    }
    return id;
  }

  // The channel's stored status as the API reports it.
  std::string Status(const std::string& id) {
    auto got = testkit::HttpDo(port_, "GET", "/api/channel/channels/" + id, {}, "");
    if (got.status != 200) return "HTTP " + std::to_string(got.status);
    const auto body = boost::json::parse(got.body).as_object();
    const auto* s = body.if_contains("status");
    return s && s->is_string() ? std::string(s->as_string().c_str()) : "";
  }

  // The linked device as the gateway stored it, read from its database file.
  std::shared_ptr<pellix::store::Device> StoredDevice() {
    auto container = pellix::sqlstore::Container::NewWithDB(DB(), "sqlite3", nullptr);
    if (!container) return nullptr;
    auto device = (*container)->GetDevice(base::Context::Background(), DeviceJID());
    return device ? *device : nullptr;
  }

  // A peer device with a session to the linked device, from its stored signed
  // pre-key; known to the service.
  base::Result<std::shared_ptr<testkit::FakeDevice>> NewPeer(const pellix::types::JID& jid) {
    auto peer = testkit::FakeDevice::New(jid);
    if (!peer) return base::Fail(peer.error());
    auto device = StoredDevice();
    if (!device) return base::Fail(base::Error::New("the gateway stored no device"));
    if (auto s = (*peer)->StartSession(DeviceJID(), testkit::BundleOf(*device, DeviceJID().Device, std::nullopt)); !s) {
      return base::Fail(s.error());
    }
    service_.AddDevice(*peer);
    return *peer;
  }

  // The own phone of the account, device 0, as a peer.
  base::Result<std::shared_ptr<testkit::FakeDevice>> OwnPhone() {
    return NewPeer(pellix::types::JID{DeviceJID().User, 0, 0, 0, std::string(pellix::types::DefaultUserServer)});
  }

  // An end-to-end "message" node from a peer to the linked device.
  base::Result<pellix::binary::Node> MessageNode(testkit::FakeDevice& from, const WAWebProtobufsE2E::Message& message,
                                                 const std::string& id) {
    const std::string bytes = message.SerializeAsString();
    return from.Message(DeviceJID(), pellix::AsBytes(bytes), id);
  }

  // The media connection the client asks for lists this host.
  void ServeMediaFrom(const testkit::MediaHost& host) { ServeMedia(service_, host); }

  // The address the phone gives the first linked device.
  pellix::types::JID DeviceJID() const { return phone_.DeviceJID(7); }

 protected:
  base::sqlite::testing::TempDir dir_;
  testkit::ScriptedService service_;
  testkit::ScriptedPhone phone_;
  int port_ = 0;
};

using testkit::Deflate;

// The message the own phone sends a linked device with one history chunk
// inline.
inline WAWebProtobufsE2E::Message HistoryNotification(const WAWebProtobufsHistorySync::HistorySync& history) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  pm->mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload(Deflate(history.SerializeAsString()));
  pm->mutable_historysyncnotification()->set_chunkorder(history.chunkorder());
  return m;
}

}  // namespace tolm::gateway::testing
