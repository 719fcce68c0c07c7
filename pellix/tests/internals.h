// Test access to the client's internal operations, which are not part of its public surface.
#pragma once

#include "pellix/client.h"

namespace pellix::testing {

// Forwards to one client's internal operations and feature objects, so tests can drive a single
// step without going through a whole connection. Calls such as sendIQ pass their arguments
// straight on and hand back the client's own result, while the feature accessors dereference
// pointers the client holds and return references into it. Nothing is cached or owned here, so the
// client must outlive this object and every reference taken from it.
class Internals {
 public:
  explicit Internals(Client& c) : c_(c) {}

  // No separate Core is made: the client itself is returned through its implicit conversion, so
  // changes made through the reference reach the client.
  Core& core() { return c_; }
  // Like the other feature accessors, this dereferences without a null test, so the client must
  // already have created the feature.
  groups::Groups& groups() { return *c_.groups_; }
  call::Calls& calls() { return *c_.calls_; }
  // The query is taken by value and moved on, so a caller's named query is copied first and stays
  // usable.
  base::Result<binary::Node> sendIQ(const base::Context& ctx, infoQuery query) { return c_.sendIQ(ctx, std::move(query)); }
  base::Result<base::Chan<binary::Node>> sendIQAsync(const base::Context& ctx, infoQuery query) {
    return c_.sendIQAsync(ctx, std::move(query));
  }
  base::Status sendNode(const base::Context& ctx, const binary::Node& node) { return c_.sendNode(ctx, node); }
  base::Chan<binary::Node> waitResponse(const std::string& id) { return c_.waitResponse(id); }
  // The node is passed as a mutable reference, so it has to be a named object, not a temporary.
  bool receiveResponse(const base::Context& ctx, binary::Node& node) { return c_.receiveResponse(ctx, node); }
  base::Result<int> getServerPreKeyCount(const base::Context& ctx) { return c_.getServerPreKeyCount(ctx); }
  bool dispatchEvent(const events::Event& evt) { return c_.dispatchEvent(evt); }
  bool registerNodeHandler(std::string tag, Core::NodeHandler handler) {
    return c_.registerNodeHandler(std::move(tag), std::move(handler));
  }
  std::string getUnifiedSessionID() const { return c_.getUnifiedSessionID(); }
  void uploadPreKeys(const base::Context& ctx, bool initial) { c_.uploadPreKeys(ctx, initial); }
  // Plain auto takes the return type from the client's method and returns by value.
  auto fetchPreKeys(const base::Context& ctx, const std::vector<types::JID>& users) { return c_.fetchPreKeys(ctx, users); }
  receive::Receiver& receiver() { return *c_.receiver_; }
  pair::Pairing& pairing() { return *c_.pair_; }
  media::Media& media() { return *c_.media_; }
  notification::Notifications& notifications() { return *c_.notifications_; }
  notification::DeviceLists& deviceLists() { return *c_.deviceLists_; }
  auto fetchPreKeysNoError(const base::Context& ctx, const std::vector<types::JID>& users) {
    return c_.fetchPreKeysNoError(ctx, users);
  }
  send::Sender& sender() { return *c_.sender_; }
  send::MessengerSender& messengerSender() { return *c_.messengerSender_; }
  usync::Users& users() { return *c_.users_; }
  // Delivery: the client's answers to received nodes and the senders behind them.
  void answerNode(const base::Context& ctx, const binary::Node& node, delivery::Answer answer) {
    c_.answerNode(ctx, node, std::move(answer));
  }
  bool sendAck(const base::Context& ctx, const binary::Node& node, int code) { return c_.sendAck(ctx, node, code); }
  bool sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
    return c_.sendMessageReceipt(ctx, info, node);
  }
  delivery::Receipts& receipts() { return *c_.receipts_; }
  send::PrivacySettingsCache& privacySettings() { return *c_.privacySettings_; }
  delivery::RecentMessages& recentMessages() { return *c_.recentMessages_; }
  tctoken::PrivacyTokens& privacyTokens() { return *c_.privacyTokens_; }
  tctoken::CSTokens& csTokens() { return *c_.csTokens_; }
  msgsecret::MessageSecrets& messageSecrets() { return *c_.messageSecrets_; }

  appstate::AppStateSync& appState() { return *c_.appState_; }
  // An atomic snapshot: the running client may change the flag right after it is read.
  bool forceAutoReconnect() const { return c_.forceAutoReconnect.load(); }
  newsletter::Newsletters& newsletters() { return *c_.newsletters_; }

 private:
  Client& c_;
};

}  // namespace pellix::testing
