// The facade over receiving: message intake and decryption, protocol messages, history sync, notifications and
// app-state sync.
#include "pellix/appstate/app_state_sync.h"
#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/notification/notifications.h"

namespace pellix::facade {

// The events are the return value and this wrapper dispatches none of them, so passing them on is
// up to the caller.
base::Result<std::vector<events::Event>> DangerousInternalClient::FetchAppState(const base::Context& ctx,
                                                                                std::string_view name, bool fullSync,
                                                                                bool onlyIfNotSynced) {
  return c->appState_->fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}

bool DangerousInternalClient::HandleAppStateRecovery(
    const base::Context& ctx, const std::string& reqID,
    const google::protobuf::RepeatedPtrField<
        WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>& result) {
  return c->appState_->handleAppStateRecovery(ctx, reqID, result);
}

// The state passed in is const and is not advanced. The new state is the return value, and a
// caller applying several lists in a row has to feed it into the next call. Events are appended
// through the pointer and are not dispatched here.
base::Result<appstate::HashState> DangerousInternalClient::ApplyAppStatePatches(
    const base::Context& ctx, std::string_view name, const appstate::HashState& state,
    const appstate::PatchList& patches, bool fullSync, std::vector<events::Event>* eventsToDispatch) {
  return c->appState_->applyAppStatePatches(ctx, name, state, patches, fullSync, eventsToDispatch);
}

base::Status DangerousInternalClient::CollectEventsToDispatch(const base::Context& ctx, std::string_view name,
                                                              const std::vector<appstate::Mutation>& mutations,
                                                              bool fullSync,
                                                              std::vector<events::Event>* eventsToDispatch) {
  return c->appState_->collectEventsToDispatch(ctx, name, mutations, fullSync, eventsToDispatch);
}

// The first half of the pair holds pointers, not copies. Treat them as pointing into the vector
// passed in: keep that vector alive and unchanged while they are used, and do not pass a
// temporary.
std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>>
DangerousInternalClient::FilterContacts(const std::vector<appstate::Mutation>& mutations) {
  return c->appState_->filterContacts(mutations);
}

std::optional<events::Event> DangerousInternalClient::DispatchAppState(const base::Context& ctx, std::string_view name,
                                                                       const appstate::Mutation& mutation,
                                                                       bool fullSync) {
  // The order changes here: the facade takes the mutation before fullSync, the method behind it
  // takes fullSync first.
  return c->appState_->dispatchAppState(ctx, name, fullSync, mutation);
}

// Fetching and applying are separate steps. This returns the list and leaves the stored version
// alone; ApplyAppStatePatches takes such a list further. With version 0 and snapshot set, the
// request asks for the whole collection and names no version.
base::Result<appstate::PatchList> DangerousInternalClient::FetchAppStatePatches(const base::Context& ctx,
                                                                               std::string_view name,
                                                                               uint64_t fromVersion, bool snapshot) {
  return c->appState_->fetchAppStatePatches(ctx, name, fromVersion, snapshot);
}

// Takes a fetched patch list, while RequestAppStateKeys below takes the key IDs themselves. Both
// return nothing, so a caller does not learn from them whether a request went out.
void DangerousInternalClient::RequestMissingAppStateKeys(const base::Context& ctx,
                                                         const appstate::PatchList& patches) {
  c->appState_->requestMissingAppStateKeys(ctx, patches);
}

void DangerousInternalClient::RequestAppStateKeys(const base::Context& ctx, const std::vector<Bytes>& rawKeyIDs) {
  c->appState_->requestAppStateKeys(ctx, rawKeyIDs);
}

// The patch is taken by value, so the send works on this call's own object and the caller's
// PatchInfo can be used again afterwards.
base::Status DangerousInternalClient::SendAppState(const base::Context& ctx, appstate::PatchInfo patch,
                                                   bool allowRetry) {
  return c->appState_->sendAppState(ctx, patch, allowRetry);
}

std::pair<bool, bool> DangerousInternalClient::HandleDecryptedArmadillo(const base::Context& ctx,
                                                                        const types::MessageInfo& info,
                                                                        ByteView decrypted, int64_t retryCount) {
  // Both flags are passed on unchanged and no answer is sent from here, unlike
  // HandleDecryptedMessage, which finishes through answerHandled.
  return c->receiver_->handleDecryptedArmadillo(ctx, info, decrypted, retryCount);
}

void DangerousInternalClient::HandleEncryptedMessage(const base::Context& ctx, const binary::Node& node) {
  // The inner call runs first, and what it returns is the answer that answerNode then gives for
  // the same node. Calling the receiver without this step would process the message and leave it
  // unanswered.
  c->answerNode(ctx, node, c->receiver_->handleEncryptedMessage(ctx, node));
}

void DangerousInternalClient::HandleUnencryptedMessage(const base::Context& ctx, const binary::Node& node) {
  c->answerNode(ctx, node, c->receiver_->handleUnencryptedMessage(ctx, node));
}

base::Result<types::MessageSource> DangerousInternalClient::ParseMessageSource(const binary::Node& node,
                                                                               bool requireParticipant) {
  return c->parseMessageSource(node, requireParticipant);
}

// Reads nothing from the client: the result depends on the node alone. The info comes back beside
// the error and not instead of it, so check the second half of the pair before relying on the
// first.
std::pair<types::MsgBotInfo, std::optional<base::Error>> DangerousInternalClient::ParseMsgBotInfo(
    const binary::Node& node) const {
  return receive::parseMsgBotInfo(node);
}

std::pair<types::MsgMetaInfo, std::optional<base::Error>> DangerousInternalClient::ParseMsgMetaInfo(
    const binary::Node& node) const {
  return receive::parseMsgMetaInfo(node);
}

base::Result<std::shared_ptr<types::MessageInfo>> DangerousInternalClient::ParseMessageInfo(const binary::Node& node) {
  return c->receiver_->parseMessageInfo(node);
}

bool DangerousInternalClient::HandlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info,
                                                     const binary::Node& node) {
  return c->receiver_->handlePlaintextMessage(ctx, info, node);
}

