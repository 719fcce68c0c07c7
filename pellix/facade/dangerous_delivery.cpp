// The facade over keys, pairing and delivery: privacy and CS tokens, message secrets, pairing steps, pre-keys,
// receipts and acks.
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix::facade {

// The facade is built from the client's bare this pointer, so the client has to stay alive while
// these calls are used. An empty result here means there is no token, and gives no reason for it.
std::optional<Bytes> DangerousInternalClient::GenerateCsToken(const base::Context& ctx, const types::JID& jid) {
  return c->csTokens_->generateCsToken(ctx, jid);
}

base::Status DangerousInternalClient::StoreNCTSalt(const base::Context& ctx, const Bytes& salt) {
  return c->csTokens_->storeNCTSalt(ctx, salt);
}

base::Status DangerousInternalClient::ClearNCTSalt(const base::Context& ctx) { return c->csTokens_->clearNCTSalt(ctx); }

base::Result<Bytes> DangerousInternalClient::DecryptMsgSecret(const base::Context& ctx, const events::Message& msg,
                                                              MsgSecretType useCase,
                                                              const messageEncryptedSecret& encrypted,
                                                              const WACommon::MessageKey& origMsgKey) {
  return c->messageSecrets_->decryptMsgSecret(ctx, msg, useCase, encrypted, origMsgKey);
}

// ownID, chat and origSender have the same type, and so do the two byte strings in the result.
// Swapping any of them still compiles, so check the order at each call.
base::Result<std::pair<Bytes, Bytes>> DangerousInternalClient::EncryptMsgSecret(
    const base::Context& ctx, const types::JID& ownID, const types::JID& chat, const types::JID& origSender,
    const std::string& origMsgID, MsgSecretType useCase, ByteView plaintext) {
  return c->messageSecrets_->encryptMsgSecret(ctx, ownID, chat, origSender, origMsgID, useCase, plaintext);
}

// messageSecret is a view that owns nothing; its bytes must stay valid until the call returns.
base::Result<Bytes> DangerousInternalClient::DecryptBotMessage(const base::Context& ctx, ByteView messageSecret,
                                                               const messageEncryptedSecret& msMsg,
                                                               const types::MessageInfo& info,
                                                               const std::string& messageID,
                                                               const types::JID& targetSenderJID) {
  return c->messageSecrets_->decryptBotMessage(ctx, messageSecret, msMsg, info, messageID, targetSenderJID);
}

// Returns nothing, so a caller who has to know whether the step worked needs
// HandleCodePairNotification, which hands back the status.
void DangerousInternalClient::TryHandleCodePairNotification(const base::Context& ctx, const binary::Node& parentNode) {
  c->pair_->tryHandleCodePairNotification(ctx, parentNode);
}

base::Status DangerousInternalClient::HandleCodePairNotification(const base::Context& ctx,
                                                                 const binary::Node& parentNode) {
  return c->pair_->handleCodePairNotification(ctx, parentNode);
}

// Nothing is passed to answerNode here, unlike in HandleReceipt.
void DangerousInternalClient::HandleIQ(const base::Context& ctx, const binary::Node& node) {
  c->pair_->handleIQ(ctx, node);
}

void DangerousInternalClient::HandlePairDevice(const base::Context& ctx, const binary::Node& node) {
  c->pair_->handlePairDevice(ctx, node);
}

pair::PairClientType DangerousInternalClient::GetQRClientType() const { return c->pair_->getQRClientType(); }

// Takes the same client type that GetQRClientType returns, so the two can be chained.
std::string DangerousInternalClient::MakeQRData(ByteView ref, const pair::PairClientType& clientType) const {
  return c->pair_->makeQRData(ref, clientType);
}

void DangerousInternalClient::HandlePairSuccess(const base::Context& ctx, const binary::Node& node) {
  c->pair_->handlePairSuccess(ctx, node);
}

// Works on fields already taken out of the node, where HandlePairSuccess takes the node itself.
// jid and lid share a type, so a swap goes unnoticed by the compiler.
base::Status DangerousInternalClient::HandlePair(const base::Context& ctx, ByteView deviceIdentityBytes,
                                                 const std::string& reqID, const std::string& businessName,
                                                 const std::string& platform, const types::JID& jid,
                                                 const types::JID& lid) {
  return c->pair_->handlePair(ctx, deviceIdentityBytes, reqID, businessName, platform, jid, lid);
}

void DangerousInternalClient::SendPairError(const base::Context& ctx, const std::string& id, int code,
                                            const std::string& text) {
  c->pair_->sendPairError(ctx, id, code, text);
}

bool DangerousInternalClient::HandlePasskeyNotification(const base::Context& ctx, const binary::Node& node) {
  return c->pair_->handlePasskeyNotification(ctx, node);
}

// As with the code pairing calls, this form gives no result, and
// HandlePasskeyContinuationNotification returns the status.
void DangerousInternalClient::TryHandlePasskeyContinuationNotification(const base::Context& ctx,
                                                                       const binary::Node& node) {
  c->pair_->tryHandlePasskeyContinuationNotification(ctx, node);
}

base::Status DangerousInternalClient::HandlePasskeyContinuationNotification(const base::Context& ctx,
                                                                            const binary::Node& node) {
  return c->pair_->handlePasskeyContinuationNotification(ctx, node);
}

base::Result<std::string> DangerousInternalClient::GetCompanionRef(const base::Context& ctx) {
  return c->pair_->getCompanionRef(ctx);
}

base::Result<types::WebAuthnPublicKey> DangerousInternalClient::GetPasskeyRequestOptions(const base::Context& ctx) {
  return c->pair_->getPasskeyRequestOptions(ctx);
}

base::Result<int> DangerousInternalClient::GetServerPreKeyCount(const base::Context& ctx) {
  return c->getServerPreKeyCount(ctx);
}

// The caller gets no result to test. GetServerPreKeyCount is the call here that reports a count or
// an error.
void DangerousInternalClient::UploadPreKeys(const base::Context& ctx, bool initialUpload) {
  c->uploadPreKeys(ctx, initialUpload);
}

// There are two levels of emptiness: the whole map can be missing, and so can the bundle of a
// single device. Check both, and also that the device is in the map, before using a bundle. The
// reason for a missing map is not returned; FetchPreKeys gives an error instead.
std::optional<std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash>>
DangerousInternalClient::FetchPreKeysNoError(const base::Context& ctx, const std::vector<types::JID>& retryDevices) {
  return c->fetchPreKeysNoError(ctx, retryDevices);
}

base::Result<PreKeyResponses> DangerousInternalClient::FetchPreKeys(const base::Context& ctx,
                                                                    const std::vector<types::JID>& users) {
  return c->fetchPreKeys(ctx, users);
}

// Does what the handler queue does for a node: the handler runs to its end, and the answer it
// returns then goes to answerNode. The differences are that it runs directly on the calling
// thread, in no order with queued nodes, and that one context serves both steps, where the queue
// answers under the connection's context.
void DangerousInternalClient::HandleReceipt(const base::Context& ctx, const binary::Node& node) {
  c->answerNode(ctx, node, c->receipts_->handleReceipt(ctx, node));
}

// Takes a receipt whose shared fields are already filled in, plus the participants node. The bool
// goes back to the caller, and no answer is given for the node here.
bool DangerousInternalClient::HandleGroupedReceipt(const events::Receipt& partialReceipt,
                                                   const binary::Node& participants) {
  return c->receipts_->handleGroupedReceipt(partialReceipt, participants);
}

base::Result<delivery::ParsedReceipt> DangerousInternalClient::ParseReceipt(const binary::Node& node) {
  return c->receipts_->parseReceipt(node);
}

// The callback is moved into the client, and the caller is not told whether it has run by the time
// this returns. Its captures should therefore not refer to the caller's local variables.
void DangerousInternalClient::BackgroundIfAsyncAck(std::function<void()> fn) { c->backgroundIfAsyncAck(std::move(fn)); }

// The caller receives a function and has to call it, passing whether the work was cancelled; the
// facade does not call it.
std::function<void(bool cancelled)> DangerousInternalClient::MaybeDeferredAck(const base::Context& ctx, const binary::Node& node) {
  return c->maybeDeferredAck(ctx, node);
}

// HandleReceipt already hands its node's answer to answerNode, so calling this for the same node
// as well may answer it twice.
void DangerousInternalClient::SendAck(const base::Context& ctx, const binary::Node& node, int error) {
  c->sendAck(ctx, node, error);
}

void DangerousInternalClient::SendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info,
                                                 const binary::Node& node) {
  c->sendMessageReceipt(ctx, info, node);
}

