// The Messenger-transport message stanza and its two send paths: one-to-one (the application record in every
// device's transport record) and groups (the record once under the sender key, each member's transport record
// carrying that key).
#include <chrono>

#include "base/uuid.h"
#include "pellix/proto/proto_util.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/store/signal_store.h"
#include "pellix/usync/device_lists.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using binary::NodeList;
using types::JID;
using Clock = std::chrono::steady_clock;
using namespace fbtransport;

Node frankingNode(ByteView frankingTag) {
  return Node{"franking", {}, NodeList{Node{"franking_tag", {}, Bytes(frankingTag.begin(), frankingTag.end())}}};
}

// Looks up the devices, encrypts for them, then lays out the children as participants, optional
// meta, franking and trace. The device list handed back is the whole lookup result, including
// devices that encryption skipped or failed on, so a hash over it can cover more devices than
// there are "to" nodes.
base::Result<PreparedStanza> MessengerSender::prepareMessageNodeV3(
    const base::Context& ctx, const JID& to, const JID& ownID, const std::string& id, const Payload* payload,
    const SenderKeyDistributionMessage* skdm, const messageAttrs& msgAttrs, ByteView frankingTag,
    const std::vector<JID>& participants, MessageDebugTimings& timings) {
  auto start = Clock::now();
  auto devices = sender_.neighbours()->GetUserDevices(ctx, participants);
  timings.GetDevices = Clock::now() - start;
  if (!devices) return Fail(Error::Wrap("failed to get device list", devices.error()));

  binary::AttrMap attrs{{"id", id}, {"type", msgAttrs.Type}, {"to", to}};
  if (!msgAttrs.Edit.empty()) attrs["edit"] = msgAttrs.Edit;
  binary::AttrMap encAttrs;
  // Describes the media in the payload, so it stays off parts that carry only a sender key;
  // sendGroupV3 puts it on the skmsg part instead.
  if (!msgAttrs.MediaType.empty() && payload != nullptr) encAttrs["mediatype"] = msgAttrs.MediaType;
  if (!msgAttrs.DecryptFail.empty()) encAttrs["decrypt-fail"] = msgAttrs.DecryptFail;

  // Passed for direct and group sends alike, and the fan-out gives it only to the account's other
  // devices. For a group the destination is the group's own JID.
  const DeviceSentMessage dsm = deviceSentMessage(to);
  start = Clock::now();
  auto toNodes = encryptMessageForDevicesV3(ctx, *devices, ownID, id, payload, skdm, &dsm, encAttrs);
  timings.PeerEncrypt = Clock::now() - start;
  if (!toNodes) return Fail(toNodes.error());

  NodeList children{Node{"participants", {}, std::move(*toNodes)}};
  binary::AttrMap metaAttrs;
  if (!msgAttrs.PollType.empty()) metaAttrs["polltype"] = msgAttrs.PollType;
  // The same value also goes on the device parts through encAttrs. The meta node is left out when
  // both of its attributes are empty.
  if (!msgAttrs.DecryptFail.empty()) metaAttrs["decrypt-fail"] = msgAttrs.DecryptFail;
  if (!metaAttrs.empty()) children.push_back(Node{"meta", std::move(metaAttrs), {}});
  children.push_back(frankingNode(frankingTag));
  // A new random UUID per call, separate from the message ID, so preparing the same message again
  // gives another trace.
  const auto requestID = base::Uuid::NewV4().Bytes();
  children.push_back(
      Node{"trace", {}, NodeList{Node{"request_id", {}, Bytes(requestID.begin(), requestID.end())}}});
  return PreparedStanza{Node{"message", std::move(attrs), std::move(children)}, std::move(*devices)};
}

