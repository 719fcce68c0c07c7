// The test build of tolm-gateway in its "real" run mode, its WhatsApp clients talking to a scripted chat service in
// this process, driven over HTTP as the daemon drives it; a scripted phone pairs the channel by its QR code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "gateway/tests/testsvc/service_environment.h"
#include "pellix/types/jid.h"
#include "pellix/types/servers.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/util/bytes.h"
#include "testkit/http_client.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "testkit/pellix/scripted_phone.h"
#include "testkit/pellix/scripted_service.h"

namespace tolm::gateway::testing {

class RealChannelTest : public ::testing::Test {
 protected:
  static constexpr auto kBound = std::chrono::seconds(20);

  RealChannelTest()
      : phone_(pellix::types::NewJID("5511988887777", pellix::types::DefaultUserServer),
               pellix::types::NewJID("99887766554433", pellix::types::HiddenUserServer)) {
    service_.SetOnLogin(testkit::ScriptedPhone::PairingLogin({"2@ref-1", "2@ref-2", "2@ref-3"}, phone_.LID()));
  }

  // The gateway on this test's data directory; `extra` adds environment entries.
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

  std::shared_ptr<base::sqlite::Database> DB() { return base::sqlite::Database::Open(dir_.File("data/tolm.db")).value(); }

  // Creates a channel, connects it and has the phone scan the code the connect answered; the channel's id, empty
  // (with a failed expectation) when any step did not come about.
  std::string PairedChannel(GatewayProcess& gw, const std::string& name) {
    const std::string id = CreateChannel(port_, name);
    EXPECT_FALSE(id.empty());
    if (id.empty()) return "";
    auto connect = testkit::HttpDo(port_, "POST", "/api/channel/channels/" + id + "/connect", {}, "");
    EXPECT_EQ(connect.status, 200) << connect.body;
    if (connect.status != 200) return "";
    const auto body = boost::json::parse(connect.body).as_object();
    const auto* code = body.if_contains("qrCode");
    EXPECT_TRUE(code && code->is_string()) << connect.body;
    if (!code || !code->is_string()) return "";
    auto text = testkit::ScriptedPhone::ReadQR(code->as_string().c_str());
    EXPECT_TRUE(text.has_value()) << connect.body;
    if (!text) return "";
    auto answer = phone_.SendPairSuccess(service_, *text);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(phone_.EndStreamAndCheckLogin(service_, service_.Sessions(), DeviceJID()), "");
    const bool connected = Within(gw, kBound, [&] { return Status(id) == "CONNECTED"; });
    EXPECT_TRUE(connected) << Status(id);
    return connected ? id : "";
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

  // A peer device with a session to the linked device, from its stored signed pre-key; known to the service.
  std::shared_ptr<testkit::FakeDevice> Peer(const pellix::types::JID& jid) {
    auto peer = testkit::FakeDevice::New(jid);
    EXPECT_TRUE(peer.has_value());
    if (!peer) return nullptr;
    auto device = StoredDevice();
    EXPECT_TRUE(device);
    if (!device) return nullptr;
    EXPECT_TRUE((*peer)->StartSession(DeviceJID(), testkit::BundleOf(*device, DeviceJID().Device, std::nullopt)));
    service_.AddDevice(*peer);
    return *peer;
  }

  // Sends an end-to-end message from a peer to the linked device.
  bool Say(testkit::FakeDevice& from, const WAWebProtobufsE2E::Message& message, const std::string& id) {
    const std::string bytes = message.SerializeAsString();
    auto node = from.Message(DeviceJID(), pellix::AsBytes(bytes), id);
    EXPECT_TRUE(node.has_value());
    return node && service_.Inject(*node);
  }

  // The media connection the client asks for lists this host.
  void ServeMediaFrom(const testkit::MediaHost& host) {
    service_.Route({"w:m", "set", "media_conn"}, [hostname = host.Hostname()](testkit::ScriptedSession& s,
                                                                             const pellix::binary::Node& n) {
      s.Send(testkit::ScriptedService::Result(
          n, pellix::binary::NodeList{pellix::binary::Node{
                 "media_conn",
                 {{"auth", std::string("AUTH")}, {"ttl", std::string("3600")}, {"auth_ttl", std::string("21600")},
                  {"max_buckets", std::string("12")}},
                 pellix::binary::NodeList{pellix::binary::Node{"host", {{"hostname", hostname}}, {}}}}}));
    });
  }

  // The address the phone gives the first linked device.
  pellix::types::JID DeviceJID() const { return phone_.DeviceJID(7); }

  base::sqlite::testing::TempDir dir_;
  testkit::ScriptedService service_;
  testkit::ScriptedPhone phone_;
  int port_ = 0;
};

}  // namespace tolm::gateway::testing