RecentMessage DangerousInternalClient::GetRecentMessage(const types::JID& to, const std::string& id) const {
  return c->recentMessages_->getRecentMessage(to, id);
}

types::JID DangerousInternalClient::ResolveTCTokenStorageLID(const base::Context& ctx, const types::JID& jid) {
  return c->privacyTokens_->resolveTCTokenStorageLID(ctx, jid);
}

base::Time DangerousInternalClient::GetTCTokenSenderTS(const types::JID& jid) {
  return c->privacyTokens_->getTCTokenSenderTS(jid);
}

// Unlike SetTCTokenSenderTS this reports back, so look at the result before relying on the
// timestamp.
bool DangerousInternalClient::ValidateAndSetTCTokenSenderTS(const types::JID& jid, base::Time storedSenderTimestamp) {
  return c->privacyTokens_->validateAndSetTCTokenSenderTS(jid, storedSenderTimestamp);
}

void DangerousInternalClient::SetTCTokenSenderTS(const types::JID& jid, base::Time ts) {
  c->privacyTokens_->setTCTokenSenderTS(jid, ts);
}

// No lock is taken on the way to the unlocked form, so the caller has to keep other uses of the
// timestamp map away while it runs.
void DangerousInternalClient::UnlockedCleanupTCTokenSenderTSMap() {
  c->privacyTokens_->unlockedCleanupTCTokenSenderTSMap();
}

