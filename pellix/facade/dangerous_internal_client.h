// Direct access to the client's protocol steps, for code outside the library that drives one step itself. Every
// method is the client's own operation of the same name (first letter in lower case), called with the same
// arguments, its results returned unchanged: the facade keeps no state, takes no lock of its own and checks nothing
// beyond what the operation itself checks. Calling handlers, loops or connection steps out of their usual order is
// the caller's affair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/raw.h"
#include "pellix/appstate/hash.h"
#include "pellix/appstate/patch_info.h"
#include "pellix/appstate/patch_list.h"
#include "pellix/client.h"
#include "pellix/delivery/receipts.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/delivery/retry_request.h"
#include "pellix/delivery/retry_resend.h"
#include "pellix/groups/groups.h"
#include "pellix/media/file.h"
#include "pellix/media/media_conn.h"
#include "pellix/media/media_type.h"
#include "pellix/media/transfer.h"
#include "pellix/media/upload_response.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/newsletter/newsletters.h"
#include "pellix/notification/device_notifications.h"
#include "pellix/notification/newsletter_notifications.h"
#include "pellix/pair/pairing.h"
#include "pellix/receive/history_sync.h"
#include "pellix/receive/receiver.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/send/send_types.h"
#include "pellix/send/sender.h"
#include "pellix/store/store.h"
#include "pellix/tctoken/privacy_tokens.h"
#include "pellix/usync/params.h"
#include "pellix/usync/users.h"

namespace pellix::facade {

// Opens the inner steps of one client to callers that need to run a single step, from the socket
// and handshake through requests, pairing, sending and receiving to app state and group data.
// Larger steps sit beside the smaller ones they are built from, so a caller picks the depth at
// which to enter. Calls that handle message content also go through answerHandled, which sends the
// client's answer unless a handler failed. The meaning of a bool result differs between methods:
// several handlers return true for a failed event handler, while HandleAppStateRecovery reports
// that failure with false. State that outlasts a call, such as response waiters, recent messages
// and cached groups, belongs to the client and is shared with its other users.
class DangerousInternalClient {
 public:
  // The client's own helper records, as its operations take and return them.
  using NodeQueue = Client::NodeQueue;
  // The queue that frames go to when the handler queue is full (one per connection); see MakeFrameHandler.
  using Overflow = Client::Overflow;
  using AsyncIQ = Client::AsyncIQ;
  using FrameHandler = std::function<void(const base::Context&, Bytes)>;

  // The client outlives the facade; the facade does not own it.
  explicit DangerousInternalClient(Client* c) : c(c) {}

