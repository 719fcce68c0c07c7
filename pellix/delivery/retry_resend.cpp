/*
 * Answers retry receipts: when a device reports that it could not decrypt a message, the message
 * is looked up again, encrypted for that device alone and sent under its old id.
 * tryHandleRetryReceipt bounds how many run in parallel, turns failures into log lines and settles
 * the answer; handleRetryReceipt parses the request and decides whether it is served. From there
 * resendMessage and resendApplication handle the two stored message forms, sharing the callback
 * check, the choice of pre-key bundle, the answer's attributes and the sending. The bundle must be
 * settled before encryption, because it decides whether a new session is built.
 */
#include "pellix/delivery/retry_resend.h"

#include <exception>
#include <optional>

#include "base/exception_text.h"
#include "base/throw_trace.h"
#include "pellix/client.h"
#include "pellix/delivery/nack.h"
#include "pellix/errors.h"
#include "pellix/prekeys.h"
#include "pellix/proto/proto_util.h"
#include "pellix/proto/waMsgApplication/sub_protocol.h"
#include "pellix/send/message_attrs.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/store/device.h"
#include "pellix/store/signal_store.h"

namespace pellix::delivery {

using base::Error;
using base::Fail;
using binary::Node;
using types::JID;
namespace e2e = WAWebProtobufsE2E;

namespace {

// One permit, given back to the semaphore it was taken from: the bound may have been replaced since.
class RetryPermit {
 public:
  // Takes over a permit that was already acquired and does not acquire one itself; the destructor
  // releases unconditionally, so construct it only after a successful Acquire.
  explicit RetryPermit(std::shared_ptr<base::Semaphore> sema) : sema_(std::move(sema)) {}
  ~RetryPermit() { sema_->Release(); }
  RetryPermit(const RetryPermit&) = delete;
  RetryPermit& operator=(const RetryPermit&) = delete;

 private:
  // Shared ownership keeps the semaphore alive until the release, even when the setting has
  // dropped it in the meantime.
  const std::shared_ptr<base::Semaphore> sema_;
};

}  // namespace

// Zero or a negative n lifts the bound. Permits held on the previous semaphore do not count
// against the new one: going from 4 to 2 while four handlers run allows up to six at once until
// the old ones finish.
void RetryResend::SetMaxParallelRetryReceiptHandling(int64_t n) {
  std::lock_guard g(retrySemaLock);
  retrySema_ = n > 0 ? std::make_shared<base::Semaphore>(n) : nullptr;
}

// Hands out a copy of the pointer, so that callers wait in Acquire without holding retrySemaLock,
// which would block the setter.
std::shared_ptr<base::Semaphore> RetryResend::retrySema() const {
  std::lock_guard g(retrySemaLock);
  return retrySema_;
}

// Settles the answer with false only when the work was cut short by cancellation or a lost
// connection. Every other outcome, including a failed resend or an exception, settles it with
// true.
void RetryResend::tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const Node& node,
                                        const AnswerGate::Part& answer) {
  bool cancelled = false;
  std::optional<RetryPermit> permit;
  if (auto sema = retrySema()) {
    // No permit was obtained here, so there is nothing to release and the receipt is not looked
    // at.
    if (auto s = sema->Acquire(ctx); !s) {
      answer.Settle(false);
      return;
    }
    permit.emplace(std::move(sema));
  }
  // Kept while the handling runs, so that a panic is logged with the stack it was thrown from.
  const base::ThrowTraces throws;
  try {
    if (auto s = handleRetryReceipt(ctx, receipt, node); !s) {
      core_.logger()->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.Chat.String(),
                             receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs[0],
                             receipt.Sender.String(), s.error().Text());
      // Stays false for lasting failures such as an unknown message or a malformed receipt.
      cancelled = s.error().Is(base::kCanceled) || s.error().Is(ErrNotConnected);
    }
  } catch (...) {
    core_.logger()->Errorf("Retry receipt handler panicked: {}\n{}", base::ExceptionText(std::current_exception()),
                           throws.PanicStack());
  }
  // Given back explicitly, since the destructor would run only after Settle and hold the slot for
  // as long as that takes.
  permit.reset();
  answer.Settle(!cancelled);
}

