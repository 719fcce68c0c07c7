// The send paths by destination: one-to-one, groups and the status broadcast (sender keys), the own primary device
// (peer), and newsletters (plain text). Each writes its stanza and returns the encoded bytes for a resend.
#include <chrono>

#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/send/message_attrs.h"
#include "pellix/send/padding.h"
#include "pellix/usync/device_lists.h"
#include "pellix/send/reporting_token.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/store/device.h"
#include "pellix/store/signal_store.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using binary::NodeList;
using types::JID;
using Clock = std::chrono::steady_clock;

namespace {

// Carries a message from its protobuf form to a written stanza: marshal, encrypt where the
// destination calls for it, add the extra children, send, and record how long each stage took in
// the caller's timings. Direct and group sends share prepareMessageNode, whose device list also
// yields the participant hash; peer and newsletter sends return an empty hash. Status recipients
// come from the privacy setting on the server, combined with the stored contacts unless it is a
// whitelist. Children are added through a helper that replaces any content other than a node list
// with an empty list first, so it suits only stanzas built from children.
void append(Node& stanza, Node child) {
  auto* list = std::get_if<NodeList>(&stanza.Content);
  if (list == nullptr) {
    stanza.Content = NodeList{};
    list = std::get_if<NodeList>(&stanza.Content);
  }
  list->push_back(std::move(child));
}

}  // namespace

// The setting alone does not decide: reactions in both forms, event responses and poll updates go
// out without a token even when it is on.
bool reportingTokenWanted(bool sendReportingTokens, const e2e::Message& message) {
  return sendReportingTokens && !message.has_reactionmessage() && !message.has_encreactionmessage() &&
         !message.has_enceventresponsemessage() && !message.has_pollupdatemessage();
}

// Needs the marshalled plaintext as it was before encryption, because the token is computed over
// it. An empty result means the stanza is sent without a reporting child, not that the send fails.
std::optional<Node> Sender::reportingNode(const e2e::Message& message, ByteView plaintext, const JID& ownID,
                                          const JID& to, const std::string& id) const {
  if (!reportingTokenWanted(settings_().SendReportingTokens, message)) return std::nullopt;
  // The token is bound to the message secret, so a message without one cannot have a token.
  if (!message.messagecontextinfo().has_messagesecret()) return std::nullopt;
  return getMessageReportingToken(plaintext, message, ownID, to, id);
}

// Encrypts for the recipient's devices and the own other devices in one stanza. The children are
// appended in a fixed order: the reporting token first, then at most one of tctoken and cstoken.
base::Result<SentStanza> Sender::sendDM(const base::Context& ctx, const JID& ownID, const JID& to,
                                        const std::string& id, const e2e::Message& message,
                                        MessageDebugTimings& timings, const nodeExtraParams& extraParams) {
  auto start = Clock::now();
  auto encoded = marshalMessage(to, &message);
  timings.Marshal = Clock::now() - start;
  if (!encoded) return Fail(encoded.error());
  // Copied, not moved: the original plaintext is needed again for the reporting token further
  // down.
  Bytes recipientPlaintext = encoded->plaintext;
  // For this one recipient the plaintext is replaced by another encrypted form. The copy for the
  // own devices and the reporting token still use the original message.
  if (to == types::MuseJID) {
    auto wasa = neighbours()->encryptWASAMessage(id, message, to);
    if (!wasa) return Fail(wasa.error());
    recipientPlaintext = std::move(*wasa);
  }
  // Listing the own account beside the recipient is what gives the own phone a copy. Its devices
  // get dsmPlaintext, which names the destination, and the recipient's get recipientPlaintext.
  auto prepared = prepareMessageNode(ctx, to, id, message, {to, ownID.ToNonAD()}, recipientPlaintext,
                                     encoded->dsmPlaintext, timings, extraParams);
  if (!prepared) return Fail(prepared.error());
  SentStanza out;
  // Unlike in sendGroup the hash is not written to the stanza; it is only returned, to be compared
  // with the one in the ack.
  out.phash = usync::participantListHashV2(prepared->allDevices);
  Node& stanza = prepared->node;
  if (auto reporting = reportingNode(message, encoded->plaintext, ownID, to, id)) append(stanza, std::move(*reporting));

  auto token = neighbours()->ensureTCToken(ctx, to);
  // A failed lookup is logged and the send goes on, as if no privacy token existed.
  if (!token) core_.logger()->Warnf("Failed to get privacy token for {}: {}", to.String(), token.error().Text());
  // An error and an empty token both fall through to the cstoken. If that is empty as well, the
  // stanza gets neither child.
  if (token && !token->empty()) {
    append(stanza, Node{"tctoken", {}, std::move(*token)});
  } else if (auto cs = neighbours()->generateCsToken(ctx, to); !cs.empty()) {
    append(stanza, Node{"cstoken", {}, std::move(cs)});
  }

  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, stanza);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  // Runs only after the stanza has been written, so a failed send does not trigger it.
  neighbours()->AfterDirectSend(ctx, to);
  out.data = std::move(*data);
  return out;
}

