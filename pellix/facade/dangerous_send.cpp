// The facade over sending: the send paths, the stanza and its fan-out, reporting tokens, privacy settings, and
// media transfer.
#include "pellix/facade/dangerous_internal_client.h"
#include "pellix/media/media.h"
#include "pellix/send/privacy_settings.h"
#include "pellix/send/reporting_token.h"

namespace pellix::facade {

// Passes calls straight into the client's features: media transfer goes to media_, ordinary sends
// to sender_ and the V3 sends to messengerSender_, with single stops at the privacy settings, the
// recent messages and a few helper functions. Nothing is checked or retried here, so results and
// errors reach the caller as the feature produced them. The features sit behind pointers that
// Client::buildFeatures fills, so a call needs a built client. What needs care is the order of
// arguments, because neighbours often share one type and some callees arrange them differently.
base::Result<Bytes> DangerousInternalClient::DownloadExternalAppStateBlob(
    const base::Context& ctx, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
  // ProtoDownloadable adapts the protobuf reference to what Download accepts. The app-state
  // feature gets a callback in buildFeatures that wraps its reference the same way, so the two
  // paths should stay alike.
  return c->Download(ctx, media::ProtoDownloadable(ref));
}

// An error and an empty list are different outcomes. The Result is passed on untouched, so callers
// must test it before they read the vector.
base::Result<std::vector<types::JID>> DangerousInternalClient::GetBroadcastListParticipants(const base::Context& ctx,
                                                                                           const types::JID& jid) {
  return c->sender_->getBroadcastListParticipants(ctx, jid);
}

base::Result<std::vector<types::JID>> DangerousInternalClient::GetStatusBroadcastRecipients(const base::Context& ctx) {
  return c->sender_->getStatusBroadcastRecipients(ctx);
}

base::Result<media::HTTPResponse> DangerousInternalClient::DoMediaDownloadRequest(
    const base::Context& ctx, const std::string& url, std::function<base::Status(ByteView)> onBody, uint64_t max) {
  // onBody is taken by value and moved on, so its captures are not copied a second time. Its
  // Status return gives the body handler a way to report failure, and max goes through as given,
  // with no default or clamp applied here.
  return c->media_->doMediaDownloadRequest(ctx, url, std::move(onBody), max);
}

// mediaKey, fileEncSHA256 and fileSHA256 are all ByteViews, so swapping the two hashes would still
// compile. fileEncSHA256 comes first, and DownloadAndDecryptToFile keeps the same order.
base::Result<Bytes> DangerousInternalClient::DownloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                                                ByteView mediaKey, const media::MediaType& appInfo,
                                                                ByteView fileEncSHA256, ByteView fileSHA256) {
  return c->media_->downloadAndDecrypt(ctx, url, mediaKey, appInfo, fileEncSHA256, fileSHA256);
}

base::Result<std::pair<Bytes, Bytes>> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetries(
    const base::Context& ctx, const std::string& url, ByteView checksum) {
  return c->media_->downloadPossiblyEncryptedMediaWithRetries(ctx, url, checksum);
}

base::Result<Bytes> DangerousInternalClient::DownloadMedia(const base::Context& ctx, const std::string& url) {
  return c->media_->downloadMedia(ctx, url);
}

base::Result<std::pair<Bytes, Bytes>> DangerousInternalClient::DownloadEncryptedMedia(const base::Context& ctx,
                                                                                     const std::string& url,
                                                                                     ByteView checksum) {
  return c->media_->downloadEncryptedMedia(ctx, url, checksum);
}

// Only a Status comes back, because the caller supplies the file. It is taken by reference and
// stays the caller's, so it must live through the call and is neither closed nor released here.
base::Status DangerousInternalClient::DownloadAndDecryptToFile(const base::Context& ctx, const std::string& url,
                                                               ByteView mediaKey, const media::MediaType& appInfo,
                                                               ByteView fileEncSHA256, ByteView fileSHA256,
                                                               media::File& file) {
  return c->media_->downloadAndDecryptToFile(ctx, url, mediaKey, appInfo, fileEncSHA256, fileSHA256, file);
}

// Where the in-memory version returns two byte strings, this one takes a file and returns a single
// Bytes. Switching between them means changing how the result is read.
base::Result<Bytes> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetriesToFile(const base::Context& ctx,
                                                                                             const std::string& url,
                                                                                             ByteView checksum,
                                                                                             media::File& file) {
  return c->media_->downloadPossiblyEncryptedMediaWithRetriesToFile(ctx, url, checksum, file);
}