  // Wire and transport.
  void SetTransport(http::Transport transport, const SetProxyOptions& opt);
  // The element type has a single value, so the channel can tell a waiter that something happened
  // but not what. Whoever wakes up has to look at the client to learn the outcome.
  base::Chan<std::monostate> GetSocketWaitChan();
  void CloseSocketWaitChan();
  // The empty JID when there is no client or the device is not paired.
  types::JID GetOwnID() const;
  types::JID GetOwnLID() const;
  std::string GetUserAgent() const;
  // The socket lock decides between this and UnlockedConnect: the latter is the entry for a caller
  // that already holds it.
  base::Status Connect(const base::Context& ctx);
  // The caller holds the client's socket lock.
  base::Status UnlockedConnect(const base::Context& ctx);
  // The ended socket is named explicitly through ns, and remote separates a close from the other
  // end from a local one.
  void OnDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  // Touch only atomics and the event: any thread, any time.
  void ExpectDisconnect();
  // Setting, clearing and reading the mark are three separate steps. Another thread may change it
  // between a call to IsExpectedDisconnect and the action taken on its answer, so the answer
  // describes a moment that may have passed.
  void ResetExpectedDisconnect();
  bool IsExpectedDisconnect() const;
  void AutoReconnect(const base::Context& ctx);
  // The caller holds the client's socket lock.
  void UnlockedDisconnect();
  // Every handler made by one call shares one overflow, so the frames it hands on keep their order.
  FrameHandler MakeFrameHandler(NodeQueue queue);
  // One frame's worth of the work done by a handler from MakeFrameHandler. Pass the same overflow
  // for all frames of a connection: with a new one per call, a frame could pass others still
  // waiting in the earlier overflow. The data is taken by value, so moving it in avoids a copy.
  void HandleFrame(const base::Context& ctx, Bytes data, const NodeQueue& queue,
                   const std::shared_ptr<Overflow>& overflow);
  // The reading end of the queue that HandleFrame fills, so it has to be given the same queue as
  // the frame handler. Events and connection have a context of their own here because the two may
  // end at different times.
  void HandlerQueueLoop(const base::Context& evtCtx, const base::Context& connCtx, NodeQueue queue,
                        base::Chan<std::monostate> closeWait);
  // The payload comes back also when the write failed after encoding.
  SentPayload SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  // Reports just the status. Use SendNodeAndGetData when the encoded bytes are needed afterwards.
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  bool DispatchEvent(const events::Event& evt);
  std::string GetUnifiedSessionID() const;
  void SendUnifiedSession();
  void HandleStreamError(const base::Context& ctx, const binary::Node& node);
  void HandleIB(const base::Context& ctx, const binary::Node& node);
  void HandleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void HandleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  // The queue exists once the handshake has succeeded, so HandlerQueueLoop can be started on it
  // after this returns and not before. In the Noise protocol an ephemeral key pair serves one
  // handshake: pass a newly generated pair for each connection.
  base::Result<NodeQueue> DoHandshake(const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeralKP);
  // Repeats SendKeepAlive and goes by its two separate answers: (false, true) is a failed ping
  // after which the loop may go on, while a false second value tells it to stop whatever the first
  // one says.
  void KeepAliveLoop(const base::Context& ctx, const base::Context& connCtx);
  // (isSuccess, shouldContinue).
  std::pair<bool, bool> SendKeepAlive(const base::Context& ctx);
  // First step of a hand-driven request: take an ID, register it with WaitResponse, then send the
  // node that carries it. The ID is what ties the reply to its waiter, so it must be the same in
  // all three places.
  std::string GenerateRequestID();
  // Works on the registered waiters as a group, in contrast to CancelResponse, which withdraws
  // one.
  void ClearResponseWaiters(const binary::Node& node);
  // Register before sending. A reply that arrives while no waiter is registered under its ID has
  // no channel to go to, and the caller would then wait for something that has already passed.
  base::Chan<binary::Node> WaitResponse(const std::string& reqID);
  // Undoes WaitResponse when the send failed or the caller stops waiting. It needs both the ID and
  // the channel that WaitResponse returned for it, so keep the two together.
  void CancelResponse(const std::string& reqID, const base::Chan<binary::Node>& ch);
  // The delivering side of WaitResponse: an incoming node is offered here and goes to the channel
  // registered under its request ID, if there is one.
  bool ReceiveResponse(const base::Context& ctx, const binary::Node& data);
  // The payload comes back also when the send failed after encoding, beside the error.
  AsyncIQ SendIQAsyncAndGetData(const base::Context& ctx, infoQuery query);
  // Returns once the request is sent; the reply comes through the channel. An error here concerns
  // the sending, so success does not yet mean that the server accepted the request.
  base::Result<base::Chan<binary::Node>> SendIQAsync(const base::Context& ctx, infoQuery query);
  // SendIQAsync plus the wait for the reply, so it holds up the calling thread until there is an
  // answer or an error. Do not call it from the code that has to deliver that answer.
  base::Result<binary::Node> SendIQ(const base::Context& ctx, infoQuery query);
  // Sends an already encoded request again, such as the payload that SendIQAsyncAndGetData gives
  // back. The id must be the one encoded in data, since the new reply is matched by it; an id from
  // another request would leave this call waiting until its timeout.
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& reqType, const std::string& id,
                                        const Bytes& data, const binary::Node& origResp,
                                        std::chrono::milliseconds timeout);

