// What the client takes out of a decrypted message before it is delivered: the message secret, a sender key, and in
// a protocol message from one of the own devices the phone's instructions (history sync, app-state keys, answers to
// peer-data requests, LID mappings).
#include "pellix/appstate/app_state_sync.h"
#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/receive/receiver.h"
#include "pellix/store/signal_store.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using types::JID;
using E2E = WAWebProtobufsE2E::Message;
using PeerDataResponse = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage;

// Returns true when an event handler failed, the opposite sense of processProtocolParts. The
// protocol parts run first, so the message secret and sender key have been dealt with before the
// application sees the event.
bool Receiver::handleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                                      const std::shared_ptr<E2E>& msg, int64_t retry_count, Handling& handling) {
  // The protocol parts fail only when a handler of an event they dispatched failed (a message the phone resent, a
  // recovered app-state collection): the node then goes unanswered like any other whose events were not stored.
  if (!processProtocolParts(ctx, info, *msg, handling)) return true;
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  evt.RetryCount = retry_count;
  evt.UnwrapRaw();
  return core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

// The result is false only if handleProtocolMessage reports a failed event handler. Trouble with
// the message secret or the sender key is logged and doesn't affect it.
bool Receiver::processProtocolParts(const base::Context& ctx, const types::MessageInfo& info, const E2E& outer,
                                    Handling& handling) {
  // Takes the outer message, because the secret is read from the outer context info, while the
  // steps below work on the unwrapped one.
  storeMessageSecret(ctx, info, outer);
  // Both checks are needed: a wrapper without an inner message would otherwise yield protobuf's
  // empty default instance instead of the outer message.
  const E2E& msg =
      outer.has_devicesentmessage() && outer.devicesentmessage().has_message() ? outer.devicesentmessage().message()
                                                                                : outer;
  if (msg.has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      // Files the key under the sender's LID when the stanza named the sender by number but also
      // gave the LID. Sender 15550002:1 with SenderAlt 800002:1 uses 800002:1. The device matters,
      // since the Signal address is built from this JID.
      const JID& sender = info.Sender.Server == types::DefaultUserServer &&
                                  info.SenderAlt.Server == types::HiddenUserServer
                              ? info.SenderAlt
                              : info.Sender;
      handleSenderKeyDistributionMessage(ctx, info.Chat, sender,
                                         msg.senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    } else {
      core_.logger()->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender.String());
    }
  }
  if (msg.has_protocolmessage()) return handleProtocolMessage(ctx, info, msg, handling);
  return true;
}

bool Receiver::handleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info, const E2E& msg,
                                     Handling& handling) {
  // Everything below changes the client's own state, so a protocol message from another account is
  // passed over. That counts as success, and the message is still delivered as an event.
  if (!info.IsFromMe) return true;
  const auto& proto_msg = msg.protocolmessage();
  // One copy of the settings serves the whole call, so the download and receipt decisions below
  // agree with each other.
  const Settings opts = settings();
  bool ok = true;
  if (proto_msg.has_historysyncnotification()) {
    if (!opts.ManualHistorySyncDownload) {
      // The message is answered only once the chunk is stored, so that a chunk cut short or failed comes again
      // with its message.
      if (!handling.gate) handling.gate = delivery::AnswerGate::Make();
      auto notification = std::make_shared<Notification>(proto_msg.historysyncnotification());
      if (auto s = history_->Enqueue(ctx, std::move(notification), delivery::AnswerGate::Take(handling.gate),
                                     info.ID);
          !s) {
        core_.logger()->Warnf("Failed to queue history sync notification {}: {}", info.ID, s.error().Text());
      }
    }
    // The receipt is left out only when both settings are on. Manual download alone still sends
    // it, and so does automatic download with the receipt setting on.
    if (!(opts.ManualHistorySyncDownload && opts.DisableManualHistorySyncReceipt)) {
      handling.protocolReceipts.emplace_back("hist_sync");
    }
  }
  if (proto_msg.has_lidmigrationmappingsyncmessage()) {
    storeLIDSyncMessage(ctx, proto_msg.lidmigrationmappingsyncmessage().encodedmappingpayload());
  }
  // Device 0 is the primary phone. Peer-data answers from other own devices are ignored here,
  // though the rest of their protocol message is still handled.
  if (info.Sender.Device == 0 && proto_msg.has_peerdataoperationrequestresponsemessage()) {
    const auto& response = proto_msg.peerdataoperationrequestresponsemessage();
    switch (response.peerdataoperationrequesttype()) {
      case WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND:
        // This result and the recovery's are the ones that can turn ok false; the parts before and
        // after leave it alone.
        ok = handlePlaceholderResendResponse(response);
        break;
      case WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        ok = appState_.handleAppStateRecovery(ctx, response.stanzaid(), response.peerdataoperationresult());
        break;
      default:
        break;
    }
  }
  if (proto_msg.has_appstatesynckeyshare()) {
    // The task may run after this call has returned, so it gets its own copy of the share and a
    // context that the caller's cancellation doesn't reach. Its outcome can't influence ok.
    auto share = std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>(proto_msg.appstatesynckeyshare());
    core_.runTask(
        [this, share, ctx = ctx.WithoutCancel()](Core&) { appState_.handleAppStateSyncKeyShare(ctx, *share); });
  }
  // Comes in addition to hist_sync: a history notification sent as a peer message can line up both
  // receipts.
  if (info.Category == "peer") handling.protocolReceipts.emplace_back("peer_msg");
  return ok;
}