// The message is encrypted once under the sender key, and each device gets that key through its
// own session. Both travel in the same stanza, so a device that has never seen the key can still
// read the message.
base::Result<SentStanza> Sender::sendGroup(const base::Context& ctx, const JID& ownID, const JID& to,
                                           const std::vector<JID>& participants, const std::string& id,
                                           const e2e::Message& message, MessageDebugTimings& timings,
                                           const nodeExtraParams& extraParams) {
  auto start = Clock::now();
  auto encoded = marshalMessage(to, &message);
  timings.Marshal = Clock::now() - start;
  if (!encoded) return Fail(encoded.error());

  start = Clock::now();
  const std::string group = to.String();
  const JID ownLID = core_.device().GetLID();
  // The LID is preferred as the sender's name and the phone number is the fallback. Creating the
  // key and encrypting must use the same name, or they would work on different sender keys.
  const auto sender = store::SignalAddressOf(ownLID.IsEmpty() ? ownID : ownLID);
  Bytes distribution;
  Bytes ciphertext;
  std::optional<Error> failure;
  // Both steps run inside one Run call, so no other user of the signal state can advance the
  // sender key between them.
  auto s = core_.signalState().Run(ctx, [&](SignalState::Locked& locked) -> base::Status {
    // The distribution must be made before encrypting. It describes the chain at its current
    // position, and encrypting moves the chain on; made afterwards, it would give a new receiver a
    // key that starts behind this message.
    auto skdm = signal::CreateGroupSession(locked.Engine(), group, sender);
    if (!skdm) {
      failure = Error::WithCause("failed to create sender key distribution message to send " + id + " to " + group +
                                     ": " + skdm.error().Text(),
                                 skdm.error());
      return Fail(*failure);
    }
    distribution = std::move(*skdm);
    auto ct = signal::GroupEncrypt(locked.Engine(), group, sender, padMessage(encoded->plaintext));
    if (!ct) {
      failure = Error::WithCause(
          "failed to encrypt group message to send " + id + " to " + group + ": " + ct.error().Text(), ct.error());
      return Fail(*failure);
    }
    ciphertext = std::move(*ct);
    return base::Ok();
  });
  if (!s) return Fail(s.error());
  e2e::Message skdmMessage;
  skdmMessage.mutable_senderkeydistributionmessage()->set_groupid(group);
  skdmMessage.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(distribution.begin(), distribution.end()));
  auto skdmPlaintext = proto::Encode(skdmMessage);
  if (!skdmPlaintext) {
    return Fail(Error::WithCause("failed to marshal sender key distribution message to send " + id + " to " + group +
                                     ": " + skdmPlaintext.error().Text(),
                                 skdmPlaintext.error()));
  }
  // Covers the wait for the signal state, the creation of the distribution, the encryption and the
  // encoding of the distribution message, as start was last set before all of them.
  timings.GroupEncrypt = Clock::now() - start;

  // Each device is sent only the key distribution here. The device-sent plaintext is left empty,
  // because the own devices read the shared ciphertext like other members do.
  auto prepared = prepareMessageNode(ctx, to, id, message, participants, AsBytes(*skdmPlaintext), {}, timings,
                                     extraParams);
  if (!prepared) return Fail(prepared.error());
  SentStanza out;
  out.phash = usync::participantListHashV2(prepared->allDevices);
  Node& stanza = prepared->node;
  // A group stanza carries the hash itself, and the same value is returned for the comparison with
  // the ack.
  stanza.Attrs["phash"] = out.phash;
  binary::AttrMap skAttrs{{"v", std::string("2")}, {"type", std::string("skmsg")}};
  if (auto media = getMediaTypeFromMessage(message); !media.empty()) skAttrs["mediatype"] = media;
  // Appended after the participants, so the key distribution stands before the ciphertext that
  // needs it.
  append(stanza, Node{"enc", std::move(skAttrs), std::move(ciphertext)});
  if (auto reporting = reportingNode(message, encoded->plaintext, ownID, to, id)) append(stanza, std::move(*reporting));

  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, stanza);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  out.data = std::move(*data);
  return out;
}

