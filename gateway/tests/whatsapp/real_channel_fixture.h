// The real channel's end-to-end tests: the rig, with each of its steps checked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/tests/whatsapp/real_channel_rig.h"

namespace tolm::gateway::testing {

class RealChannelTest : public ::testing::Test, public RealChannelRig {
 protected:
  // Creates a channel, connects it and has the phone scan the code the connect
  // answered; the channel's id, empty (with a failed expectation) when any step
  // did not come about.
  std::string PairedChannel(GatewayProcess& gw, const std::string& name) {
    auto id = PairChannel(gw, name);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id ? *id : "";
  }

  // A peer device with a session to the linked device, from its stored signed
  // pre-key; known to the service.
  std::shared_ptr<testkit::FakeDevice> Peer(const pellix::types::JID& jid) {
    auto peer = NewPeer(jid);
    EXPECT_TRUE(peer.has_value()) << peer.error().Text();
    return peer ? *peer : nullptr;
  }

  // Sends an end-to-end message from a peer to the linked device.
  bool Say(testkit::FakeDevice& from, const WAWebProtobufsE2E::Message& message, const std::string& id) {
    auto node = MessageNode(from, message, id);
    EXPECT_TRUE(node.has_value());
    return node && service_.Inject(*node);
  }
};

}  // namespace tolm::gateway::testing