void Receiver::storeMessageSecret(const base::Context& ctx, const types::MessageInfo& info, const E2E& msg) {
  // Unset protobuf submessages read as defaults, so a message without context info gives an empty
  // string and ends here.
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  const auto& log = core_.logger();
  JID target = info.Chat;
  const E2E& inner = msg.has_devicesentmessage() && msg.devicesentmessage().has_message()
                         ? msg.devicesentmessage().message()
                         : msg;
  // A root secret belongs to the chat named inside the message, not to the chat that carried it.
  // The redirection is accepted from the own account alone, so another sender can't choose where a
  // secret is filed.
  if (info.IsFromMe && !inner.rootsecretdistributemessage().chatjid().empty()) {
    auto parsed = types::ParseJID(inner.rootsecretdistributemessage().chatjid());
    if (!parsed) {
      log->Warnf("Failed to parse chat JID {} from root secret distribute message: {}",
                 inner.rootsecretdistributemessage().chatjid(), parsed.error().Text());
      // Gives the secret up rather than filing it under the carrying chat, where it would belong
      // to the wrong conversation.
      return;
    }
    target = *parsed;
  }
  // The secret is filed by chat, sender and message id together, so a later lookup has to use the
  // same three values.
  if (auto s = core_.device().MsgSecrets->PutMessageSecret(ctx, target, info.Sender, info.ID, ToBytes(secret)); !s) {
    log->Errorf("Failed to store message secret key for {}: {}", info.ID, s.error().Text());
  } else {
    log->Debugf("Stored message secret key for {}/{}/{}", info.Chat.String(), info.Sender.String(), info.ID);
  }
}

// Feeds the distribution message to the Signal library so that the sender's group messages can be
// decrypted. It returns nothing: after a failure the carrying message is still processed, and the
// log holds the only trace.
void Receiver::handleSenderKeyDistributionMessage(const base::Context& ctx, const JID& chat, const JID& sender,
                                                  const std::string& axolotl_skdm) {
  const signal::Address address = store::SignalAddressOf(sender);
  const std::string group = chat.String();
  const auto& log = core_.logger();
  // The library works on the Signal stores through the locked state, so the processing has to stay
  // inside this callback. The captured references are good for its duration, as the status is used
  // right after.
  auto s = core_.signalState().Run(ctx, [&](SignalState::Locked& locked) {
    return signal::ProcessGroupSession(locked.Engine(), group, address, AsBytes(axolotl_skdm));
  });
  if (!s) {
    // The library parses and processes in one call: a parse failure carries the library's invalid-message codes.
    const bool parse = signal::IsLibraryError(s.error(), SG_ERR_INVALID_MESSAGE) ||
                       signal::IsLibraryError(s.error(), SG_ERR_INVALID_PROTO_BUF) ||
                       signal::IsLibraryError(s.error(), SG_ERR_INVALID_VERSION) ||
                       signal::IsLibraryError(s.error(), SG_ERR_LEGACY_MESSAGE);
    // The distinction affects the log wording alone; both cases end the same way.
    if (parse) {
      log->Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender.String(), group,
                  s.error().Text());
    } else {
      log->Errorf("Failed to process sender key distribution message from {} for {}: {}", sender.String(), group,
                  s.error().Text());
    }
    return;
  }
  log->Debugf("Processed sender key distribution message from {} in {}", address.String(), group);
}