// Takes a Writer, while the other ToFile methods take a File, and returns an int64_t next to the
// Bytes. It therefore cannot stand in for its neighbours without changes at the call site.
base::Result<std::pair<int64_t, Bytes>> DangerousInternalClient::DownloadMediaToFile(const base::Context& ctx,
                                                                                    const std::string& url,
                                                                                    media::Writer& file) {
  return c->media_->downloadMediaToFile(ctx, url, file);
}

base::Result<Bytes> DangerousInternalClient::DownloadEncryptedMediaToFile(const base::Context& ctx,
                                                                          const std::string& url, ByteView checksum,
                                                                          media::File& file) {
  return c->media_->downloadEncryptedMediaToFile(ctx, url, checksum, file);
}

// Hands out a shared pointer to a const MediaConn, so a caller may keep it after the call but
// cannot change it through this pointer. force is the caller's choice here, whereas the history
// callback in buildFeatures passes true.
base::Result<std::shared_ptr<const media::MediaConn>> DangerousInternalClient::RefreshMediaConn(const base::Context& ctx,
                                                                                               bool force) {
  return c->media_->refreshMediaConn(ctx, force);
}

// Returns a MediaConn by value, so the caller gets an object of its own instead of the shared
// const one from RefreshMediaConn.
base::Result<media::MediaConn> DangerousInternalClient::QueryMediaConn(const base::Context& ctx) {
  return c->media_->queryMediaConn(ctx);
}

// The bool is the same value that the mediaretry handler in buildFeatures returns. Calling this
// runs a node through the same code as that handler, but without going through the registered
// table.
bool DangerousInternalClient::HandleMediaRetryNotification(const base::Context& ctx, const binary::Node& node) {
  return c->media_->handleMediaRetryNotification(ctx, node);
}

events::PrivacySettings DangerousInternalClient::ParsePrivacySettings(const binary::Node& privacyNode,
                                                                      types::PrivacySettings& settings) const {
  // This is a static function of the cache class, so neither c nor the client's privacySettings_
  // instance takes part. settings is a mutable reference to the caller's own object, separate from
  // the event that is returned.
  return send::PrivacySettingsCache::parsePrivacySettings(privacyNode, settings);
}

// Unlike ParsePrivacySettings, this goes to the client's own cache instance, through the same
// entry point that the notification hooks use. It therefore acts on the running client's settings,
// and it returns nothing that would tell the caller how it went.
void DangerousInternalClient::HandlePrivacySettingsNotification(const base::Context& ctx,
                                                                const binary::Node& privacyNode) {
  c->privacySettings_->handlePrivacySettingsNotification(ctx, privacyNode);
}

bool DangerousInternalClient::ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const {
  // SendReportingTokens is read at the moment of the call and weighed together with the message,
  // so the same message can give another answer after the setting changes.
  return send::reportingTokenWanted(c->SendReportingTokens, message);
}

// No client field is passed on, only the arguments. msgProtobuf and msg travel side by side and
// are not compared here, so the caller must supply a matching pair. senderJID goes before
// remoteJID, and since both are JIDs a swap would compile.
binary::Node DangerousInternalClient::GetMessageReportingToken(ByteView msgProtobuf,
                                                               const WAWebProtobufsE2E::Message& msg,
                                                               const types::JID& senderJID,
                                                               const types::JID& remoteJID,
                                                               const std::string& messageID) const {
  return send::getMessageReportingToken(msgProtobuf, msg, senderJID, remoteJID, messageID);
}

// timings is a mutable reference, here and in the other sends, so the caller keeps the object and
// it must stay valid until the call returns.
base::Result<send::SentStanza> DangerousInternalClient::SendNewsletter(const base::Context& ctx, const types::JID& to,
                                                                       const std::string& id,
                                                                       const WAWebProtobufsE2E::Message& message,
                                                                       const std::string& mediaID,
                                                                       MessageDebugTimings& timings) {
  return c->sender_->sendNewsletter(ctx, to, id, message, mediaID, timings);
}

// ownID comes before to, as in SendDM, but SendGroupV3 and SendDMV3 take them the other way round.
// Both are JIDs, so a call copied from one family to the other compiles with the two swapped:
// SendDM(ctx, own, peer, ...) corresponds to SendDMV3(ctx, peer, own, ...).
base::Result<send::SentStanza> DangerousInternalClient::SendGroup(const base::Context& ctx, const types::JID& ownID,
                                                                  const types::JID& to,
                                                                  const std::vector<types::JID>& participants,
                                                                  const std::string& id,
                                                                  const WAWebProtobufsE2E::Message& message,
                                                                  MessageDebugTimings& timings,
                                                                  const send::nodeExtraParams& extraParams) {
  return c->sender_->sendGroup(ctx, ownID, to, participants, id, message, timings, extraParams);
}