// Returns Ok also for requests it deliberately ignores (not a recipient, too many retries), so the
// caller logs an error only for real failures.
base::Status RetryResend::handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                             const Node& node) {
  const auto& log = core_.logger();
  auto [retryNode, ok] = node.GetOptionalChildByTag({"retry"});
  if (!ok) return Fail(MakeElementMissingError("retry", "retry receipt"));
  auto ag = retryNode.AttrGetter();
  RetryRequest retry;
  retry.messageID = ag.String("id");
  retry.timestamp = ag.UnixTime("t");
  retry.count = static_cast<int>(ag.Int("count"));
  // One check covers the three reads above; nothing in retry may be used before it.
  if (auto err = ag.Error()) return Fail(*err);

  auto found = recent_.getMessageForRetry(ctx, receipt, retry.messageID);
  if (!found) return Fail(found.error());
  // Two levels: the lookup itself may fail (above), or succeed without finding the message (here).
  if (!*found) return Fail(Error::New("couldn't find message " + retry.messageID));
  // Refers into found, which therefore has to stay alive and unmoved until the resend returns.
  const RecentMessage& message = **found;

  // Stays empty for a wa message and for an application whose payload is not a consumer message.
  // Decoding comes before the counter, so a message that cannot be decoded uses up no retry.
  std::optional<WAConsumerApplication::ConsumerApplication> consumer;
  if (message.fb && message.fb->payload().has_subprotocol() &&
      message.fb->payload().subprotocol().has_consumermessage()) {
    consumer.emplace();
    if (auto s = WAMsgApplication::Decode(&message.fb->payload().subprotocol(), *consumer); !s) {
      return Fail(Error::Wrap("failed to decode consumer message for retry", s.error()));
    }
  }

  // Anyone may send a retry receipt naming a group message: only its recipients get it again.
  if (receipt.IsGroup) {
    // A failed lookup ends the request with an error instead of counting as a yes. The check also
    // precedes the counter, so refused requests are not counted.
    auto recipient = wasRecipient(ctx, receipt, message);
    if (!recipient) return Fail(recipient.error());
    if (!*recipient) {
      log->Warnf("Ignoring retry receipt for {}/{} from {}: not a recipient of that message", receipt.Chat.String(),
                 retry.messageID, receipt.Sender.String());
      return base::Ok();
    }
  }

  // Counted per requester and message on this side, independently of the count the receipt claims.
  // The increment comes before the resend, so attempts that fail later or are declined by the
  // callback count too; a result equal to the limit is already dropped.
  const int count = counter_.Increment(receipt.Sender, retry.messageID);
  if (count >= kMaxIncomingRetries) {
    log->Warnf("Dropping retry request from {} for {}: internal retry counter is {}", receipt.Sender.String(),
               retry.messageID, count);
    return base::Ok();
  }

  // wa wins when set; a message without it must carry fb, which is dereferenced on the next line.
  if (message.wa) return resendMessage(ctx, receipt, node, retry, message.wa);
  return resendApplication(ctx, receipt, node, retry, *message.fb, consumer);
}