// Phone-number JID first, LID second. Both have the same type, so swapped arguments compile
// without complaint.
void DangerousInternalClient::MigrateSessionStore(const base::Context& ctx, const types::JID& pn,
                                                  const types::JID& lid) {
  c->receiver_->migrateSessionStore(ctx, pn, lid);
}

base::Status DangerousInternalClient::ClearUntrustedIdentity(const base::Context& ctx, const types::JID& target) {
  // This one goes to the sender, although the calls around it go to the receiver.
  return c->sender_->clearUntrustedIdentity(ctx, target);
}

// The info is not const: decryption may fill in or change the caller's object. As with
// HandleEncryptedMessage, the receiver's result becomes the answer to the node.
void DangerousInternalClient::DecryptMessages(const base::Context& ctx, types::MessageInfo& info,
                                              const binary::Node& node) {
  c->answerNode(ctx, node, c->receiver_->decryptMessages(ctx, info, node));
}

// The caller supplies the decrypt function. The ciphertext is a view, so the bytes behind it have
// to stay valid until this returns.
base::Result<receive::Decrypted> DangerousInternalClient::BufferedDecrypt(
    const base::Context& ctx, ByteView ciphertext, base::Time serverTimestamp,
    const receive::Receiver::DecryptFunc& decrypt, const std::vector<std::string>& extraHashData) {
  return c->receiver_->bufferedDecrypt(ctx, ciphertext, serverTimestamp, decrypt, extraHashData);
}

base::Result<receive::Decrypted> DangerousInternalClient::DecryptDM(const base::Context& ctx, const binary::Node& child,
                                                                    const types::JID& from, bool isPreKey,
                                                                    base::Time serverTS) {
  // The receiver takes one more JID after the sender than the facade offers. It is filled with an
  // empty one here, so a caller who needs that argument cannot use this method.
  return c->receiver_->decryptDM(ctx, child, from, types::JID{}, isPreKey, serverTS);
}

