// The message stanza: encodings of the content and of the own-device copy, the device list, one encrypted part per
// device, and the children in their fixed order.
#include <chrono>

#include "pellix/proto/proto_util.h"
#include "pellix/send/message_attrs.h"
#include "pellix/send/sender.h"
#include "pellix/store/device.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using binary::NodeList;
using types::JID;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the "message" node for a send, from the encoded content to the finished list of children.
// marshalMessage makes the plaintexts, and prepareMessageNode takes them, looks up the devices,
// has the content encrypted for each and lets getMessageContent put the children in order.
// preparePeerMessageNode is a separate, shorter path that encodes and encrypts for a single
// device. Both paths add the signed device identity only when the encryption step reports that it
// is needed. Nothing is written to the connection here.
base::Result<Bytes> encode(const google::protobuf::Message& m) {
  auto s = proto::Encode(m);
  if (!s) return Fail(s.error());
  return ToBytes(*s);
}

}  // namespace

// A null message is accepted only for a newsletter and gives two empty encodings. The own-device
// copy is made for direct chats and other non-group targets: a send to 700009 on the LID server
// fills both fields, a group send only `plaintext`. prepareMessageNode relies on that emptiness.
base::Result<Sender::Marshalled> Sender::marshalMessage(const JID& to, const e2e::Message* message) const {
  Marshalled out;
  if (message == nullptr) {
    if (to.Server == types::NewsletterServer) return out;
    return Fail(Error::Wrap("failed to marshal message", Error::New("message is nil")));
  }
  auto plain = encode(*message);
  if (!plain) return Fail(Error::Wrap("failed to marshal message", plain.error()));
  out.plaintext = std::move(*plain);
  if (to.Server != types::GroupServer && to.Server != types::NewsletterServer) {
    e2e::Message dsm;
    // The copy goes to the sender's own devices, so the chat it belongs to has to be named inside
    // it.
    dsm.mutable_devicesentmessage()->set_destinationjid(to.String());
    *dsm.mutable_devicesentmessage()->mutable_message() = *message;
    // The context info is repeated on the wrapper, since otherwise it would sit only in the nested
    // message.
    if (message->has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message->messagecontextinfo();
    auto encoded = encode(dsm);
    if (!encoded) return Fail(Error::Wrap("failed to marshal message (for own devices)", encoded.error()));
    out.dsmPlaintext = std::move(*encoded);
  }
  return out;
}

// Fails when the device has no signed account, so a send that must carry the identity stops
// instead of going out without it.
base::Result<Node> Sender::makeDeviceIdentityNode() const {
  auto account = core_.device().Identity()->Account;
  if (!account) return Fail(Error::Wrap("failed to marshal device identity", Error::New("no signed device identity")));
  auto encoded = encode(*account);
  if (!encoded) return Fail(Error::Wrap("failed to marshal device identity", encoded.error()));
  return Node{"device-identity", {}, std::move(*encoded)};
}

// The order is fixed: `baseNode`, device identity, poll meta, bot, meta, additional nodes, then
// "biz". Absent parts are skipped without a placeholder. `msgAttrs` must already hold "type", or
// the poll child is left out.
base::Result<NodeList> Sender::getMessageContent(const Node& baseNode, const e2e::Message& message,
                                                 const binary::AttrMap& msgAttrs, bool includeIdentity,
                                                 const nodeExtraParams& extraParams) const {
  NodeList content{baseNode};
  if (includeIdentity) {
    auto identity = makeDeviceIdentityNode();
    if (!identity) return Fail(identity.error());
    content.push_back(std::move(*identity));
  }
  // Attribute values are variants, and std::get on a value of another kind would throw, hence the
  // get_if test first.
  if (auto it = msgAttrs.find("type");
      it != msgAttrs.end() && std::get_if<std::string>(&it->second) != nullptr &&
      std::get<std::string>(it->second) == "poll") {
    // A message of type "poll" that carries a poll update is marked "vote"; any other is marked
    // "creation".
    content.push_back(
        Node{"meta", {{"polltype", std::string(message.has_pollupdatemessage() ? "vote" : "creation")}}, {}});
  }
  if (extraParams.botNode) content.push_back(*extraParams.botNode);
  if (extraParams.metaNode) content.push_back(*extraParams.metaNode);
  if (extraParams.additionalNodes) {
    for (const auto& n : *extraParams.additionalNodes) content.push_back(n);
  }
  if (auto button = getButtonTypeFromMessage(message); !button.empty()) {
    content.push_back(Node{"biz", {}, NodeList{Node{button, getButtonAttributes(message), {}}}});
  }
  return content;
}

// `plaintext` and `dsmPlaintext` must be encodings of `message`, which is itself read only for
// attributes and extra children. The device list is returned beside the node as it stands after
// filtering, so it matches the list given to the encryption.
base::Result<PreparedStanza> Sender::prepareMessageNode(const base::Context& ctx, const JID& to, const std::string& id,
                                                        const e2e::Message& message,
                                                        const std::vector<JID>& participants, ByteView plaintext,
                                                        ByteView dsmPlaintext, MessageDebugTimings& timings,
                                                        const nodeExtraParams& extraParams) {
  auto start = Clock::now();
  auto devices = neighbours()->GetUserDevices(ctx, participants);
  timings.GetDevices = Clock::now() - start;
  if (!devices) return Fail(Error::Wrap("failed to get device list", devices.error()));
  std::vector<JID> allDevices = std::move(*devices);
  // Hosted devices are dropped for groups only, and before encrypting, so they get no part and are
  // missing from the returned list too. Direct chats keep them.
  if (to.Server == types::GroupServer) {
    std::erase_if(allDevices, [](const JID& d) {
      return d.Server == types::HostedServer || d.Server == types::HostedLIDServer;
    });
  }

  const std::string type = getTypeFromMessage(message);
  const std::string edit = getEditAttribute(message);
  binary::AttrMap encAttrs;
  // An own-device copy exists only outside groups and newsletters, so its presence stands for a
  // direct send here. In a group send the per-device parts carry no media type.
  if (!dsmPlaintext.empty()) {
    if (auto media = getMediaTypeFromMessage(message); !media.empty()) encAttrs["mediatype"] = media;
  }
  // Edits, reactions and poll votes act on an earlier message, so a device that cannot decrypt one
  // is told to hide the failure.
  if (!edit.empty() || type == "reaction" || message.has_pollupdatemessage()) {
    encAttrs["decrypt-fail"] = std::string("hide");
  }
  binary::AttrMap attrs{{"id", id}, {"type", type}, {"to", to}};
  if (!extraParams.peerRecipientPN.IsEmpty()) attrs["peer_recipient_pn"] = extraParams.peerRecipientPN;
  if (!extraParams.addressingMode.empty()) attrs["addressing_mode"] = extraParams.addressingMode;
  if (!edit.empty()) attrs["edit"] = edit;

  start = Clock::now();
  // Takes the Signal lock itself, and may fetch pre-key bundles between batches, so PeerEncrypt
  // can include network time as well as encryption.
  auto fanOut = encryptMessageForDevices(ctx, allDevices, id, plaintext, dsmPlaintext, encAttrs);
  timings.PeerEncrypt = Clock::now() - start;
  if (!fanOut) return Fail(fanOut.error());

  Node participantsNode{"participants", {}, std::move(fanOut->toNodes)};
  // `attrs` is read here for the message type and moved into the node only afterwards; the order
  // matters.
  auto content = getMessageContent(participantsNode, message, attrs, fanOut->includeIdentity, extraParams);
  if (!content) return Fail(content.error());
  return PreparedStanza{Node{"message", std::move(attrs), std::move(*content)}, std::move(allDevices)};
}

// The encrypted part is a direct child, with no "participants" list and no own-device copy. No
// bundle is passed, so a session with the device must already be stored, or the encryption fails.
// The caller must not hold the Signal lock.
base::Result<Node> Sender::preparePeerMessageNode(const base::Context& ctx, const JID& to, const std::string& id,
                                                  const e2e::Message& message, MessageDebugTimings& timings) {
  binary::AttrMap attrs{{"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  if (message.has_protocolmessage()) {
    const auto& pm = message.protocolmessage();
    const int type = protocolMessageType(pm);
    // The two cases exclude each other: a key request gets "high" alone, an on-demand history
    // request "high_force" and the privacy mark, and other protocol messages neither.
    if (type == e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      attrs["push_priority"] = std::string("high");
    } else if (pm.has_peerdataoperationrequestmessage() &&
               proto::RawEnum(pm.peerdataoperationrequestmessage(), 1) == e2e::HISTORY_SYNC_ON_DEMAND) {
      attrs["push_priority"] = std::string("high_force");
      attrs["privacy_sensitive"] = std::string("1");
    }
  }
  auto start = Clock::now();
  auto plaintext = encode(message);
  timings.Marshal = Clock::now() - start;
  if (!plaintext) return Fail(Error::Wrap("failed to marshal message", plaintext.error()));

  // Only the session address changes, not the stanza's "to". With a stored mapping from 15550009
  // to 700009, the message is encrypted for 700009 but still addressed to 15550009. An unknown LID
  // falls back to the phone number, while a failed lookup ends the send.
  JID encryptionIdentity = to;
  if (to.Server == types::DefaultUserServer) {
    auto lid = core_.device().LIDs->GetLIDForPN(ctx, to);
    if (!lid) return Fail(Error::Wrap("failed to get LID for PN " + to.String(), lid.error()));
    if (!lid->IsEmpty()) encryptionIdentity = *lid;
  }
  start = Clock::now();
  auto enc = encryptMessageForDevice(ctx, *plaintext, encryptionIdentity, {});
  timings.PeerEncrypt = Clock::now() - start;
  if (!enc) {
    return Fail(Error::WithCause("failed to encrypt peer message for " + to.String() + ": " + enc.error().Text(),
                                 enc.error()));
  }
  // Moving the node out of the pair leaves the flag in `second` intact for the check that follows.
  // The identity goes last here, whereas getMessageContent puts it right after the encrypted
  // parts.
  NodeList content{Node{"meta", {{"appdata", std::string("default")}}, {}}, std::move(enc->first)};
  if (enc->second) {
    auto identity = makeDeviceIdentityNode();
    if (!identity) return Fail(identity.error());
    content.push_back(std::move(*identity));
  }
  return Node{"message", std::move(attrs), std::move(content)};
}

}  // namespace pellix::send