// The callback sees the message as adapted for the chat, with the sender key or the own-device
// wrapper already in it, and can still stop the resend before any pre-keys are fetched.
base::Status RetryResend::resendMessage(const base::Context& ctx, const events::Receipt& receipt, const Node& node,
                                        const RetryRequest& retry, std::shared_ptr<const e2e::Message> found) {
  const auto& log = core_.logger();
  std::shared_ptr<const e2e::Message> msg = adaptForChat(ctx, receipt, retry.messageID, std::move(found));
  if (!allowedByCallback(receipt, retry, msg)) return base::Ok();

  base::Result<Bytes> plaintext = Fail(Error::New(""));
  // Compared without the device part, so the device number of the sender does not matter.
  if (receipt.Sender.ToNonAD() == types::MuseJID) {
    plaintext = deps_.encryptWASAMessage(ctx, retry.messageID, *msg, receipt.Sender.ToNonAD());
  } else if (auto encoded = proto::Encode(*msg)) {
    plaintext = ToBytes(*encoded);
  } else {
    plaintext = Fail(encoded.error());
  }
  if (!plaintext) return Fail(Error::Wrap("failed to prepare message for retry", plaintext.error()));

  auto bundle = bundleFor(ctx, receipt, node, retry.count);
  if (!bundle) return Fail(bundle.error());

  binary::AttrMap encAttrs;
  if (auto media = send::getMediaTypeFromMessage(*msg); !media.empty()) encAttrs["mediatype"] = media;

  // Encryption prefers the LID over the phone number. The session is migrated first so that it can
  // be found under the new address; a failed migration is only logged and the LID is used all the
  // same. Without a known LID the phone number stays. The answer's "to" is unaffected, as it comes
  // from the receipt node.
  JID target = receipt.Sender;
  if (target.Server == types::DefaultUserServer) {
    auto lid = core_.device().LIDs->GetLIDForPN(ctx, target);
    if (!lid) {
      log->Warnf("Failed to get LID for {}: {}", target.String(), lid.error().Text());
    } else if (!lid->IsEmpty()) {
      if (auto s = core_.signalState().MigratePNToLID(ctx, target, *lid); !s) {
        log->Warnf("Failed to migrate signal store from {} to {}: {}", target.String(), lid->String(),
                   s.error().Text());
      }
      target = *lid;
    }
  }
  auto enc = sender_.encryptMessageForDevice(ctx, *plaintext, target, encAttrs, *bundle ? &**bundle : nullptr);
  if (!enc) return Fail(Error::Wrap("failed to encrypt message for retry", enc.error()));
  // Echoes the requester's count so that its counting continues: a client that counts as this one
  // does answers an undecryptable enc of count 2 with a retry receipt of count 3.
  enc->first.Attrs["count"] = static_cast<int64_t>(retry.count);

  binary::AttrMap attrs = answerAttrs(receipt, node, retry, send::getTypeFromMessage(*msg));
  // Needs attrs intact, so it must run before they are moved into the node below.
  auto content = sender_.getMessageContent(enc->first, *msg, attrs, enc->second, send::nodeExtraParams{});
  if (!content) return Fail(Error::Wrap("failed to prepare message for retry", content.error()));
  return sendAnswer(ctx, receipt, retry, Node{"message", std::move(attrs), std::move(*content)});
}

// Unlike adaptForChat, leaves the stored application untouched: the sender key and the copy note
// travel beside it as separate arguments to the encryption.
base::Status RetryResend::resendApplication(const base::Context& ctx, const events::Receipt& receipt,
                                            const Node& node, const RetryRequest& retry,
                                            const WAMsgApplication::MessageApplication& app,
                                            const std::optional<WAConsumerApplication::ConsumerApplication>& consumer) {
  // As for a message of the standard transport: a group's sender key to anyone asking in a group, otherwise the
  // copy note to the account's own devices.
  std::optional<send::fbtransport::SenderKeyDistributionMessage> skdm;
  std::optional<send::fbtransport::DeviceSentMessage> dsm;
  if (receipt.IsGroup) {
    // Without a distribution skdm stays empty and the message is resent all the same.
    if (auto distribution = senderKeyDistribution(ctx, receipt, retry.messageID)) {
      skdm = send::senderKeyDistribution(receipt.Chat.String(), *distribution);
    }
  } else if (receipt.IsFromMe) {
    dsm = send::deviceSentMessage(receipt.Chat);
  }

  // There is no e2e::Message for this form, so the callback has to cope with a null message.
  if (!allowedByCallback(receipt, retry, nullptr)) return base::Ok();

  auto encoded = proto::Encode(app);
  if (!encoded) return Fail(Error::Wrap("failed to marshal consumer message", encoded.error()));
  // Computed over the very bytes that are sent, and before they are moved into the payload below.
  const Bytes frankingTag = send::frankingTag(AsBytes(app.metadata().frankingkey()), AsBytes(*encoded));

  auto bundle = bundleFor(ctx, receipt, node, retry.count);
  if (!bundle) return Fail(bundle.error());

  // Only a consumer message has attributes of its own; anything else goes as text.
  send::messageAttrs msgAttrs;
  msgAttrs.Type = "text";
  if (consumer) msgAttrs = send::getAttrsFromFBConsumerMessage(*consumer);
  binary::AttrMap encAttrs;
  if (!msgAttrs.MediaType.empty()) encAttrs["mediatype"] = msgAttrs.MediaType;

  const send::fbtransport::Payload payload = send::transportPayload(std::move(*encoded));
  // Encrypts for the sender address as received, without the switch to the LID that resendMessage
  // makes.
  auto enc = messenger_.encryptMessageForDeviceV3(ctx, &payload, skdm ? &*skdm : nullptr, dsm ? &*dsm : nullptr,
                                                  receipt.Sender, *bundle ? &**bundle : nullptr, encAttrs);
  if (!enc) return Fail(Error::Wrap("failed to encrypt message for retry", enc.error()));
  enc->Attrs["count"] = static_cast<int64_t>(retry.count);

  return sendAnswer(ctx, receipt, retry,
                    Node{"message", answerAttrs(receipt, node, retry, msgAttrs.Type),
                         binary::NodeList{std::move(*enc), send::frankingNode(frankingTag)}});
}