base::Result<receive::Decrypted> DangerousInternalClient::DecryptGroupMsg(const base::Context& ctx,
                                                                          const binary::Node& child,
                                                                          const types::JID& from,
                                                                          const types::JID& chat,
                                                                          base::Time serverTS) {
  // As in DecryptDM, the extra JID after the sender is left empty. Note the order of the other
  // two: sender, then chat.
  return c->receiver_->decryptGroupMsg(ctx, child, from, types::JID{}, chat, serverTS);
}

// Chat first and sender second, the reverse of DecryptGroupMsg. Both are JIDs, so the compiler
// does not catch a mix-up.
void DangerousInternalClient::HandleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat,
                                                                 const types::JID& from,
                                                                 const std::string& axolotlSKDM) {
  c->receiver_->handleSenderKeyDistributionMessage(ctx, chat, from, axolotlSKDM);
}

void DangerousInternalClient::HandleHistorySyncNotificationLoop() {
  // The loop runs on the calling thread and holds it until it returns, so a caller who wants it in
  // the background has to start it there. The context is the client's own, and ending it ends the
  // loop.
  c->receiver_->historySync().handleHistorySyncNotificationLoop(c->BackgroundEventCtx);
}

void DangerousInternalClient::HandleAppStateSyncKeyShare(const base::Context& ctx,
                                                         const WAWebProtobufsE2E::AppStateSyncKeyShare& keys) {
  c->appState_->handleAppStateSyncKeyShare(ctx, keys);
}

bool DangerousInternalClient::HandlePlaceholderResendResponse(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg) {
  return c->receiver_->handlePlaceholderResendResponse(msg);
}

bool DangerousInternalClient::HandleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                                                    const WAWebProtobufsE2E::Message& msg) {
  // Processing does not send its receipts itself but collects them in handling, together with a
  // gate to wait for. answerHandled then sends them, so it must come after the call that fills
  // handling.
  receive::Handling handling;
  const bool ok = c->receiver_->handleProtocolMessage(ctx, info, msg, handling);
  // The receiver reports success while answerHandled expects failure, hence the negation: ok true
  // is passed as failed false, and the answer goes out.
  answerHandled(ctx, info, !ok, std::move(handling));
  return ok;
}

bool DangerousInternalClient::ProcessProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                                                   const WAWebProtobufsE2E::Message& msg) {
  receive::Handling handling;
  const bool ok = c->receiver_->processProtocolParts(ctx, info, msg, handling);
  // Same collecting and same negation as in HandleProtocolMessage.
  answerHandled(ctx, info, !ok, std::move(handling));
  return ok;
}

// Like the other store calls below, this returns nothing, so a caller cannot tell from it whether
// the write succeeded.
void DangerousInternalClient::StoreMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                                                 const WAWebProtobufsE2E::Message& msg) {
  c->receiver_->storeMessageSecret(ctx, info, msg);
}

void DangerousInternalClient::StoreHistoricalMessageSecrets(const base::Context& ctx,
                                                            const receive::HistorySyncData& data) {
  c->receiver_->historySync().storeHistoricalMessageSecrets(ctx, data);
}

// Handled by the receiver itself, while the store calls around it that deal with history go
// through its history sync part.
void DangerousInternalClient::StoreLIDSyncMessage(const base::Context& ctx, const std::string& msg) {
  c->receiver_->storeLIDSyncMessage(ctx, msg);
}

void DangerousInternalClient::StoreGlobalSettings(const base::Context& ctx,
                                                  const WAWebProtobufsHistorySync::GlobalSettings& settings) {
  c->receiver_->historySync().storeGlobalSettings(ctx, settings);
}

void DangerousInternalClient::StoreCompanionMetaNonce(const base::Context& ctx, const std::string& nonce) {
  c->receiver_->historySync().storeCompanionMetaNonce(ctx, nonce);
}

void DangerousInternalClient::StoreHistoricalPNLIDMappings(const base::Context& ctx,
                                                           const receive::HistorySyncData& data) {
  c->receiver_->historySync().storeHistoricalPNLIDMappings(ctx, data);
}

