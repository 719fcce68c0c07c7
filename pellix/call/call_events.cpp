// Call nodes into call events, and the rejection of a call.
#include "pellix/call/calls.h"

#include "pellix/errors.h"
#include "pellix/store/device.h"
#include "pellix/types/events/events.h"

namespace pellix::call {

using binary::AttrUtility;
using binary::Node;

namespace {

// Missing values stay empty: the event goes out all the same.
types::BasicCallMeta ReadMeta(const Node& node, const Node& child) {
  // The outer node tells who forwarded the step and when; the creator, the call id and the group
  // come from the child, so the two getters must not be swapped.
  AttrUtility ag = node.AttrGetter();
  AttrUtility cag = child.AttrGetter();
  types::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  meta.CallCreatorAlt = cag.OptionalJIDOrEmpty(meta.CallCreator.Server == types::HiddenUserServer ? "caller_pn"
                                                                                                   : "caller_lid");
  meta.CallID = cag.String("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  return meta;
}

// Platform and version sit on the outer "call" node, not on the child.
types::CallRemoteMeta ReadRemote(const Node& node) {
  AttrUtility ag = node.AttrGetter();
  return types::CallRemoteMeta{.RemotePlatform = ag.String("platform"), .RemoteVersion = ag.String("version")};
}

// E must derive from both meta types and have a Data field; each cast fills just that base part of
// the event.
template <class E>
events::Event WithRemote(const Node& node, const Node& child) {
  E evt;
  static_cast<types::BasicCallMeta&>(evt) = ReadMeta(node, child);
  static_cast<types::CallRemoteMeta&>(evt) = ReadRemote(node);
  // The event gets its own copy of the child, since the parsed node is only borrowed for the call.
  evt.Data = std::make_shared<Node>(child);
  return events::Event::Make(std::move(evt));
}

// Returns the bare E rather than an Event, so that the caller can still set fields of its own,
// such as Media or Reason, before wrapping it.
template <class E>
E Basic(const Node& node, const Node& child) {
  E evt;
  static_cast<types::BasicCallMeta&>(evt) = ReadMeta(node, child);
  evt.Data = std::make_shared<Node>(child);
  return evt;
}

}  // namespace

events::Event parseCallEvent(const Node& node) {
  const auto& children = node.GetChildren();
  // Zero children or several name no single step, so the whole node is handed on. This check also
  // keeps front() below off an empty list.
  if (children.size() != 1) return events::Event::Make(events::UnknownCallEvent{std::make_shared<Node>(node)});
  const Node& child = children.front();
  const std::string& tag = child.Tag;
  if (tag == "offer") return WithRemote<events::CallOffer>(node, child);
  if (tag == "accept") return WithRemote<events::CallAccept>(node, child);
  if (tag == "preaccept") return WithRemote<events::CallPreAccept>(node, child);
  if (tag == "transport") return WithRemote<events::CallTransport>(node, child);
  if (tag == "offer_notice") {
    auto evt = Basic<events::CallOfferNotice>(node, child);
    AttrUtility cag = child.AttrGetter();
    evt.Media = cag.String("media");
    evt.Type = cag.String("type");
    return events::Event::Make(std::move(evt));
  }
  if (tag == "relaylatency") return events::Event::Make(Basic<events::CallRelayLatency>(node, child));
  if (tag == "terminate") {
    auto evt = Basic<events::CallTerminate>(node, child);
    evt.Reason = child.AttrGetter().String("reason");
    return events::Event::Make(std::move(evt));
  }
  if (tag == "reject") return events::Event::Make(Basic<events::CallReject>(node, child));
  // A tag not matched above keeps the outer node too, so a handler still sees the sender and the
  // time.
  return events::Event::Make(events::UnknownCallEvent{std::make_shared<Node>(node)});
}

Calls::Calls(Core& core, Required<std::string()> generateMessageID)
    : core_(core), generateMessageID_(std::move(generateMessageID)) {}

delivery::Answer Calls::handleCallEvent(const base::Context&, const Node& node) {
  // dispatchEvent returns true on failure, which is why its result goes into Unless. Unknown
  // events take the same way and are acknowledged as well.
  return delivery::Answer::Ack().Unless(core_.dispatchEvent(parseCallEvent(node)));
}

base::Status Calls::RejectCall(const base::Context& ctx, const types::JID& callFrom, const std::string& callID) {
  auto own = core_.device().GetID();
  // Checked before an id is generated or a node is built, so an unpaired device sends nothing.
  if (!own || own->IsEmpty()) return base::Fail(ErrNotLoggedIn);
  types::JID from = own->ToNonAD();
  types::JID creator = callFrom.ToNonAD();
    auto sent = core_.sendNodeAndGetData(
      ctx, Node{"call",
                {{"id", generateMessageID_()}, {"from", from}, {"to", creator}},
                binary::NodeList{Node{"reject",
                                      {{"call-id", callID}, {"call-creator", creator}, {"count", std::string("0")}},
                                      {}}}});
  // Success means that the node was sent; no answer from the service is awaited here.
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

}  // namespace pellix::call