bool RetryResend::allowedByCallback(const events::Receipt& receipt, const RetryRequest& retry,
                                    const std::shared_ptr<const e2e::Message>& msg) {
  if (!deps_.preRetryCallback) return true;
  // The callback gets a copy of its own, so changing it alters neither the stored message nor what
  // is about to be encoded.
  auto copy = msg ? std::make_shared<e2e::Message>(*msg) : nullptr;
  if (deps_.preRetryCallback(receipt, retry.messageID, retry.count, copy)) return true;
  core_.logger()->Debugf("Cancelled retry receipt in PreRetryCallback");
  return false;
}

// Id and time come from the "retry" child, not from the clock: a request with id BAD1 and t
// 1700000000 is answered with exactly these.
binary::AttrMap RetryResend::answerAttrs(const events::Receipt& receipt, const Node& node, const RetryRequest& retry,
                                         std::string type) {
  binary::AttrMap attrs{{"to", node.Attrs.at("from")},
                        {"type", std::move(type)},
                        {"id", retry.messageID},
                        {"t", static_cast<int64_t>(retry.timestamp.Unix())}};
  if (!receipt.IsGroup) attrs["device_fanout"] = false;
  // Copied only when the receipt has them; an absent attribute stays absent instead of becoming
  // empty.
  for (const char* copied : {"participant", "recipient", "edit"}) {
    if (auto it = node.Attrs.find(copied); it != node.Attrs.end()) attrs[copied] = it->second;
  }
  return attrs;
}

base::Status RetryResend::sendAnswer(const base::Context& ctx, const events::Receipt& receipt,
                                     const RetryRequest& retry, Node answer) {
  // The cause is wrapped, not flattened to text, because tryHandleRetryReceipt tests the error for
  // cancellation and a lost connection.
  if (auto s = core_.sendNode(ctx, std::move(answer)); !s) {
    return Fail(Error::Wrap("failed to send retry message", s.error()));
  }
  core_.logger()->Debugf("Sent retry #{} for {}/{} to {}", retry.count, receipt.Chat.String(), retry.messageID,
                         receipt.Sender.String());
  return base::Ok();
}

// Compares accounts, not devices, under each address known for the requester. For 700009:2@lid the
// candidates are 700009@lid, the receipt's alternate address and the mapped phone number, so a
// recipient list kept in either form matches.
base::Result<bool> RetryResend::wasRecipient(const base::Context& ctx, const events::Receipt& receipt,
                                             const RecentMessage& found) {
  // The sender's own other devices get every group message it sends.
  if (receipt.IsFromMe) return true;
  std::shared_ptr<const std::vector<JID>> recipients = found.recipients;
  // Used only when no list was kept with the message: the members returned at the time of the
  // retry stand in for it. A chat on another server has no such substitute and is refused below.
  if (!recipients && receipt.Chat.Server == types::GroupServer) {
    auto members = deps_.groupMembers(ctx, receipt.Chat);
    if (!members) return Fail(Error::Wrap("failed to get members of " + receipt.Chat.String(), members.error()));
    recipients = std::make_shared<const std::vector<JID>>(std::move(*members));
  }
  if (!recipients) return false;

  std::vector<JID> requester{receipt.Sender.ToNonAD()};
  if (!receipt.SenderAlt.IsEmpty()) requester.push_back(receipt.SenderAlt.ToNonAD());
  // Starts as a successful empty JID, so a sender on any other server passes the error check and
  // adds no candidate.
  base::Result<JID> alt = JID{};
  if (receipt.Sender.Server == types::HiddenUserServer) {
    alt = core_.device().LIDs->GetPNForLID(ctx, receipt.Sender.ToNonAD());
  } else if (receipt.Sender.Server == types::DefaultUserServer) {
    alt = core_.device().LIDs->GetLIDForPN(ctx, receipt.Sender.ToNonAD());
  }
  if (!alt) return Fail(Error::Wrap("failed to get alternate JID for " + receipt.Sender.String(), alt.error()));
  if (!alt->IsEmpty()) requester.push_back(alt->ToNonAD());
  for (const auto& r : *recipients) {
    const JID user = r.ToNonAD();
    for (const auto& q : requester) {
      if (user == q) return true;
    }
  }
  return false;
}