// Turns the phone's stored copies into ordinary message events. Items that are missing,
// undecodable or unparsable are logged and skipped without making the result false, since only a
// failed event handler does that.
bool Receiver::handlePlaceholderResendResponse(const PeerDataResponse& msg) {
  const auto& log = core_.logger();
  const std::string& req_id = msg.stanzaid();
  log->Debugf("Handling response to placeholder resend request {} with {} items", req_id,
              msg.peerdataoperationresult_size());
  bool ok = true;
  int n = 0;
  for (const auto& item : msg.peerdataoperationresult()) {
    // Counted before the checks, so a skipped item keeps its place: if the second of three has no
    // response, the warning says #2 and the next item is #3.
    ++n;
    if (!item.has_placeholdermessageresendresponse()) {
      log->Warnf("Missing response in item #{} of response to {}", n, req_id);
      continue;
    }
    WAWebProtobufsWeb::WebMessageInfo web;
    if (auto s = proto::Decode(item.placeholdermessageresendresponse().webmessageinfobytes(), web); !s) {
      log->Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", n, req_id,
                 s.error().Text());
      continue;
    }
    // The response doesn't name a chat outside the item, so a blank JID goes in; the web message's
    // own key has a field for the chat.
    auto evt = hooks_.parseWebMessage(JID{}, web);
    if (!evt) {
      log->Warnf("Failed to parse web message info in item #{} of response to {}: {}", n, req_id, evt.error().Text());
      continue;
    }
    // Ties the restored event to the request it answers and sets it apart from a message received
    // directly.
    evt->UnavailableRequestID = req_id;
    // A true result means a handler failed. The loop goes on regardless, so one refused message
    // doesn't hold back those after it.
    if (core_.dispatchEvent(events::Event::Make(std::move(*evt)))) ok = false;
  }
  return ok;
}

// Stores the phone's number-to-LID table. Failures are logged and not returned, so they don't keep
// the carrying message from being answered.
void Receiver::storeLIDSyncMessage(const base::Context& ctx, const std::string& payload) {
  const auto& log = core_.logger();
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload decoded;
  if (auto s = proto::Decode(payload, decoded); !s) {
    log->Errorf("Failed to unmarshal LID migration mapping sync payload: {}", s.error().Text());
    return;
  }
  auto& device = core_.device();
  const auto ts = static_cast<int64_t>(decoded.chatdbmigrationtimestamp());
  // The first non-zero timestamp stays: once one is set, later payloads don't replace it. A zero
  // in the payload counts as absent.
  if (device.Identity()->LIDMigrationTimestamp == 0 && ts != 0) {
    device.UpdateIdentity([&](store::DeviceIdentity& identity) { identity.LIDMigrationTimestamp = ts; });
    if (auto s = device.Save(ctx); !s) {
      log->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp={}): {}", ts,
                  s.error().Text());
    } else {
      log->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp={})", ts);
    }
  }
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(decoded.pntolidmappings_size());
  for (const auto& m : decoded.pntolidmappings()) {
    // The payload holds bare integers, which become the User parts, LID first: assignedlid 800002
    // with pn 15550002 gives 800002 on the hidden server paired with 15550002 on the default one.
    pairs.push_back({types::NewJID(std::to_string(m.assignedlid()), types::HiddenUserServer),
                     types::NewJID(std::to_string(m.pn()), types::DefaultUserServer)});
  }
  // All pairs go to the store in a single call rather than one write per mapping.
  if (auto s = device.LIDs->PutManyLIDMappings(ctx, pairs); !s) {
    log->Errorf("Failed to store phone number to LID mappings from sync message (pair_count={}): {}", pairs.size(),
                s.error().Text());
  } else {
    log->Debugf("Stored PN-LID mappings from sync message (pair_count={})", pairs.size());
  }
}

// Sends one receipt for a protocol message to the own account. An empty id leaves nothing to name,
// so that case counts as success without sending.
base::Status Receiver::SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                                  const std::string& type) {
  if (id.empty()) return base::Ok();
  const JID own = core_.device().GetJID();
  // ToNonAD drops the device, so the receipt is addressed to the account and not back to this
  // client's own device.
  return core_.sendNode(ctx, binary::Node{"receipt", {{"id", id}, {"type", type}, {"to", own.ToNonAD()}}, {}});
}

}  // namespace pellix::receive