base::Result<SentStanza> Sender::sendPeerMessage(const base::Context& ctx, const JID& to, const std::string& id,
                                                 const e2e::Message& message, MessageDebugTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  if (!node) return Fail(node.error());
  auto start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, *node);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  // The hash stays empty because a peer message has a single receiver and no participant list to
  // compare.
  return SentStanza{"", std::move(*data)};
}

// Content is sent unencrypted. An edit is unwrapped to its new content and a revoke is sent with
// none, while the "edit" attribute tells the two apart.
base::Result<SentStanza> Sender::sendNewsletter(const base::Context& ctx, const JID& to, const std::string& id,
                                                const e2e::Message& message, const std::string& mediaID,
                                                MessageDebugTimings& timings) {
  // The type is taken from the message before unwrapping, so an edit with a new image caption has
  // type "text" here but mediatype "image" on its plaintext child.
  binary::AttrMap attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(message)}};
  if (!mediaID.empty()) attrs["media_id"] = mediaID;
  const e2e::Message* content = &message;
  if (message.has_editedmessage()) {
    attrs["edit"] = std::string("3");
    const auto& pm = message.editedmessage().message().protocolmessage();
    // A null pointer stands for no content. An edit wrapper without an inner edited message ends
    // up here too and keeps its edit value of 3.
    content = pm.has_editedmessage() ? &pm.editedmessage() : nullptr;
  } else if (message.has_protocolmessage() && protocolMessageType(message.protocolmessage()) == 0) {
    // Type 0 is the revoke. A protocol message that has a key but no type set takes this branch as
    // well.
    attrs["edit"] = std::string("8");
    content = nullptr;
  }
  auto start = Clock::now();
  auto encoded = marshalMessage(to, content);
  timings.Marshal = Clock::now() - start;
  if (!encoded) return Fail(encoded.error());
  binary::AttrMap plainAttrs;
  // There is no media type to read when the content is null, as in a revoke.
  if (content != nullptr) {
    if (auto media = getMediaTypeFromMessage(*content); !media.empty()) plainAttrs["mediatype"] = media;
  }
  Node stanza{"message", std::move(attrs),
              NodeList{Node{"plaintext", std::move(plainAttrs), std::move(encoded->plaintext)}}};
  start = Clock::now();
  auto data = core_.sendNodeAndGetData(ctx, stanza);
  timings.Send = Clock::now() - start;
  if (!data) return Fail(Error::Wrap("failed to send message node", data.error()));
  return SentStanza{"", std::move(*data)};
}