// Returns nullopt after a warning when the key message cannot be made; both callers then resend
// without it.
std::optional<Bytes> RetryResend::senderKeyDistribution(const base::Context& ctx, const events::Receipt& receipt,
                                                       const std::string& messageID) {
  const std::string group = receipt.Chat.String();
  const JID ownLID = core_.device().GetLID();
  // The group session is addressed by the own LID, or by the own JID while no LID is known.
  const auto own = store::SignalAddressOf(ownLID.IsEmpty() ? core_.device().GetJID() : ownLID);
  Bytes distribution;
  auto s = core_.signalState().Run(ctx, [&](SignalState::Locked& locked) -> base::Status {
    auto skdm = signal::CreateGroupSession(locked.Engine(), group, own);
    if (!skdm) return Fail(skdm.error());
    distribution = std::move(*skdm);
    return base::Ok();
  });
  if (!s) {
    core_.logger()->Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                          messageID, group, receipt.Sender.String(), s.error().Text());
    return std::nullopt;
  }
  return distribution;
}

// The group case comes first, so an own device asking in a group gets the sender key and not the
// wrapper. The input is shared and const: changes go into a new message, and a direct chat with
// someone else returns the same pointer.
std::shared_ptr<const e2e::Message> RetryResend::adaptForChat(const base::Context& ctx,
                                                              const events::Receipt& receipt,
                                                              const std::string& messageID,
                                                              std::shared_ptr<const e2e::Message> msg) {
  if (receipt.IsGroup) {
    auto distribution = senderKeyDistribution(ctx, receipt, messageID);
    if (!distribution) return msg;
    auto copy = std::make_shared<e2e::Message>(*msg);
    copy->mutable_senderkeydistributionmessage()->set_groupid(receipt.Chat.String());
    copy->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(ToString(*distribution));
    return copy;
  }
  if (receipt.IsFromMe) {
    // An own device asks about a chat with someone else, so the wrapper names that chat: for a
    // message to 700009@lid, destinationjid is "700009@lid" and the message sits inside.
    auto wrapped = std::make_shared<e2e::Message>();
    wrapped->mutable_devicesentmessage()->set_destinationjid(receipt.Chat.String());
    *wrapped->mutable_devicesentmessage()->mutable_message() = *msg;
    return wrapped;
  }
  return msg;
}

// An empty optional is no failure: it means that no new bundle is needed and the existing session
// is used. Keys in the receipt take precedence and skip the question whether to recreate the
// session.
base::Result<std::optional<PreKeyBundle>> RetryResend::bundleFor(const base::Context& ctx,
                                                                 const events::Receipt& receipt, const Node& node,
                                                                 int retryCount) {
  const JID& requester = receipt.Sender;
  if (node.GetOptionalChildByTag({"keys"}).second) {
    // Gets the whole receipt, not just "keys", because the registration id is a sibling of that
    // child.
    auto bundle = nodeToPreKeyBundle(requester.Device, node);
    if (!bundle) return Fail(Error::Wrap("failed to read prekey bundle in retry receipt", bundle.error()));
    return std::optional<PreKeyBundle>(std::move(*bundle));
  }
  // Judged by the count the requester sent, not by the internal counter.
  auto [reason, recreate] = recreate_.shouldRecreateSession(ctx, retryCount, requester);
  if (!recreate) return std::optional<PreKeyBundle>();
  core_.logger()->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
                         requester.String(), reason);
  auto fetched = core_.fetchPreKeys(ctx, {requester});
  if (!fetched) return Fail(fetched.error());
  auto it = fetched->find(requester);
  // The device's own error is reported first; the check below covers a response that leaves the
  // device out or has an entry with neither error nor bundle.
  if (it != fetched->end() && it->second.err) return Fail(Error::Wrap("failed to fetch prekeys", *it->second.err));
  if (it == fetched->end() || !it->second.bundle) {
    return Fail(Error::New("didn't get prekey bundle for " + requester.String() +
                           " (response size: " + std::to_string(fetched->size()) + ")"));
  }
  return std::optional<PreKeyBundle>(std::move(*it->second.bundle));
}

}  // namespace pellix::delivery

namespace pellix {

// Receipts already waiting for a permit stay on the semaphore they fetched; the new bound applies
// to those that start afterwards.
void Client::SetMaxParallelRetryReceiptHandling(int n) { retryResend_->SetMaxParallelRetryReceiptHandling(n); }

}  // namespace pellix