// Three outcomes have to be told apart: an error, success without a token, and success with one.
base::Result<std::optional<Bytes>> DangerousInternalClient::EnsureTCToken(const base::Context& ctx,
                                                                          const types::JID& jid) {
  return c->privacyTokens_->ensureTCToken(ctx, jid);
}

bool DangerousInternalClient::DeleteExpiredPrivacyTokens() { return c->privacyTokens_->deleteExpiredPrivacyTokens(); }

// Has neither a context nor a result, so the caller can neither cancel it nor learn how it ended.
// IssuePrivacyToken takes a context and returns the answering node or an error.
void DangerousInternalClient::IssuePrivacyTokenAndSave(const types::JID& jid, base::Time senderTimestamp) {
  c->privacyTokens_->issuePrivacyTokenAndSave(jid, senderTimestamp);
}

base::Result<binary::Node> DangerousInternalClient::IssuePrivacyToken(const base::Context& ctx, const types::JID& jid,
                                                                      base::Time timestamp) {
  return c->privacyTokens_->issuePrivacyToken(ctx, jid, timestamp);
}

// An error and an empty optional are different outcomes: the first means the lookup failed, the
// second that it gave no message.
base::Result<std::optional<RecentMessage>> DangerousInternalClient::GetMessageForRetry(const base::Context& ctx,
                                                                                     const events::Receipt& receipt,
                                                                                     const std::string& messageID) {
  return c->recentMessages_->getMessageForRetry(ctx, receipt, messageID);
}

std::pair<std::string, bool> DangerousInternalClient::ShouldRecreateSession(const base::Context& ctx, int retryCount,
                                                                           const types::JID& jid) {
  return c->sessionRecreates_->shouldRecreateSession(ctx, retryCount, jid);
}

void DangerousInternalClient::TryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                                    const binary::Node& node) {
  // The order matters: the handler's hold on the gate is taken first, because the gate itself is
  // moved into the answer two lines below. Both ends belong to the same gate, which ties the ack
  // to the handler's hold rather than just to its return.
  auto gate = delivery::AnswerGate::Make();
  c->retryResend_->tryHandleRetryReceipt(ctx, receipt, node, delivery::AnswerGate::Take(gate));
  c->answerNode(ctx, node, delivery::Answer::Ack().Until(std::move(gate)));
}

// Makes no gate and gives no answer itself; the caller gets the status and has to see to the ack.
base::Status DangerousInternalClient::HandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt,
                                                         const binary::Node& node) {
  return c->retryResend_->handleRetryReceipt(ctx, receipt, node);
}

// Goes by the message ID alone, so pass the ID of the info that was given to
// DelayedRequestMessageFromPhone.
void DangerousInternalClient::CancelDelayedRequestFromPhone(const std::string& msgID) {
  c->retryRequests_->cancelDelayedRequestFromPhone(msgID);
}

// Takes no context, so a pending request is withdrawn through CancelDelayedRequestFromPhone or
// ClearDelayedMessageRequests, not by cancelling a context as the immediate form allows.
void DangerousInternalClient::DelayedRequestMessageFromPhone(const types::MessageInfo& info) {
  c->retryRequests_->delayedRequestMessageFromPhone(info);
}

void DangerousInternalClient::ImmediateRequestMessageFromPhone(const base::Context& ctx,
                                                               const types::MessageInfo& info) {
  c->retryRequests_->immediateRequestMessageFromPhone(ctx, info);
}

void DangerousInternalClient::ClearDelayedMessageRequests() { c->retryRequests_->clearDelayedMessageRequests(); }

void DangerousInternalClient::SendRetryReceipt(const base::Context& ctx, const binary::Node& node,
                                               const types::MessageInfo& info, bool forceIncludeIdentity) {
  c->retryRequests_->sendRetryReceipt(ctx, node, info, forceIncludeIdentity);
}

}  // namespace pellix::facade