// Takes neither ownID nor extraParams, unlike SendGroup and SendDM. PreparePeerMessageNode has
// exactly the same parameters, but its result is the node and not a SentStanza.
base::Result<send::SentStanza> DangerousInternalClient::SendPeerMessage(const base::Context& ctx, const types::JID& to,
                                                                        const std::string& id,
                                                                        const WAWebProtobufsE2E::Message& message,
                                                                        MessageDebugTimings& timings) {
  return c->sender_->sendPeerMessage(ctx, to, id, message, timings);
}

base::Result<send::SentStanza> DangerousInternalClient::SendDM(const base::Context& ctx, const types::JID& ownID,
                                                               const types::JID& to, const std::string& id,
                                                               const WAWebProtobufsE2E::Message& message,
                                                               MessageDebugTimings& timings,
                                                               const send::nodeExtraParams& extraParams) {
  return c->sender_->sendDM(ctx, ownID, to, id, message, timings, extraParams);
}

base::Result<binary::Node> DangerousInternalClient::PreparePeerMessageNode(const base::Context& ctx,
                                                                           const types::JID& to, const std::string& id,
                                                                           const WAWebProtobufsE2E::Message& message,
                                                                           MessageDebugTimings& timings) {
  return c->sender_->preparePeerMessageNode(ctx, to, id, message, timings);
}

// baseNode is const and is not changed through this call. The content comes back as a separate
// list, which the caller has to attach to a node itself.
base::Result<binary::NodeList> DangerousInternalClient::GetMessageContent(const binary::Node& baseNode,
                                                                          const WAWebProtobufsE2E::Message& message,
                                                                          const binary::AttrMap& msgAttrs,
                                                                          bool includeIdentity,
                                                                          const send::nodeExtraParams& extraParams) const {
  return c->sender_->getMessageContent(baseNode, message, msgAttrs, includeIdentity, extraParams);
}

// plaintext and dsmPlaintext are neighbouring ByteViews, in the same order as in
// EncryptMessageForDevices. Swapping them would compile and give the sender each payload in the
// other's role.
base::Result<send::PreparedStanza> DangerousInternalClient::PrepareMessageNode(
    const base::Context& ctx, const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message,
    const std::vector<types::JID>& participants, ByteView plaintext, ByteView dsmPlaintext,
    MessageDebugTimings& timings, const send::nodeExtraParams& extraParams) {
  return c->sender_->prepareMessageNode(ctx, to, id, message, participants, plaintext, dsmPlaintext, timings,
                                        extraParams);
}

// This can fail although it takes no arguments and is const, so the Result must be tested before
// the node is put into a stanza.
base::Result<binary::Node> DangerousInternalClient::MakeDeviceIdentityNode() const {
  return c->sender_->makeDeviceIdentityNode();
}

// One call covers the whole device list under a single id. The result is an EncryptedFanOut, while
// the V3 counterpart returns a plain NodeList, so code that reads one cannot read the other.
base::Result<send::EncryptedFanOut> DangerousInternalClient::EncryptMessageForDevices(
    const base::Context& ctx, const std::vector<types::JID>& allDevices, const std::string& id, ByteView msgPlaintext,
    ByteView dsmPlaintext, const binary::AttrMap& encAttrs) {
  return c->sender_->encryptMessageForDevices(ctx, allDevices, id, msgPlaintext, dsmPlaintext, encAttrs);
}

// wireIdentity comes first and encryptionIdentity second; both are JIDs, so the compiler will not
// notice a swap. bundle and existingSessions are plain pointers passed on without a null test and
// without ownership, so what they point to must stay valid until the call returns.
base::Result<std::pair<binary::Node, bool>> DangerousInternalClient::EncryptMessageForDeviceAndWrap(
    const base::Context& ctx, ByteView plaintext, const types::JID& wireIdentity, const types::JID& encryptionIdentity,
    const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const send::Sender::ExistingSessions* existingSessions) {
  return c->sender_->encryptMessageForDeviceAndWrap(ctx, plaintext, wireIdentity, encryptionIdentity, bundle, encAttrs,
                                                    existingSessions);
}

base::Result<std::pair<binary::Node, bool>> DangerousInternalClient::EncryptMessageForDevice(
    const base::Context& ctx, ByteView plaintext, const types::JID& to, const PreKeyBundle* bundle,
    const binary::AttrMap& extraAttrs, const send::Sender::ExistingSessions* existingSessions) {
  // The sender takes extraAttrs before bundle, the reverse of this method's own parameters, so the
  // two change places on the way through. EncryptMessageForDeviceAndWrap and the V3 versions keep
  // bundle first, so this line should not be aligned with them.
  return c->sender_->encryptMessageForDevice(ctx, plaintext, to, extraAttrs, bundle, existingSessions);
}