bool DangerousInternalClient::HandleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                                                     const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                                     int64_t retryCount) {
  receive::Handling handling;
  // The sense is the opposite of HandleProtocolMessage: true means failure here. The value
  // therefore goes to answerHandled without negation and is returned as it is, so callers must not
  // treat the two methods' results alike.
  const bool failed = c->receiver_->handleDecryptedMessage(ctx, info, msg, retryCount, handling);
  answerHandled(ctx, info, failed, std::move(handling));
  return failed;
}

// Shared last step of the three methods that collect a Handling. It takes the struct by value and
// moves the receipts and the gate out of it, which is why callers pass it with std::move and do
// not use it afterwards.
void DangerousInternalClient::answerHandled(const base::Context& ctx, const types::MessageInfo& info, bool failed,
                                            receive::Handling handling) {
  // As the client answers the message these parts came in, without the node's own answer: the protocol receipts
  // leave once the chunks it queued are stored, and the chunks' blobs go after them.
  auto answer = delivery::Answer::Handled(info)
                    .WithProtocolReceipts(std::move(handling.protocolReceipts))
                    .SentFrom(delivery::Answer::When::kInPlace);
  // Without a gate there is nothing to wait for and the receipts may leave at once. The builder
  // step consumes answer, so its result has to be assigned back.
  if (handling.gate) answer = std::move(answer).Until(std::move(handling.gate));
  // The original node is not at hand here, so a bare message node with the id from the info takes
  // its place. When failed is true, Unless holds the answer back.
  c->answerNode(ctx, binary::Node{"message", {{"id", info.ID}}, {}}, std::move(answer).Unless(failed));
}

// The wrappers for single notification types run their handler and send no answer from here.
// HandleNotification is the one that also answers the node.
void DangerousInternalClient::HandleEncryptNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handleEncryptNotification(ctx, node);
}

void DangerousInternalClient::HandleAppStateNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handleAppStateNotification(ctx, node);
}

void DangerousInternalClient::HandlePictureNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handlePictureNotification(ctx, node);
}

void DangerousInternalClient::HandleBlocklist(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handleBlocklist(ctx, node);
}

void DangerousInternalClient::HandleAccountSyncNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handleAccountSyncNotification(ctx, node);
}

void DangerousInternalClient::HandlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handlePrivacyTokenNotification(ctx, node);
}

// The client contributes nothing but its log; the messages come from the node alone.
std::vector<types::NewsletterMessage> DangerousInternalClient::ParseNewsletterMessages(const binary::Node& node) const {
  return newsletter::parseNewsletterMessages(node, c->Log);
}

void DangerousInternalClient::HandleStatusNotification(const base::Context& ctx, const binary::Node& node) {
  c->notifications_->handleStatusNotification(ctx, node);
}

void DangerousInternalClient::HandleNotification(const base::Context& ctx, const binary::Node& node) {
  // Runs the client's general notification handler first and then answers the node with its
  // result, the same pattern as HandleEncryptedMessage.
  c->answerNode(ctx, node, c->handleNotification(ctx, node));
}

// Device notifications go to the device lists and not to the notification handler used above. This
// wrapper sends no answer either.
void DangerousInternalClient::HandleDeviceNotification(const base::Context& ctx, const binary::Node& node) {
  c->deviceLists_->handleDeviceNotification(ctx, node);
}

void DangerousInternalClient::HandleFBDeviceNotification(const base::Context& ctx, const binary::Node& node) {
  c->deviceLists_->handleFBDeviceNotification(ctx, node);
}

// The sender is passed separately and is not read from the node here, so the caller has to make
// sure that the two agree.
void DangerousInternalClient::HandleOwnDevicesNotification(const base::Context& ctx, const binary::Node& node,
                                                           const types::JID& from) {
  c->deviceLists_->handleOwnDevicesNotification(ctx, node, from);
}

// Newsletter and mex notifications share a handler object of their own, apart from the general
// one.
void DangerousInternalClient::HandleNewsletterNotification(const base::Context& ctx, const binary::Node& node) {
  c->newsletterNotifications_->handleNewsletterNotification(ctx, node);
}

void DangerousInternalClient::HandleMexNotification(const base::Context& ctx, const binary::Node& node) {
  c->newsletterNotifications_->handleMexNotification(ctx, node);
}

}  // namespace pellix::facade