  // Keys, pairing and delivery.
  std::optional<Bytes> GenerateCsToken(const base::Context& ctx, const types::JID& jid);
  base::Status StoreNCTSalt(const base::Context& ctx, const Bytes& salt);
  base::Status ClearNCTSalt(const base::Context& ctx);
  // The opposite direction of EncryptMsgSecret. The use case and the original message's chat,
  // sender and ID must be those the encrypting side used. Here the original message is named by
  // its key, so its secret must have been stored earlier (see StoreMessageSecret).
  base::Result<Bytes> DecryptMsgSecret(const base::Context& ctx, const events::Message& msg, MsgSecretType useCase,
                                       const messageEncryptedSecret& encrypted, const WACommon::MessageKey& origMsgKey);
  // (ciphertext, iv).
  base::Result<std::pair<Bytes, Bytes>> EncryptMsgSecret(const base::Context& ctx, const types::JID& ownID,
                                                         const types::JID& chat, const types::JID& origSender,
                                                         const std::string& origMsgID, MsgSecretType useCase,
                                                         ByteView plaintext);
  // Takes the message secret itself, where DecryptMsgSecret takes the key of the original message.
  // The caller therefore has to find the secret first.
  base::Result<Bytes> DecryptBotMessage(const base::Context& ctx, ByteView messageSecret,
                                        const messageEncryptedSecret& msMsg, const types::MessageInfo& info,
                                        const std::string& messageID, const types::JID& targetSenderJID);
  // The form for a caller that cannot act on an error: nothing is returned. Call
  // HandleCodePairNotification to get the status. The passkey-continuation and retry-receipt
  // handlers come in the same two forms.
  void TryHandleCodePairNotification(const base::Context& ctx, const binary::Node& parentNode);
  base::Status HandleCodePairNotification(const base::Context& ctx, const binary::Node& parentNode);
  void HandleIQ(const base::Context& ctx, const binary::Node& node);
  void HandlePairDevice(const base::Context& ctx, const binary::Node& node);
  pair::PairClientType GetQRClientType() const;
  // The client type is a parameter so that one value from GetQRClientType can serve for several
  // refs.
  std::string MakeQRData(ByteView ref, const pair::PairClientType& clientType) const;
  void HandlePairSuccess(const base::Context& ctx, const binary::Node& node);
  // The inner part of HandlePairSuccess, for fields already taken out of the node. The reqID must
  // be the ID of that node, because the answer to the server refers to it. The two JIDs at the end
  // share a type, so the compiler does not notice when phone-number address and LID are swapped.
  base::Status HandlePair(const base::Context& ctx, ByteView deviceIdentityBytes, const std::string& reqID,
                          const std::string& businessName, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  void SendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text);
  // True when an event handler failed.
  bool HandlePasskeyNotification(const base::Context& ctx, const binary::Node& node);
  void TryHandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  base::Status HandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  base::Result<std::string> GetCompanionRef(const base::Context& ctx);
  base::Result<types::WebAuthnPublicKey> GetPasskeyRequestOptions(const base::Context& ctx);
  // Zero is a valid count and not an error: check the result before using the number.
  base::Result<int> GetServerPreKeyCount(const base::Context& ctx);
  // Returns nothing, so a failed upload does not show here. GetServerPreKeyCount can be asked
  // afterwards to see what the server holds.
  void UploadPreKeys(const base::Context& ctx, bool initialUpload);
  // Keep the two optionals apart. An empty outer one means there is no map at all; an empty inner
  // one means the device is listed but has no bundle. Suppose two devices are asked for and one
  // has no keys: the map is there, and just that device's bundle is empty. Look devices up with
  // find, since operator[] would insert an empty entry for a device that was not listed.
  std::optional<std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash>> FetchPreKeysNoError(
      const base::Context& ctx, const std::vector<types::JID>& retryDevices);
  // The form that reports an error, in contrast to FetchPreKeysNoError, which can merely return an
  // empty optional.
  base::Result<PreKeyResponses> FetchPreKeys(const base::Context& ctx, const std::vector<types::JID>& users);
  void HandleReceipt(const base::Context& ctx, const binary::Node& node);
  // True when a handler failed.
  bool HandleGroupedReceipt(const events::Receipt& partialReceipt, const binary::Node& participants);
  base::Result<delivery::ParsedReceipt> ParseReceipt(const binary::Node& node);
  // The function may run on another thread and after this call has returned, depending on the
  // client's settings. It should own what it uses: capture by value or through shared pointers,
  // not by reference to locals.
  void BackgroundIfAsyncAck(std::function<void()> fn);
  // Returns a closing step for the node's handling. Call it with false once the node has been
  // dealt with, or with true when the acknowledgement is to be dropped. If the returned function
  // is thrown away uncalled, that step does not happen.
  std::function<void(bool cancelled)> MaybeDeferredAck(const base::Context& ctx, const binary::Node& node);
  void SendAck(const base::Context& ctx, const binary::Node& node, int error);
  void SendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Looks up the pair (to, id), the pair under which AddRecentMessage stores. There is no error or
  // optional in the return type, so a miss has to be recognised from the record itself.
  RecentMessage GetRecentMessage(const types::JID& to, const std::string& id) const;
  // Three outcomes: an error, success without a message, and success with one. Test the result
  // first and the optional second, because a lookup that simply found nothing is not an error.
  base::Result<std::optional<RecentMessage>> GetMessageForRetry(const base::Context& ctx,
                                                                const events::Receipt& receipt,
                                                                const std::string& messageID);
  // The bool is the decision; the string is text that goes with it and should not be tested in its
  // place.
  std::pair<std::string, bool> ShouldRecreateSession(const base::Context& ctx, int retryCount, const types::JID& jid);
  void TryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  base::Status HandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // Withdraws one request scheduled by DelayedRequestMessageFromPhone, named by its message ID,
  // for instance when the message has arrived after all. ClearDelayedMessageRequests does the same
  // for all that are pending.
  void CancelDelayedRequestFromPhone(const std::string& msgID);
  void DelayedRequestMessageFromPhone(const types::MessageInfo& info);
  void ImmediateRequestMessageFromPhone(const base::Context& ctx, const types::MessageInfo& info);
  void ClearDelayedMessageRequests();
  // With forceIncludeIdentity the identity goes along in any case; false leaves that decision to
  // the client.
  void SendRetryReceipt(const base::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  // One user can be addressed by phone number or by LID. Resolve the address before reading or
  // writing a stored token, or the two forms would lead to two separate records for the same user.
  types::JID ResolveTCTokenStorageLID(const base::Context& ctx, const types::JID& jid);
  base::Time GetTCTokenSenderTS(const types::JID& jid);
  // Joins the check against the stored timestamp and the write in one call. GetTCTokenSenderTS
  // followed by SetTCTokenSenderTS would be two steps, between which another thread could set the
  // entry.
  bool ValidateAndSetTCTokenSenderTS(const types::JID& jid, base::Time storedSenderTimestamp);
  void SetTCTokenSenderTS(const types::JID& jid, base::Time ts);
  // The caller holds the lock of the privacy-token sender-timestamp map.
  void UnlockedCleanupTCTokenSenderTSMap();
  // Success with an empty optional means that there is no token to attach, which differs from a
  // failure.
  base::Result<std::optional<Bytes>> EnsureTCToken(const base::Context& ctx, const types::JID& jid);
  // True when it started a pruning.
  bool DeleteExpiredPrivacyTokens();
  // Takes no context, so the caller cannot cancel it, and returns nothing. IssuePrivacyToken is
  // the bare request: it returns the server's reply and leaves the saving to the caller.
  void IssuePrivacyTokenAndSave(const types::JID& jid, base::Time senderTimestamp);
  base::Result<binary::Node> IssuePrivacyToken(const base::Context& ctx, const types::JID& jid, base::Time timestamp);

  // Sending and media.
  // The Messenger transport.
  base::Result<send::SentStanza> SendDMV3(const base::Context& ctx, const types::JID& to, const types::JID& ownID,
                                          const std::string& id, ByteView messageApp,
                                          const send::messageAttrs& msgAttrs, ByteView frankingTag,
                                          MessageDebugTimings& timings);
  // In the V3 methods the recipient comes before the own ID, whereas SendGroup and SendDM take the
  // own ID first. Both are types::JID, so a call moved from one family to the other compiles with
  // the two swapped.
  base::Result<send::SentStanza> SendGroupV3(const base::Context& ctx, const types::JID& to, const types::JID& ownID,
                                             const std::string& id, ByteView messageApp,
                                             const send::messageAttrs& msgAttrs, ByteView frankingTag,
                                             MessageDebugTimings& timings);
  // Feeds GetRecentMessage and GetMessageForRetry, so a message has to be added before a device
  // can ask for it again. The record shares ownership of the message instead of copying it: const
  // stops changes through this pointer, not through one the caller kept, so leave the message
  // alone afterwards.
  base::Status AddRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb);
  // Builds the stanza without sending it. The payload and the sender-key distribution are pointers
  // because a stanza may carry one without the other: with sender keys, the group's text is
  // encrypted once and the devices individually receive just the key.
  base::Result<send::PreparedStanza> PrepareMessageNodeV3(
      const base::Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
      const send::fbtransport::Payload* payload, const send::fbtransport::SenderKeyDistributionMessage* skdm,
      const send::messageAttrs& msgAttrs, ByteView frankingTag, const std::vector<types::JID>& participants,
      MessageDebugTimings& timings);
  // Encrypts separately for the listed devices and collects the nodes. The own ID serves to tell
  // the user's other devices apart, for which the device-sent form dsm is meant.
  base::Result<binary::NodeList> EncryptMessageForDevicesV3(
      const base::Context& ctx, const std::vector<types::JID>& allDevices, const types::JID& ownID,
      const std::string& id, const send::fbtransport::Payload* payload,
      const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
      const binary::AttrMap& encAttrs);
  // Puts the node from EncryptMessageForDeviceV3 into one that names the recipient, as a fan-out
  // to several devices needs. For a single recipient the unwrapped form is enough.
  base::Result<binary::Node> EncryptMessageForDeviceAndWrapV3(
      const base::Context& ctx, const send::fbtransport::Payload* payload,
      const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
      const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs);
  base::Result<binary::Node> EncryptMessageForDeviceV3(
      const base::Context& ctx, const send::fbtransport::Payload* payload,
      const send::fbtransport::SenderKeyDistributionMessage* skdm, const send::fbtransport::DeviceSentMessage* dsm,
      const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& extraAttrs);
  // The client's public Download, given the reference as the downloadable message.
  base::Result<Bytes> DownloadExternalAppStateBlob(const base::Context& ctx,
                                                   const WAWebProtobufsServerSync::ExternalBlobReference& ref);
  base::Result<std::vector<types::JID>> GetBroadcastListParticipants(const base::Context& ctx, const types::JID& jid);
  base::Result<std::vector<types::JID>> GetStatusBroadcastRecipients(const base::Context& ctx);
  // The two hashes cover different bytes: fileEncSHA256 the encrypted blob as downloaded,
  // fileSHA256 the plaintext after decryption. Both are ByteView and stand side by side, so watch
  // their order. appInfo must be the media type the file was uploaded as.
  base::Result<Bytes> DownloadAndDecrypt(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                         const media::MediaType& appInfo, ByteView fileEncSHA256,
                                         ByteView fileSHA256);
  // (file, mac); the MAC is empty without a checksum.
  base::Result<std::pair<Bytes, Bytes>> DownloadPossiblyEncryptedMediaWithRetries(const base::Context& ctx,
                                                                                 const std::string& url,
                                                                                 ByteView checksum);
  // The body goes to onBody instead of being collected, so expect it in pieces. The status that
  // onBody returns lets the receiver break off the download, and max bounds the size.
  base::Result<media::HTTPResponse> DoMediaDownloadRequest(const base::Context& ctx, const std::string& url,
                                                           std::function<base::Status(ByteView)> onBody, uint64_t max);
  // The path for media that is not encrypted: no checksum goes in and no MAC comes out.
  // DownloadEncryptedMedia is its counterpart, and DownloadPossiblyEncryptedMediaWithRetries
  // covers both cases.
  base::Result<Bytes> DownloadMedia(const base::Context& ctx, const std::string& url);
  base::Result<std::pair<Bytes, Bytes>> DownloadEncryptedMedia(const base::Context& ctx, const std::string& url,
                                                               ByteView checksum);
  // The file first receives the encrypted blob and is then turned into plaintext, which is why a
  // media::File is needed and a plain writer would not do. Until this returns success, do not
  // treat the contents as the finished file.
  base::Status DownloadAndDecryptToFile(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                        const media::MediaType& appInfo, ByteView fileEncSHA256, ByteView fileSHA256,
                                        media::File& file);
  // The MAC; the file keeps the blob without it.
  base::Result<Bytes> DownloadPossiblyEncryptedMediaWithRetriesToFile(const base::Context& ctx, const std::string& url,
                                                                      ByteView checksum, media::File& file);
  // The byte count and the SHA-256 of what was written.
  base::Result<std::pair<int64_t, Bytes>> DownloadMediaToFile(const base::Context& ctx, const std::string& url,
                                                              media::Writer& file);
  base::Result<Bytes> DownloadEncryptedMediaToFile(const base::Context& ctx, const std::string& url,
                                                   ByteView checksum, media::File& file);
  // With force the client asks the server even if it still has a usable connection record. The
  // record is shared and read-only: a holder keeps its copy of the pointer valid even after a
  // later refresh has replaced the client's current one.
  base::Result<std::shared_ptr<const media::MediaConn>> RefreshMediaConn(const base::Context& ctx, bool force);
  // The query behind RefreshMediaConn, returning a value of the caller's own. Prefer
  // RefreshMediaConn where an existing record will do.
  base::Result<media::MediaConn> QueryMediaConn(const base::Context& ctx);
  // True when an event handler failed.
  bool HandleMediaRetryNotification(const base::Context& ctx, const binary::Node& node);
  // Has two outputs: settings is updated in place and the returned event tells what changed. Pass
  // in the current settings, not an empty object, so that those the node does not mention keep
  // their values.
  events::PrivacySettings ParsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings) const;
  void HandlePrivacySettingsNotification(const base::Context& ctx, const binary::Node& privacyNode);
  // Whether a send attaches a reporting token to the message.
  bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const;
  // The bytes and the message must be the same message: msgProtobuf is the serialized form of msg.
  // Ask ShouldIncludeReportingToken first.
  binary::Node GetMessageReportingToken(ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                        const types::JID& senderJID, const types::JID& remoteJID,
                                        const std::string& messageID) const;
  base::Result<send::SentStanza> SendNewsletter(const base::Context& ctx, const types::JID& to, const std::string& id,
                                                const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                                MessageDebugTimings& timings);
  base::Result<send::SentStanza> SendGroup(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                           const std::vector<types::JID>& participants, const std::string& id,
                                           const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                           const send::nodeExtraParams& extraParams);
  // Sends what PreparePeerMessageNode builds; call that one directly to get the node without
  // sending it.
  base::Result<send::SentStanza> SendPeerMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                                 const WAWebProtobufsE2E::Message& message,
                                                 MessageDebugTimings& timings);
  base::Result<send::SentStanza> SendDM(const base::Context& ctx, const types::JID& ownID, const types::JID& to,
                                        const std::string& id, const WAWebProtobufsE2E::Message& message,
                                        MessageDebugTimings& timings, const send::nodeExtraParams& extraParams);
  base::Result<binary::Node> PreparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                    const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                    MessageDebugTimings& timings);
  // Sets the remaining parts of the stanza beside baseNode. includeIdentity is the answer that
  // encryption gave, the second value of EncryptMessageForDevice: when it is true, the node from
  // MakeDeviceIdentityNode has to be among the content.
  base::Result<binary::NodeList> GetMessageContent(const binary::Node& baseNode,
                                                   const WAWebProtobufsE2E::Message& message,
                                                   const binary::AttrMap& msgAttrs, bool includeIdentity,
                                                   const send::nodeExtraParams& extraParams) const;
  // The two plaintexts are serialized forms for different readers: plaintext for the recipients,
  // dsmPlaintext for the sender's own other devices. They share a type, so swapping them compiles.
  base::Result<send::PreparedStanza> PrepareMessageNode(const base::Context& ctx, const types::JID& to,
                                                        const std::string& id,
                                                        const WAWebProtobufsE2E::Message& message,
                                                        const std::vector<types::JID>& participants,
                                                        ByteView plaintext, ByteView dsmPlaintext,
                                                        MessageDebugTimings& timings,
                                                        const send::nodeExtraParams& extraParams);
  base::Result<binary::Node> MakeDeviceIdentityNode() const;
  // Unlike the V3 form, this takes no own ID from the caller.
  base::Result<send::EncryptedFanOut> EncryptMessageForDevices(const base::Context& ctx,
                                                               const std::vector<types::JID>& allDevices,
                                                               const std::string& id, ByteView msgPlaintext,
                                                               ByteView dsmPlaintext, const binary::AttrMap& encAttrs);
  // The "to" node (or the "enc" node) and whether the device identity must go with it. The bundle and the map of
  // stored sessions may be null; each takes the Signal lock itself.
  base::Result<std::pair<binary::Node, bool>> EncryptMessageForDeviceAndWrap(
      const base::Context& ctx, ByteView plaintext, const types::JID& wireIdentity,
      const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
      const send::Sender::ExistingSessions* existingSessions);
  // Uses a single address, where EncryptMessageForDeviceAndWrap takes two: one written into the
  // "to" node and one whose Signal session encrypts. They differ when a device is addressed by
  // phone number but its session is kept under the LID.
  base::Result<std::pair<binary::Node, bool>> EncryptMessageForDevice(
      const base::Context& ctx, ByteView plaintext, const types::JID& to, const PreKeyBundle* bundle,
      const binary::AttrMap& extraAttrs, const send::Sender::ExistingSessions* existingSessions);
  // The response is passed in by value, partly filled, and comes back completed: put in what is
  // known before the upload and use the returned object, since the caller's own stays as it was.
  // uploadSize and fileHash must describe exactly the bytes the reader delivers.
  base::Result<media::UploadResponse> RawUpload(const base::Context& ctx, media::Reader& dataToUpload,
                                                uint64_t uploadSize, ByteView fileHash, const media::MediaType& appInfo,
                                                bool newsletter, media::UploadResponse resp);

  // Receiving and app-state sync.
  void HandleDeviceNotification(const base::Context& ctx, const binary::Node& node);
  void HandleFBDeviceNotification(const base::Context& ctx, const binary::Node& node);
  // The sender is passed beside the node, so the caller has to have read it from that node
  // already.
  void HandleOwnDevicesNotification(const base::Context& ctx, const binary::Node& node, const types::JID& from);
  void HandleNewsletterNotification(const base::Context& ctx, const binary::Node& node);
  void HandleMexNotification(const base::Context& ctx, const binary::Node& node);
  // The events are returned, not dispatched. The caller hands them on, for example with
  // DispatchEvent, and should keep their order, as later changes may build on earlier ones.
  base::Result<std::vector<events::Event>> FetchAppState(const base::Context& ctx, std::string_view name,
                                                         bool fullSync, bool onlyIfNotSynced);
  // False only when an event handler failed.
  bool HandleAppStateRecovery(
      const base::Context& ctx, const std::string& reqID,
      const google::protobuf::RepeatedPtrField<
          WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>& result);
  // The caller holds the app-state sync lock.
  base::Result<appstate::HashState> ApplyAppStatePatches(const base::Context& ctx, std::string_view name,
                                                         const appstate::HashState& state,
                                                         const appstate::PatchList& patches, bool fullSync,
                                                         std::vector<events::Event>* eventsToDispatch);
  // Turns the mutations into events gathered in eventsToDispatch, so they can be sent after the
  // sync work is done. DispatchAppState is the step for one mutation.
  base::Status CollectEventsToDispatch(const base::Context& ctx, std::string_view name,
                                       const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                       std::vector<events::Event>* eventsToDispatch);
  // The returned pointers refer to elements of the vector passed in. Keep that vector alive and do
  // not resize it while they are in use; in particular, do not pass a temporary. The contact
  // entries are values and have no such tie.
  std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> FilterContacts(
      const std::vector<appstate::Mutation>& mutations);
  // Gives the event back to the caller, and an empty optional when the mutation leads to none.
  std::optional<events::Event> DispatchAppState(const base::Context& ctx, std::string_view name,
                                                const appstate::Mutation& mutation, bool fullSync);
  // Supplies the patches that ApplyAppStatePatches takes. fromVersion must be the version of the
  // state they will be applied to, because patches build on one another; a snapshot starts afresh
  // instead.
  base::Result<appstate::PatchList> FetchAppStatePatches(const base::Context& ctx, std::string_view name,
                                                         uint64_t fromVersion, bool snapshot);
  // Works out from the patches which keys are lacking, while RequestAppStateKeys asks for the IDs
  // it is given. Neither returns keys: they come later in a message, through
  // HandleAppStateSyncKeyShare, so patches that need them cannot be decoded right after this call.
  void RequestMissingAppStateKeys(const base::Context& ctx, const appstate::PatchList& patches);
  void RequestAppStateKeys(const base::Context& ctx, const std::vector<Bytes>& rawKeyIDs);
  // The patch is taken by value, so the caller's copy stays as it was. Passing false for
  // allowRetry keeps the call to a single attempt.
  base::Status SendAppState(const base::Context& ctx, appstate::PatchInfo patch, bool allowRetry);
  // (handlerFailed, protobufFailed).
  std::pair<bool, bool> HandleDecryptedArmadillo(const base::Context& ctx, const types::MessageInfo& info,
                                                 ByteView decrypted, int64_t retryCount);
  // Entry for a raw message node. ParseMessageInfo, DecryptMessages and HandleDecryptedMessage are
  // the stages in between, for a caller that already has the output of an earlier one.
  void HandleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void HandleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  // With requireParticipant a node that lacks its participant is an error instead of a source
  // without one. This method and ParseMessageInfo are not const, unlike the two parsers after it,
  // so do not count on them to leave the client unchanged.
  base::Result<types::MessageSource> ParseMessageSource(const binary::Node& node, bool requireParticipant);
  // A pair and not a Result: the value comes back even when the error is set and may then be
  // incomplete, so look at the second member first. ParseMsgMetaInfo works the same way.
  std::pair<types::MsgBotInfo, std::optional<base::Error>> ParseMsgBotInfo(const binary::Node& node) const;
  std::pair<types::MsgMetaInfo, std::optional<base::Error>> ParseMsgMetaInfo(const binary::Node& node) const;
  base::Result<std::shared_ptr<types::MessageInfo>> ParseMessageInfo(const binary::Node& node);
  // True when an event handler failed.
  bool HandlePlaintextMessage(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Moves in one direction, from the phone-number address to the LID. The two share a type, so
  // their order is the caller's responsibility.
  void MigrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);
  // Takes the Signal lock itself.
  base::Status ClearUntrustedIdentity(const base::Context& ctx, const types::JID& target);
  // The info is passed as a changeable reference, so read it again afterwards and do not rely on a
  // copy made before the call.
  void DecryptMessages(const base::Context& ctx, types::MessageInfo& info, const binary::Node& node);
  // Guards against decrypting the same ciphertext twice: decrypting advances the Signal ratchet,
  // so a repeat would fail. For a ciphertext seen before, the kept result can serve and decrypt
  // need not run, so it must not carry side effects the caller depends on. extraHashData goes into
  // the hash by which a ciphertext is recognised.
  base::Result<receive::Decrypted> BufferedDecrypt(const base::Context& ctx, ByteView ciphertext,
                                                   base::Time serverTimestamp,
                                                   const receive::Receiver::DecryptFunc& decrypt,
                                                   const std::vector<std::string>& extraHashData);
  // isPreKey must match the type of the node: a pre-key message also carries what is needed to set
  // up a session, while an ordinary one needs a session that exists already.
  base::Result<receive::Decrypted> DecryptDM(const base::Context& ctx, const binary::Node& child,
                                             const types::JID& from, bool isPreKey, base::Time serverTS);
  // Sender and group together select the sender key, so both are needed. The key must have been
  // stored by HandleSenderKeyDistributionMessage first. Note the order, sender before chat.
  base::Result<receive::Decrypted> DecryptGroupMsg(const base::Context& ctx, const binary::Node& child,
                                                   const types::JID& from, const types::JID& chat,
                                                   base::Time serverTS);
  // Run this before decrypting group messages that use the new key. Here the chat comes before the
  // sender, the reverse of DecryptGroupMsg, and both have the same type.
  void HandleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotlSKDM);
  // Runs the history-sync queue's loop on the calling thread, under the client's BackgroundEventCtx like the loop
  // the client starts itself, until the queue stays empty.
  void HandleHistorySyncNotificationLoop();
  // The receiving end of RequestAppStateKeys: once the keys are stored, app-state patches that
  // lacked them can be fetched and applied again.
  void HandleAppStateSyncKeyShare(const base::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys);
  bool HandlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  bool HandleProtocolMessage(const base::Context& ctx, const types::MessageInfo& info,
                             const WAWebProtobufsE2E::Message& msg);
  bool ProcessProtocolParts(const base::Context& ctx, const types::MessageInfo& info,
                            const WAWebProtobufsE2E::Message& msg);
  // Keeps the secret that later operations on this message need, such as DecryptMsgSecret, which
  // is given just the message's key. StoreHistoricalMessageSecrets does so for messages from a
  // history sync.
  void StoreMessageSecret(const base::Context& ctx, const types::MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg);
  void StoreHistoricalMessageSecrets(const base::Context& ctx, const receive::HistorySyncData& data);
  void StoreLIDSyncMessage(const base::Context& ctx, const std::string& msg);
  void StoreGlobalSettings(const base::Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void StoreCompanionMetaNonce(const base::Context& ctx, const std::string& nonce);
  void StoreHistoricalPNLIDMappings(const base::Context& ctx, const receive::HistorySyncData& data);
  // True when an event handler failed.
  bool HandleDecryptedMessage(const base::Context& ctx, const types::MessageInfo& info,
                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg, int64_t retryCount);
  void HandleEncryptNotification(const base::Context& ctx, const binary::Node& node);
  void HandleAppStateNotification(const base::Context& ctx, const binary::Node& node);
  void HandlePictureNotification(const base::Context& ctx, const binary::Node& node);
  void HandleBlocklist(const base::Context& ctx, const binary::Node& node);
  void HandleAccountSyncNotification(const base::Context& ctx, const binary::Node& node);
  void HandlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node);
  // No error can be reported, so an empty vector does not tell a node without messages from one
  // that could not be read.
  std::vector<types::NewsletterMessage> ParseNewsletterMessages(const binary::Node& node) const;
  void HandleStatusNotification(const base::Context& ctx, const binary::Node& node);
  // The general entry for notifications; the handlers named after one kind take on that kind
  // alone. Call one or the other for a node, since doing both would handle it twice.
  void HandleNotification(const base::Context& ctx, const binary::Node& node);

  // Directory, groups, newsletters, presence and calls.
  void HandleCallEvent(const base::Context& ctx, const binary::Node& node);
  base::Result<binary::Node> SendGroupIQ(const base::Context& ctx, std::string_view iqType, const types::JID& jid,
                                         binary::Node content);
  // Pass false for lock when the caller already holds the participant cache's lock. The LID
  // mappings and redacted phone numbers found in the group are returned, so it is up to the caller
  // to store them.
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> CacheGroupInfo(
      const types::GroupInfo& groupInfo, bool lock);
  // lockParticipantCache has the meaning of lock in CacheGroupInfo: false is for a caller that
  // already holds that lock.
  base::Result<types::GroupInfo> GetGroupInfo(const base::Context& ctx, const types::JID& jid,
                                              bool lockParticipantCache);
  base::Result<groups::groupMetaCache> GetCachedGroupData(const base::Context& ctx, const types::JID& jid);
  groups::Partial<types::GroupInfo> ParseGroupNode(const binary::Node& groupNode) const;
  // Beside the event come the LID mappings and redacted phone numbers that the node contained, for
  // the caller to store. ParseGroupChange returns mappings but no phone entries.
  base::Result<std::tuple<events::JoinedGroup, std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>
  ParseGroupCreate(const binary::Node& parentNode, const binary::Node& node);
  base::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> ParseGroupChange(
      const binary::Node& node) const;
  // Applies a change, such as one from ParseGroupChange, to the cached participants. Changes have
  // to be applied in the order they arrived: a join and a leave of the same user give a different
  // list the other way round.
  void UpdateGroupParticipantCache(const events::GroupInfo& evt);
  base::Result<groups::GroupNotification> ParseGroupNotification(const binary::Node& node);
  // Raw JSON goes in and out: variables must already be valid JSON text, and decoding the answer
  // is left to the caller.
  base::Result<base::json::RawJson> SendMexIQ(const base::Context& ctx, std::string_view queryID,
                                              const base::json::RawJson& variables);
  // Success with an empty optional means that there is no such metadata, which is not the same as
  // a failed query.
  base::Result<std::optional<types::NewsletterMetadata>> GetNewsletterInfo(
      const base::Context& ctx, const std::map<std::string, std::string>& input, bool fetchViewerMeta);
  void HandleChatState(const base::Context& ctx, const binary::Node& node);
  void HandlePresence(const base::Context& ctx, const binary::Node& node);
  base::Result<types::BusinessProfile> ParseBusinessProfile(const binary::Node& node) const;
  void HandleHistoricalPushNames(const base::Context& ctx,
                                 const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  // user and userAlt are two addresses of the same person, so the name can be kept under both.
  // UpdateBusinessName takes its arguments in the same way.
  void UpdatePushName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name);
  void UpdateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const std::shared_ptr<types::MessageInfo>& messageInfo, const std::string& name);
  // Returns the server's answer as a node; GetFBIDDevices goes on to read the device list from it.
  base::Result<binary::Node> GetFBIDDevicesInternal(const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<std::vector<types::JID>> GetFBIDDevices(const base::Context& ctx, const std::vector<types::JID>& jids);
  // mode and context are both plain strings standing side by side, so mind their order. The query
  // nodes are taken by value and can be moved in.
  base::Result<binary::Node> Usync(const base::Context& ctx, const std::vector<types::JID>& jids,
                                   std::string_view mode, std::string_view context, binary::NodeList query,
                                   const std::vector<UsyncQueryExtras>& extra);
  types::Blocklist ParseBlocklist(const binary::Node& node) const;

 private:
  // What the client sends with the answer of the message whose content these calls handled (`failed`: a handler
  // failed, so nothing is sent).
  void answerHandled(const base::Context& ctx, const types::MessageInfo& info, bool failed,
                     receive::Handling handling);

  // Constness stops at this pointer: a const method of the facade can still call operations that
  // change the client. Copying the facade copies the pointer alone, so all copies drive the same
  // client and become unusable together when it is destroyed.
  Client* c;
};

}  // namespace pellix::facade