base::Result<media::UploadResponse> DangerousInternalClient::RawUpload(const base::Context& ctx,
                                                                       media::Reader& dataToUpload,
                                                                       uint64_t uploadSize, ByteView fileHash,
                                                                       const media::MediaType& appInfo,
                                                                       bool newsletter, media::UploadResponse resp) {
  // uploadSize and fileHash are not derived from the reader here, so the caller must pass values
  // that match the data. resp is a by-value argument that is moved on, which means the caller's
  // own copy is not updated and the returned response is the one to use.
  return c->media_->rawUpload(ctx, dataToUpload, uploadSize, fileHash, appInfo, newsletter, std::move(resp));
}

// The message arrives as bytes in messageApp, where SendDM takes a protobuf message. frankingTag
// is also a ByteView, with only msgAttrs between the two, and to precedes ownID.
base::Result<send::SentStanza> DangerousInternalClient::SendDMV3(const base::Context& ctx, const types::JID& to,
                                                                 const types::JID& ownID, const std::string& id,
                                                                 ByteView messageApp,
                                                                 const send::messageAttrs& msgAttrs,
                                                                 ByteView frankingTag, MessageDebugTimings& timings) {
  return c->messengerSender_->sendDMV3(ctx, to, ownID, id, messageApp, msgAttrs, frankingTag, timings);
}

base::Result<send::SentStanza> DangerousInternalClient::SendGroupV3(const base::Context& ctx, const types::JID& to,
                                                                    const types::JID& ownID, const std::string& id,
                                                                    ByteView messageApp,
                                                                    const send::messageAttrs& msgAttrs,
                                                                    ByteView frankingTag,
                                                                    MessageDebugTimings& timings) {
  return c->messengerSender_->sendGroupV3(ctx, to, ownID, id, messageApp, msgAttrs, frankingTag, timings);
}

base::Status DangerousInternalClient::AddRecentMessage(const base::Context& ctx, const types::JID& to,
                                                       const std::string& id,
                                                       std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                                       std::shared_ptr<const WAMsgApplication::MessageApplication> fb) {
  // Both shared pointers are moved on, so this method adds no lasting reference of its own. The
  // messages behind them are const, so they can be shared with the caller without being copied.
  // Nothing here demands that either pointer is set.
  return c->recentMessages_->addRecentMessage(ctx, to, id, std::move(wa), std::move(fb));
}

// payload and skdm are raw pointers without ownership, so the caller keeps both objects alive for
// the call, and they are passed on without a null test. participants sits near the end, whereas
// PrepareMessageNode takes it before the plaintexts.
base::Result<send::PreparedStanza> DangerousInternalClient::PrepareMessageNodeV3(
    const base::Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
    const send::fbtransport::Payload* payload, const send::fbtransport::SenderKeyDistributionMessage* skdm,
    const send::messageAttrs& msgAttrs, ByteView frankingTag, const std::vector<types::JID>& participants,
    MessageDebugTimings& timings) {
  return c->messengerSender_->prepareMessageNodeV3(ctx, to, ownID, id, payload, skdm, msgAttrs, frankingTag,
                                                   participants, timings);
}

// Takes ownID beside the device list, which EncryptMessageForDevices does not. The content comes
// as three pointers, payload, skdm and dsm, in place of two plaintext views, and their order is
// the same in all three V3 encrypt methods.
base::Result<binary::NodeList> DangerousInternalClient::EncryptMessageForDevicesV3(
    const base::Context& ctx, const std::vector<types::JID>& allDevices, const types::JID& ownID,
    const std::string& id, const send::fbtransport::Payload* payload,
    const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
    const binary::AttrMap& encAttrs) {
  return c->messengerSender_->encryptMessageForDevicesV3(ctx, allDevices, ownID, id, payload, skdm, dsm, encAttrs);
}

// Returns a bare node, without the bool that the other family pairs with it, so code written for
// both must not expect that flag. It also takes a single JID, not separate wire and encryption
// identities.
base::Result<binary::Node> DangerousInternalClient::EncryptMessageForDeviceAndWrapV3(
    const base::Context& ctx, const send::fbtransport::Payload* payload,
    const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
    const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs) {
  return c->messengerSender_->encryptMessageForDeviceAndWrapV3(ctx, payload, skdm, dsm, to, bundle, encAttrs);
}

base::Result<binary::Node> DangerousInternalClient::EncryptMessageForDeviceV3(
    const base::Context& ctx, const send::fbtransport::Payload* payload,
    const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
    const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& extraAttrs) {
  // Here bundle stays ahead of extraAttrs in the callee too, unlike in EncryptMessageForDevice, so
  // the arguments go through in their own order.
  return c->messengerSender_->encryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, extraAttrs);
}

}  // namespace pellix::facade