base::Result<std::vector<JID>> Sender::getBroadcastListParticipants(const base::Context& ctx, const JID& jid) {
  // Members are known for the status broadcast only; another list fails here before a query is
  // made.
  if (jid != types::StatusBroadcastJID) return Fail(ErrBroadcastListUnsupported);
  auto list = getStatusBroadcastRecipients(ctx);
  if (!list) return Fail(list.error());
  const JID own = core_.device().GetJID().ToNonAD();
  if (own.IsEmpty()) return Fail(ErrNotLoggedIn);
  bool selfIncluded = false;
  // Compares the user part alone, so the own account counts as present whatever device or server
  // the entry names.
  for (const auto& j : *list) selfIncluded = selfIncluded || j.User == own.User;
  // With only Bob on the list the result is Bob and the own account, which brings the post to the
  // own devices as well.
  if (!selfIncluded) list->push_back(own);
  return list;
}

base::Result<std::vector<JID>> Sender::getStatusBroadcastRecipients(const base::Context& ctx) {
  auto privacy = GetStatusPrivacy(ctx);
  if (!privacy) return Fail(Error::Wrap("failed to get status privacy", privacy.error()));
  // GetStatusPrivacy does not succeed with an empty list, and it puts the default entry first, so
  // front() exists and is the setting in force.
  const auto& setting = privacy->front();
  // A whitelist is already the full answer, so the contacts are not read.
  if (setting.Type == types::StatusPrivacyTypeWhitelist) return setting.List;
  auto contacts = core_.device().Contacts->GetAllContacts(ctx);
  if (!contacts) return Fail(Error::Wrap("failed to get contact list from db", contacts.error()));
  std::vector<JID> out;
  for (const auto& [jid, info] : *contacts) {
    if (setting.Type == types::StatusPrivacyTypeBlacklist &&
        std::find(setting.List.begin(), setting.List.end(), jid) != setting.List.end()) {
      continue;
    }
    // Contacts stored without a full name are left out. With a blacklist of B and contacts A and B
    // named and C unnamed, the result is A.
    if (!info.FullName.empty()) out.push_back(jid);
  }
  return out;
}

base::Result<std::vector<types::StatusPrivacy>> Sender::GetStatusPrivacy(const base::Context& ctx) {
  const std::vector<types::StatusPrivacy> defaults{{types::StatusPrivacyTypeContacts, {}, true}};
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "status",
                                          .Type = "get",
                                          .To = types::ServerJID,
                                          .Content = NodeList{Node{"privacy", {}, {}}}});
  if (!resp) {
    // A server that has no setting stored answers "not found", which means the defaults. Other
    // errors are passed on.
    if (IsIQError(resp.error(), ErrIQNotFound)) return defaults;
    return Fail(resp.error());
  }
  std::vector<types::StatusPrivacy> out;
  for (const auto& list : resp->GetChildByTag({"privacy"}).GetChildrenByTag("list")) {
    auto ag = list.AttrGetter();
    types::StatusPrivacy entry;
    entry.IsDefault = ag.OptionalBool("default");
    entry.Type = ag.String("type");
    for (const auto& user : list.GetChildrenByTag("user")) {
      auto it = user.Attrs.find("jid");
      if (it == user.Attrs.end()) continue;
      // An entry without a jid, or with one that is not a JID value, is skipped and does not fail
      // the whole query.
      if (const auto* j = std::get_if<JID>(&it->second)) entry.List.push_back(*j);
    }
    // Checked after the attributes have been read, because the getter collects their errors
    // instead of returning them one by one.
    if (auto err = ag.Error()) return Fail(*err);
    out.push_back(std::move(entry));
    // Keeps the default in front. For A, B (default), C the list becomes A, then B A, then B A C;
    // when the default comes first the swap is with itself and changes nothing.
    if (out.back().IsDefault) std::swap(out.front(), out.back());
  }
  if (out.empty()) return defaults;
  return out;
}

}  // namespace pellix::send