// Carries the content in the payload and passes no sender key. The own account joins the
// participants, without its device part, so that its other devices get a copy. The device hash is
// only returned to the caller, not written on the stanza as sendGroupV3 does.
base::Result<SentStanza> MessengerSender::sendDMV3(const base::Context& ctx, const JID& to, const JID& ownID,
                                                   const std::string& id, ByteView messageApp,
                                                   const messageAttrs& msgAttrs, ByteView frankingTag,
                                                   MessageDebugTimings& timings) {
  const Payload payload = transportPayload(ToString(messageApp));
  auto prepared = prepareMessageNodeV3(ctx, to, ownID, id, &payload, nullptr, msgAttrs, frankingTag,
                                       {to, ownID.ToNonAD()}, timings);
  if (!prepared) return Fail(prepared.error());
  auto start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, prepared->node);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  return SentStanza{usync::participantListHashV2(prepared->allDevices), std::move(*data)};
}

// Works in a fixed order: member list, sender-key encryption, key delivery per device, then one
// stanza holding both. The key goes out again with each send, without a check of which devices
// already hold it.
base::Result<SentStanza> MessengerSender::sendGroupV3(const base::Context& ctx, const JID& to, const JID& ownID,
                                                      const std::string& id, ByteView messageApp,
                                                      const messageAttrs& msgAttrs, ByteView frankingTag,
                                                      MessageDebugTimings& timings) {
  std::vector<JID> participants;
  if (to.Server == types::GroupServer) {
    auto start = Clock::now();
    auto group = sender_.neighbours()->getCachedGroupData(ctx, to);
    if (!group) return Fail(Error::Wrap("failed to get group members", group.error()));
    participants = std::move(group->Members);
    timings.GetParticipants = Clock::now() - start;
  }

  auto start = Clock::now();
  const std::string groupID = to.String();
  const auto senderAddress = store::SignalAddressOf(ownID);
  const std::string about = " to send " + id + " to " + groupID;
  SenderKeyDistributionMessage skdm;
  Bytes ciphertext;
  auto s = core_.signalState().Run(ctx, [&](SignalState::Locked& locked) -> base::Status {
    // The distribution has to be taken before GroupEncrypt, because encrypting moves the sender
    // chain forward. With the chain at step 7, the distribution covers step 7 onward and this
    // message uses step 7; taken afterwards it would start at 8, and a device new to the key could
    // not read the message.
    auto distribution = signal::CreateGroupSession(locked.Engine(), groupID, senderAddress);
    if (!distribution) {
      return Fail(Error::Wrap("failed to create sender key distribution message" + about, distribution.error()));
    }
    skdm = senderKeyDistribution(groupID, *distribution);
    auto plaintext = proto::Encode(groupTransport(transportPayload(ToString(messageApp)), id));
    if (!plaintext) return Fail(Error::Wrap("failed to marshal message transport", plaintext.error()));
    auto ct = signal::GroupEncrypt(locked.Engine(), groupID, senderAddress, AsBytes(*plaintext));
    if (!ct) return Fail(Error::Wrap("failed to encrypt group message" + about, ct.error()));
    ciphertext = std::move(*ct);
    return base::Ok();
  });
  timings.GroupEncrypt = Clock::now() - start;
  if (!s) return Fail(s.error());

  auto prepared = prepareMessageNodeV3(ctx, to, ownID, id, nullptr, &skdm, msgAttrs, frankingTag, participants,
                                       timings);
  if (!prepared) return Fail(prepared.error());
  Node& stanza = prepared->node;
  SentStanza out;
  out.phash = usync::participantListHashV2(prepared->allDevices);
  // Added here because the device list is known only once prepareMessageNodeV3 returns.
  stanza.Attrs["phash"] = out.phash;
  binary::AttrMap skAttrs{{"v", std::to_string(FBMessageVersion)}, {"type", std::string("skmsg")}};
  if (!msgAttrs.MediaType.empty()) skAttrs["mediatype"] = msgAttrs.MediaType;
  // std::get throws unless the content is a NodeList, which is what prepareMessageNodeV3 builds.
  // The shared ciphertext becomes a direct child of the message, after trace, not an entry under
  // participants.
  std::get<NodeList>(stanza.Content).push_back(Node{"enc", std::move(skAttrs), std::move(ciphertext)});

  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, stanza);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  out.data = std::move(*data);
  return out;
}

}  // namespace pellix::send
