// The client of one linked device: its connection to the service with the lifecycle, dispatch, requests and
// keep-alive around it, and the event-handler registry through which everything leaves the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/manual_reset_event.h"
#include "base/task_group.h"
#include "base/visits.h"
#include "base/time.h"
#include "pellix/appstate/patch_info.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/retry_callbacks.h"
#include "pellix/errors.h"
#include "pellix/groups/group_requests.h"
#include "pellix/http/http_client.h"
#include "pellix/info_query.h"
#include "pellix/media/file.h"
#include "pellix/media/media_type.h"
#include "pellix/media/upload_response.h"
#include "pellix/newsletter/newsletter_params.h"
#include "pellix/pair/pre_pair_callback.h"
#include "pellix/pair/qr_channel_item.h"
#include "pellix/pair/qr_code.h"
#include "pellix/send/push_config.h"
#include "pellix/send/send_types.h"
#include "pellix/service.h"
#include "pellix/store/device.h"
#include "pellix/timings.h"
#include "pellix/types/events/event.h"
#include "pellix/types/events/events.h"
#include "pellix/types/order.h"
#include "pellix/types/sticker.h"
#include "pellix/usync/params.h"
#include "pellix/util/keys/keys.h"
#include "pellix/util/log/logger.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

// The client's workers, sockets and feature objects are held by pointer and used only in its own sources, so this
// header names them without their definitions; a source that uses one includes its header.
namespace base {
class Executor;
class Strand;
class TaskGroup;
}  // namespace base

namespace pellix {
class HandlerWorker;
class SignalState;
namespace socket {
class FrameSocket;
class NoiseSocket;
}  // namespace socket
namespace appstate {
class AppStateSync;
}  // namespace appstate
namespace call {
class Calls;
}  // namespace call
namespace delivery {
class Receipts;
class RecentMessages;
class RetryCounter;
class SessionRecreateHistory;
class RetryResend;
class RetryRequests;
}  // namespace delivery
namespace groups {
class Groups;
}  // namespace groups
namespace media {
struct HostSettings;
class Media;
}  // namespace media
namespace msgsecret {
class MessageSecrets;
}  // namespace msgsecret
namespace newsletter {
class Newsletters;
}  // namespace newsletter
namespace notification {
class Notifications;
class DeviceLists;
class NewsletterNotifications;
}  // namespace notification
namespace pair {
class Pairing;
}  // namespace pair
namespace receive {
class Receiver;
}  // namespace receive
namespace send {
class PrivacySettingsCache;
class Sender;
class MessengerSender;
}  // namespace send
namespace tctoken {
class PrivacyTokens;
class CSTokens;
}  // namespace tctoken
namespace usync {
class Users;
}  // namespace usync
}  // namespace pellix

namespace pellix {

class Client;
namespace facade {
class DangerousInternalClient;
}  // namespace facade
namespace testing {
void SetService(Client& client, ServiceEndpoint service);
class Internals;
}  // namespace testing

// Messenger-mode settings: when set, the web-socket URL, Origin and User-Agent of the dial come from here.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Which HTTP clients a proxy setter leaves alone.
struct SetProxyOptions {
  bool NoWebsocket = false;  // both web-socket clients
  bool OnlyLogin = false;    // the logged-in web-socket client (the pre-login one still changes)
  bool NoMedia = false;      // the media client
};

// Keys per ordinary upload, and the server count at which a recent upload is not repeated.
inline constexpr int WantedPreKeyCount = 50;
// Callers upload when a count falls below this.
inline constexpr int MinPreKeyCount = 5;
// Keys in the first upload of a new device.
inline constexpr int InitialPreKeyCount = 812;

// A stream error after which a request is never resent: code 401, or a conflict of type replaced or device_removed.
bool isAuthErrorDisconnect(const binary::Node& node);
// The error of an answer of type "error".
IQError parseIQError(const binary::Node& node);

// The node that stands for the end of the stream when a waiting request is answered by a disconnect.
const binary::Node& xmlStreamEndNode();

class Client : public std::enable_shared_from_this<Client>, private Core {
 public:
  using NodeHandler = Core::NodeHandler;
  using EventHandler = std::function<bool(const events::Event&)>;
  using NodeQueue = base::Chan<binary::Node>;

  // A null logger logs nothing. `endings` is where a client that its owner let go of inside one of its own event
  // handlers is ended (the handler's thread can neither join itself nor outlive the client): one group for the
  // process, owned by its wiring, which outlives every client made with it and is joined at the stop (Wait), so that
  // the stop returns only once every such client has ended.
  static std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr logger,
                                           base::TaskGroup& endings);
  // Ends the connection and joins every thread of the client. Runs on the thread that let go of the last reference
  // NewClient gave out, or, when that was one of the client's event handlers, on a task of `endings`.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Identity and logging.
  std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;

  // Options, set before connecting.
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  bool DisableLoginAutoReconnect = false;
  bool AutoTrustIdentity = true;
  // When set, a stanza is acknowledged only after its handlers ran, and not when one of them failed.
  bool SynchronousAck = false;
  std::function<bool(const base::Error&)> AutoReconnectHook;
  // When set, the handshake presents what this gives instead of the device's own payload.
  std::function<std::optional<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  std::function<base::Status(const base::Context&)> RefreshCAT;
  std::optional<pellix::MessengerConfig> MessengerConfig;
  std::string UserAgent;
  // Extra headers of the web-socket dial; they replace the built-in ones of the same name.
  std::vector<std::pair<std::string, std::string>> WebSocketHeaders;
  base::Context BackgroundEventCtx;
  Timings Timing;

  std::atomic<int> AutoReconnectErrors{0};
  base::ManualResetEvent PreKeysUploaded;

  // Proxies and HTTP clients. An empty address removes the proxy; http, https and socks5 URLs set one.
  base::Status SetProxyAddress(const std::string& address, SetProxyOptions options = {});
  // A proxy function per request; none means direct connections.
  void SetProxy(http::ProxyFunc proxy, SetProxyOptions options = {});
  void SetSOCKSProxy(std::shared_ptr<http::ContextDialer> dialer, SetProxyOptions options = {});
  void SetMediaHTTPClient(std::shared_ptr<http::Client> client);
  void SetWebsocketHTTPClient(std::shared_ptr<http::Client> client);
  void SetPreLoginHTTPClient(std::shared_ptr<http::Client> client);

  // Event handlers. Handlers are called on a snapshot of the list, so a handler may add or remove handlers; one added
  // during a dispatch is called from the next dispatch on.
  uint32_t AddEventHandler(std::function<void(const events::Event&)> handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandler handler);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();

  // Connection lifecycle.
  base::Status Connect();
  base::Status ConnectContext(const base::Context& ctx);
  void Disconnect();
  void ResetConnection();
  base::Status Logout(const base::Context& ctx);
  bool IsConnected() const;
  bool IsLoggedIn() const { return isLoggedIn.load(); }
  bool WaitForConnection(std::chrono::milliseconds timeout);
  base::Status SetPassive(const base::Context& ctx, bool passive);
  base::Time LastSuccessfulConnect() const;

  void StoreLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second);

  // Stored web messages.
  base::Result<events::Message> ParseWebMessage(const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& msg);

  std::chrono::nanoseconds ServerTimeOffset() const { return std::chrono::nanoseconds(serverTimeOffset.load()); }
  const std::string& UniqueID() const { return uniqueID; }

  // The protocol features. Each section's operations are defined in that feature's folder, mostly as forwards to
  // the feature's own object below.

  // Pairing (pair/).
  // The platform code at the end of QR texts; empty: derived from the device properties.
  pair::PairClientType QRClientType;
  // When set, called before a pairing is stored; false refuses it.
  pair::PrePairCallbackFunc PrePairCallback;
  // The pairing items of an unpaired client that has not connected yet: QR codes, passkey steps, then one outcome.
  base::Result<base::Chan<pair::QRChannelItem>> GetQRChannel(const base::Context& ctx);
  // Starts phone-code pairing on a connected, unpaired client; returns the code to type on the phone ("XXXX-XXXX").
  base::Result<std::string> PairPhone(const base::Context& ctx, const std::string& phone, bool showPushNotification,
                                      const pair::PairClientType& clientType, const std::string& clientDisplayName);
  base::Status SendPasskeyResponse(const base::Context& ctx, const types::WebAuthnResponse& response);
  base::Status SendPasskeyConfirmation(const base::Context& ctx);

  // Acks, receipts and retries (delivery/).
  // Also keep sent messages in the device's persistent retry store, and look them up there instead of asking
  // GetMessageForRetry.
  bool UseRetryMessageStore = false;
  GetMessageForRetryFunc GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
    return std::shared_ptr<WAWebProtobufsE2E::Message>();
  };
  // At most one receipt type; none means "read". An empty id list is an error.
  base::Status MarkRead(const base::Context& ctx, const std::vector<std::string>& ids, base::Time timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<types::ReceiptType>& receiptType = {});
  void SetForceActiveDeliveryReceipts(bool active);
  // When set, called before a retry receipt is answered; false cancels the answer.
  PreRetryCallbackFunc PreRetryCallback;
  // n > 0: at most n retry receipts are answered at once; 0 or less: no bound.
  void SetMaxParallelRetryReceiptHandling(int n);
  // Ask the own phone for a message that could not be decrypted, when it still has not decrypted after a delay.
  bool AutomaticMessageRerequestFromPhone = false;
  // Privacy settings and push registration (send/privacy_settings.cpp), which read receipts depend on.
  base::Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const base::Context& ctx,
                                                                                       bool ignoreCache);
  types::PrivacySettings GetPrivacySettings(const base::Context& ctx);
  base::Result<types::PrivacySettings> SetPrivacySetting(const base::Context& ctx, const std::string& name,
                                                         const std::string& value);
  base::Status SetDefaultDisappearingTimer(const base::Context& ctx, std::chrono::nanoseconds timer);
  base::Result<binary::Node> GetServerPushNotificationConfig(const base::Context& ctx);
  base::Status RegisterForPushNotifications(const base::Context& ctx, const PushConfig& config);

  // Message secrets (msgsecret/).
  base::Result<WAWebProtobufsE2E::ReactionMessage> DecryptReaction(const base::Context& ctx,
                                                                   const events::Message& reaction);
  base::Result<WAWebProtobufsE2E::Message> DecryptComment(const base::Context& ctx, const events::Message& comment);
  base::Result<WAWebProtobufsE2E::PollVoteMessage> DecryptPollVote(const base::Context& ctx,
                                                                    const events::Message& vote);
  base::Result<WAWebProtobufsE2E::Message> DecryptSecretEncryptedMessage(const base::Context& ctx,
                                                                         const events::Message& evt);
  // Takes the key out of the given reaction.
  base::Result<WAWebProtobufsE2E::EncReactionMessage> EncryptReaction(const base::Context& ctx,
                                                                      const types::MessageInfo& rootMsgInfo,
                                                                      WAWebProtobufsE2E::ReactionMessage& reaction);
  base::Result<WAWebProtobufsE2E::Message> EncryptComment(const base::Context& ctx,
                                                          const types::MessageInfo& rootMsgInfo,
                                                          const WAWebProtobufsE2E::Message& comment);
  base::Result<WAWebProtobufsE2E::PollUpdateMessage> EncryptPollVote(const base::Context& ctx,
                                                                     const types::MessageInfo& pollInfo,
                                                                     const WAWebProtobufsE2E::PollVoteMessage& vote);
  std::pair<WAWebProtobufsE2E::Message, std::optional<base::Error>> BuildPollVote(
      const base::Context& ctx, const types::MessageInfo& pollInfo, const std::vector<std::string>& optionNames);
  WAWebProtobufsE2E::Message BuildPollCreation(const std::string& name, const std::vector<std::string>& optionNames,
                                               int selectableOptionCount);

  // Privacy tokens (tctoken/).

  // Users, devices, profiles and presence (usync/).
  // The answers come back also when storing the LID pairs they reveal fails, beside that error.
  std::pair<std::vector<types::IsOnWhatsAppResponse>, base::Status> IsOnWhatsApp(
      const base::Context& ctx, const std::vector<std::string>& phones);
  base::Result<std::unordered_map<types::JID, types::UserInfo, types::JIDHash>> GetUserInfo(
      const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx, const std::vector<types::JID>& jids);
  base::Result<std::vector<types::JID>> GetUserDevicesContext(const base::Context& ctx,
                                                              const std::vector<types::JID>& jids);
  // Nullopt without error: the picture did not change. A filled result with attribute problems rides in the error's
  // payload (types::ProfilePictureInfo), as do the link targets below.
  base::Result<std::optional<types::ProfilePictureInfo>> GetProfilePictureInfo(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params = {});
  base::Result<types::BusinessProfile> GetBusinessProfile(const base::Context& ctx, const types::JID& jid);
  base::Result<types::BusinessMessageLinkTarget> ResolveBusinessMessageLink(const base::Context& ctx,
                                                                            std::string_view code);
  base::Result<types::ContactQRLinkTarget> ResolveContactQRLink(const base::Context& ctx, std::string_view code);
  base::Result<std::string> GetContactQRLink(const base::Context& ctx, bool revoke);
  base::Status SetStatusMessage(const base::Context& ctx, const types::SetStatusInput& status);
  base::Result<types::Blocklist> GetBlocklist(const base::Context& ctx);
  base::Result<types::Blocklist> UpdateBlocklist(const base::Context& ctx, const types::JID& jid,
                                                 const events::BlocklistChangeAction& action);
  // A subscription without privacy token fails instead of going out without one.
  bool ErrorOnSubscribePresenceWithoutToken = false;
  base::Status SendPresence(const base::Context& ctx, const types::Presence& state);
  base::Status SubscribePresence(const base::Context& ctx, const types::JID& jid);
  base::Status SendChatPresence(const base::Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                const types::ChatPresenceMedia& media);
  base::Result<types::OrderDetails> GetOrderDetails(const base::Context& ctx, std::string_view orderID,
                                                    std::string_view tokenBase64);
  base::Result<std::vector<types::BotListInfo>> GetBotListV2(const base::Context& ctx);
  base::Result<std::vector<types::BotProfileInfo>> GetBotProfiles(const base::Context& ctx,
                                                                  const std::vector<types::BotListInfo>& botInfo);

  // Groups (groups/).
  base::Result<types::GroupInfo> GetGroupInfo(const base::Context& ctx, const types::JID& jid);
  base::Result<std::vector<types::GroupInfo>> GetJoinedGroups(const base::Context& ctx);
  groups::Partial<types::GroupInfo> GetGroupInfoFromInvite(const base::Context& ctx, const types::JID& jid,
                                                           const types::JID& inviter, const std::string& code,
                                                           int64_t expiration);
  groups::Partial<types::GroupInfo> GetGroupInfoFromLink(const base::Context& ctx, const std::string& code);
  groups::Partial<types::GroupInfo> CreateGroup(const base::Context& ctx, const groups::ReqCreateGroup& req);
  base::Status LeaveGroup(const base::Context& ctx, const types::JID& jid);
  base::Result<std::vector<types::GroupParticipant>> UpdateGroupParticipants(
      const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
      const groups::ParticipantChange& action);
  base::Result<std::vector<types::GroupParticipantRequest>> GetGroupRequestParticipants(const base::Context& ctx,
                                                                                         const types::JID& jid);
  base::Result<std::vector<types::GroupParticipant>> UpdateGroupRequestParticipants(
      const base::Context& ctx, const types::JID& jid, const std::vector<types::JID>& participantChanges,
      const groups::ParticipantRequestChange& action);
  // An absent image removes the photo.
  base::Result<std::string> SetGroupPhoto(const base::Context& ctx, const types::JID& jid,
                                          const std::optional<Bytes>& avatar);
  base::Status SetGroupName(const base::Context& ctx, const types::JID& jid, const std::string& name);
  base::Status SetGroupTopic(const base::Context& ctx, const types::JID& jid, const std::string& previousID,
                             const std::string& newID, const std::string& topic);
  base::Status SetGroupDescription(const base::Context& ctx, const types::JID& jid, const std::string& description);
  base::Status SetGroupLocked(const base::Context& ctx, const types::JID& jid, bool locked);
  base::Status SetGroupAnnounce(const base::Context& ctx, const types::JID& jid, bool announce);
  base::Status SetGroupJoinApprovalMode(const base::Context& ctx, const types::JID& jid, bool mode);
  base::Status SetGroupMemberAddMode(const base::Context& ctx, const types::JID& jid,
                                     const types::GroupMemberAddMode& mode);
  base::Result<std::string> GetGroupInviteLink(const base::Context& ctx, const types::JID& jid, bool reset);
  base::Result<types::JID> JoinGroupWithLink(const base::Context& ctx, const std::string& code);
  base::Status JoinGroupWithInvite(const base::Context& ctx, const types::JID& jid, const types::JID& inviter,
                                   const std::string& code, int64_t expiration);
  base::Status LinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child);
  base::Status UnlinkGroup(const base::Context& ctx, const types::JID& parent, const types::JID& child);
  groups::Partial<std::vector<types::GroupLinkTarget>> GetSubGroups(const base::Context& ctx,
                                                                    const types::JID& community);
  base::Result<std::vector<types::JID>> GetLinkedGroupsParticipants(const base::Context& ctx,
                                                                    const types::JID& community);

  // Newsletters and MEX queries (newsletter/).
  base::Result<std::optional<types::NewsletterMetadata>> GetNewsletterInfo(const base::Context& ctx,
                                                                           const types::JID& jid);
  base::Result<std::optional<types::NewsletterMetadata>> GetNewsletterInfoWithInvite(const base::Context& ctx,
                                                                                     std::string_view key);
  base::Result<std::vector<types::NewsletterMetadata>> GetSubscribedNewsletters(const base::Context& ctx);
  base::Result<types::NewsletterMetadata> CreateNewsletter(const base::Context& ctx,
                                                           const CreateNewsletterParams& params);
  base::Status FollowNewsletter(const base::Context& ctx, const types::JID& jid);
  base::Status UnfollowNewsletter(const base::Context& ctx, const types::JID& jid);
  base::Status NewsletterToggleMute(const base::Context& ctx, const types::JID& jid, bool mute);
  base::Result<std::chrono::seconds> NewsletterSubscribeLiveUpdates(const base::Context& ctx, const types::JID& jid);
  base::Status NewsletterMarkViewed(const base::Context& ctx, const types::JID& jid,
                                    const std::vector<int64_t>& serverIDs);
  base::Status NewsletterSendReaction(const base::Context& ctx, const types::JID& jid, int64_t serverID,
                                      std::string_view reaction, std::string messageID);
  base::Result<std::vector<types::NewsletterMessage>> GetNewsletterMessages(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params);
  base::Result<std::vector<types::NewsletterMessage>> GetNewsletterMessageUpdates(
      const base::Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params);
  base::Status AcceptTOSNotice(const base::Context& ctx, std::string_view noticeID, std::string_view stage);

  // Calls (call/).
  base::Status RejectCall(const base::Context& ctx, const types::JID& callFrom, const std::string& callID);

  // Sending (send/).
  // Attach a reporting token to qualifying one-to-one and group messages.
  bool SendReportingTokens = false;
  // The response is filled as far as the send got, also beside an error. At most one extra may be given.
  std::pair<SendResponse, base::Status> SendMessage(const base::Context& ctx, const types::JID& to,
                                                    WAWebProtobufsE2E::Message& message,
                                                    std::vector<SendRequestExtra> extra = {});
  std::string GenerateMessageID();
  static int64_t GenerateFacebookMessageID();
  base::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const base::Context& ctx);
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                                const std::string& id) const;
  WAWebProtobufsE2E::Message BuildRevoke(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  WAWebProtobufsE2E::Message BuildReaction(const types::JID& chat, const types::JID& sender, const std::string& id,
                                           const std::string& reaction) const;
  WAWebProtobufsE2E::Message BuildEdit(const types::JID& chat, const std::string& id,
                                       const WAWebProtobufsE2E::Message& newContent) const;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;
  WAWebProtobufsE2E::Message BuildHistorySyncRequest(const types::MessageInfo& lastKnownMessageInfo, int count) const;
  std::pair<SendResponse, base::Status> RevokeMessage(const base::Context& ctx, const types::JID& chat,
                                                      const std::string& id);
  std::pair<SendResponse, base::Status> SendPeerMessage(const base::Context& ctx, WAWebProtobufsE2E::Message message);
  base::Status SetDisappearingTimer(const base::Context& ctx, const types::JID& chat, std::chrono::nanoseconds timer,
                                    base::Time settingTS = {});
  // Messenger-transport sends: `message` is a consumer-application or an armadillo record; `metadata` (may be null)
  // gets the franking key of this send. Of an extra, only ID, Peer and Timeout count; Sender and Chat stay empty.
  std::pair<SendResponse, base::Status> SendFBMessage(const base::Context& ctx, const types::JID& to,
                                                      const google::protobuf::Message& message,
                                                      WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
                                                      std::vector<SendRequestExtra> extra = {});

  // Media (media/).
  // The service's static content host, where sticker-pack metadata is asked for; empty: none is asked.
  std::string MediaStaticHost;
  base::Result<types::StickerPack> FetchStickerPack(const base::Context& ctx, const std::string& id);
  // Downloads: the verified plaintext, or an error; the to-file forms leave the plaintext in the caller's file.
  base::Result<Bytes> Download(const base::Context& ctx, const media::DownloadableMessage& msg,
                               const media::DownloadOptions& opts = {});
  base::Result<Bytes> DownloadAny(const base::Context& ctx, const WAWebProtobufsE2E::Message& msg,
                                  const media::DownloadOptions& opts = {});
  base::Result<Bytes> DownloadThumbnail(const base::Context& ctx, const media::DownloadableThumbnail& msg,
                                        const media::DownloadOptions& opts = {});
  base::Result<Bytes> DownloadFB(const base::Context& ctx, const WAMediaTransport::WAMediaTransport_Integral& transport,
                                 const media::MediaType& media_type, const media::DownloadOptions& opts = {});
  base::Result<Bytes> DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                            ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                            const media::MediaType& media_type, const std::string& mms_type,
                                            bool allow_no_hash = false, const media::DownloadOptions& opts = {});
  base::Result<Bytes> DownloadMediaWithOnlyPath(const base::Context& ctx, const std::string& direct_path,
                                                const media::DownloadOptions& opts = {});
  base::Status DownloadToFile(const base::Context& ctx, const media::DownloadableMessage& msg, media::File& file,
                              const media::DownloadOptions& opts = {});
  base::Status DownloadFBToFile(const base::Context& ctx, const WAMediaTransport::WAMediaTransport_Integral& transport,
                                const media::MediaType& media_type, media::File& file,
                                const media::DownloadOptions& opts = {});
  base::Status DownloadMediaWithPathToFile(const base::Context& ctx, const std::string& direct_path,
                                           ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                           const media::MediaType& media_type, const std::string& mms_type,
                                           media::File& file, bool allow_no_hash = false,
                                           const media::DownloadOptions& opts = {});
  base::Status DownloadMediaWithOnlyPathToFile(const base::Context& ctx, const std::string& direct_path,
                                               media::File& file, const media::DownloadOptions& opts = {});
  // Uploads: encrypted (in memory, or streamed through a temporary file), or plain for newsletters. A streamed upload
  // calls its reader on a thread of its own, one read at a time.
  base::Result<media::UploadResponse> Upload(const base::Context& ctx, ByteView plaintext,
                                             const media::MediaType& media_type);
  base::Result<media::UploadResponse> UploadReader(const base::Context& ctx, media::Reader& plaintext,
                                                   media::File* temp_file, const media::MediaType& media_type);
  base::Result<media::UploadResponse> UploadNewsletter(const base::Context& ctx, ByteView data,
                                                       const media::MediaType& media_type);
  base::Result<media::UploadResponse> UploadNewsletterReader(const base::Context& ctx, media::ReadSeeker& data,
                                                             const media::MediaType& media_type);
  base::Status DeleteMedia(const base::Context& ctx, const media::MediaType& media_type, const std::string& direct_path,
                           ByteView enc_file_hash, const std::string& enc_handle);
  base::Status SendMediaRetryReceipt(const base::Context& ctx, const types::MessageInfo& message, ByteView media_key);

  // Receiving (receive/).
  bool EnableDecryptedEventBuffer = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id, const std::string& type);
  base::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const base::Context& ctx, std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> notification,
      bool synchronous_storage);
  base::Status SendHistorySyncServerErrorReceipt(const base::Context& ctx, const std::string& id,
                                                 const std::string& media_key);

  // App state (appstate/).
  // Also deliver per-mutation events during a full sync.
  bool EmitAppStateEventsOnFullSync = false;
  // Log received mutations at debug level, without their action values.
  bool AppStateDebugLogs = false;
  base::Status FetchAppState(const base::Context& ctx, std::string_view name, bool full_sync, bool only_if_not_synced);
  base::Status SendAppState(const base::Context& ctx, appstate::PatchInfo patch);
  base::Status MarkNotDirty(const base::Context& ctx, std::string_view clean_type, base::Time ts);

  // The internal-operations facade (facade/): a new one on every call, over this client, which must outlive it.
  facade::DangerousInternalClient DangerousInternals();

 private:
  friend class facade::DangerousInternalClient;
  // What NewClient's caller holds; see client.cpp.
  struct Owner;
  // Stops the connection and every worker, waiting for them but the calling thread. Run when the caller's last
  // reference goes, and again by the destructor.
  void shutdown();

  friend void testing::SetService(Client& client, ServiceEndpoint service);
  friend class testing::Internals;
  media::HostSettings mediaHostSettings() const;

  // Nodes that found the handler queue full wait here, in arrival order, for one drainer task. Once something
  // waits, later nodes queue behind it, so overflow never reorders nodes nor starts a task per node.
  struct Overflow {
    std::mutex mu;
    std::deque<binary::Node> pending;  // guarded by mu
    bool draining = false;             // guarded by mu
  };

  Client() = default;

  // The core as the features see it.
  base::Status sendNode(const base::Context& ctx, const binary::Node& node) override;
  SentPayload sendNodeAndGetData(const base::Context& ctx, const binary::Node& node) override;
  base::Result<binary::Node> sendIQ(const base::Context& ctx, infoQuery query) override;
  bool registerNodeHandler(std::string tag, NodeHandler handler) override;
  // True when a handler reported failure or threw.
  bool dispatchEvent(const events::Event& evt) override;
  void dispatchLifecycleEvent(events::Event evt) override;
  bool runTask(std::function<void(Core&)> fn) override;
  store::Device& device() override { return *Store; }
  SignalState& signalState() override { return *signalState_; }
  const log::LoggerPtr& logger() const override { return Log; }
  const Timings& timings() const override { return Timing; }
  std::shared_ptr<http::Client> mediaHTTPClient() const override;
  bool loggedIn() const override { return isLoggedIn.load(); }
  void setPaired(bool value) override { paired = value; }
  void setServerTimeOffset(std::chrono::nanoseconds offset) override { serverTimeOffset = offset.count(); }
  void expectDisconnect() override {
    forceAutoReconnect = false;
    expectedDisconnect.Set();
  }
  base::Chan<std::monostate> expectedDisconnectWait() const override { return expectedDisconnect.Wait(); }
  void disconnect() override { Disconnect(); }
  void storeLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second) override {
    StoreLIDPNMapping(ctx, first, second);
  }
  std::string generateRequestID() override;
  base::Result<base::Chan<binary::Node>> sendIQAsync(const base::Context& ctx, infoQuery query) override;
  base::Result<binary::Node> sendNodeAndWaitResponse(const base::Context& ctx, const binary::Node& node,
                                                     std::chrono::milliseconds timeout) override;
  base::Result<PreKeyResponses> fetchPreKeys(const base::Context& ctx, const std::vector<types::JID>& users) override;
  // The one sender of answers to received nodes (delivery/ack.cpp): the node's answer as its handling decided it,
  // sent after the handling and only when that succeeded. The senders below it are used by it alone (and by the
  // internal-operations facade); each logs its failure and returns false.
  void answerNode(const base::Context& ctx, const binary::Node& node, delivery::Answer answer);
  bool sendAck(const base::Context& ctx, const binary::Node& node, int code);
  bool sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The facade's forms: an ack sent, or withheld when the handling was cancelled; a step on the answering task.
  std::function<void(bool cancelled)> maybeDeferredAck(const base::Context& ctx, const binary::Node& node);
  void backgroundIfAsyncAck(std::function<void()> fn);
  std::atomic<uint32_t>& sendActiveReceipts() override { return sendActiveReceipts_; }
  bool registerNotificationHandler(std::string type, Run run, NotificationHandler handler) override;
  base::Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool require_participant) override;

  // Builds the features in the order of their dependencies; each registers its node and notification handlers.
  void buildFeatures();
  delivery::Answer handleNotification(const base::Context& ctx, const binary::Node& node);

  // Connection lifecycle.
  base::Status connect(const base::Context& ctx);
  base::Status connectLocked(const base::Context& ctx);
  void unlockedDisconnect();
  void onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  // The reconnect loop on the executor; it keeps the client alive only while it connects, not while it waits.
  static void autoReconnect(const std::weak_ptr<Client>& weak, const base::Context& ctx);
  // The reconnect loops running now, by thread. Disconnect waits until none is left (but its own caller's), so an
  // owner that disconnected and lets go is the last to hold the client. Shared with the loops: a loop leaves after
  // its last use of the client, which may have been the last reference to it.
  struct ReconnectLoops {
    std::mutex mu;
    std::condition_variable left;            // a loop ended
    std::multiset<std::thread::id> running;  // guarded by mu
    // Counts the calling thread's loop for as long as it lives.
    class Running {
     public:
      explicit Running(std::shared_ptr<ReconnectLoops> loops);
      ~Running();
      Running(const Running&) = delete;
      Running& operator=(const Running&) = delete;

     private:
      std::shared_ptr<ReconnectLoops> loops_;
    };
  };
  void waitForReconnectLoops();
  void startAutoReconnect(const base::Context& ctx);
  // runTask for the client's own work.
  bool runClientTask(std::function<void(Client&)> fn);
  base::Chan<std::monostate> getSocketWaitChan();
  void closeSocketWaitChan();

  // Requests.
  // A query's answer queue and what sending it gave: its payload, and the error of a failed send (the payload is
  // kept when the query was encoded, and the waiter is then already dropped).
  struct AsyncIQ {
    base::Chan<binary::Node> waiter;
    SentPayload sent;
  };
  AsyncIQ sendIQAsyncAndGetData(const base::Context& ctx, infoQuery& query);
  base::Chan<binary::Node> waitResponse(const std::string& id) override;
  void cancelResponse(const std::string& id, const base::Chan<binary::Node>& ch) override;
  // True when the node answered a waiting request: it has then moved into that request's waiter.
  bool receiveResponse(const base::Context& ctx, binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  base::Result<binary::Node> retryFrame(const base::Context& ctx, const std::string& action, const std::string& id,
                                        const binary::Node& interrupted, std::chrono::milliseconds timeout,
                                        const Bytes& data) override;
  std::string getUnifiedSessionID() const;
  void sendUnifiedSession() override;

  // Handshake.
  base::Result<NodeQueue> doHandshake(const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeral);
  base::Status verifyServerCert(ByteView cert_payload, ByteView static_key) const;

  // Pre-keys.
  base::Result<int> getServerPreKeyCount(const base::Context& ctx);
  void uploadPreKeys(const base::Context& ctx, bool initial_upload);
  std::optional<std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash>> fetchPreKeysNoError(
      const base::Context& ctx, const std::vector<types::JID>& users) override;

  // Node handlers owned by the connection itself, registered by registerConnectionHandlers.
  void registerConnectionHandlers();
  void handleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  void handleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void handleStreamError(const base::Context& ctx, const binary::Node& node);
  void handleIB(const base::Context& ctx, const binary::Node& node);

  // Frames and the handler queue.
  void handleFrame(const base::Context& ctx, Bytes frame, const NodeQueue& queue,
                   const std::shared_ptr<Overflow>& overflow);
  void handlerQueueLoop(const base::Context& evt_ctx, const base::Context& conn_ctx, NodeQueue queue,
                        base::Chan<std::monostate> done);
  void keepAliveLoop(const base::Context& evt_ctx, const base::Context& conn_ctx);
  std::pair<bool, bool> sendKeepAlive(const base::Context& conn_ctx);
  void postLogin(const base::Context& ctx);
  void refreshCAT(const base::Context& ctx);
  std::string logNode(const binary::Node& node) const;

  // Callbacks from the socket's own threads hold this shared while they run; the destructor takes it exclusively,
  // so it waits for a running callback and no callback starts afterwards. The callbacks never hold a reference to
  // the client, so it is never destroyed on one of the socket's threads.
  struct CallbackGuard {
    std::shared_mutex mu;
    bool alive = true;  // guarded by mu
  };
  std::shared_ptr<CallbackGuard> callbacks_ = std::make_shared<CallbackGuard>();

  log::LoggerPtr recvLog;
  log::LoggerPtr sendLog;

  // Media transfers, the dial of a paired device, the dial before pairing. They share one transport at first.
  void applyTransport(http::Transport transport, const SetProxyOptions& options);
  mutable std::mutex httpClientsLock;  // guards the three pointers: a setter may run while a dial reads them
  std::shared_ptr<http::Client> mediaHTTP;
  std::shared_ptr<http::Client> websocketHTTP;
  std::shared_ptr<http::Client> preLoginHTTP;
  ServiceEndpoint service_;

  // Lock order: socketLock, then responseWaitersLock; no other client lock is taken inside responseWaitersLock.
  mutable std::shared_mutex socketLock;
  std::shared_ptr<socket::NoiseSocket> socket_;                 // guarded by socketLock
  base::Chan<std::monostate> socketWait{0};                     // guarded by socketLock
  std::optional<base::Chan<std::monostate>> handlerQueueWait;  // guarded by socketLock
  std::atomic<bool> isLoggedIn{false};
  std::atomic<bool> paired{false};
  base::ManualResetEvent expectedDisconnect;
  std::atomic<bool> forceAutoReconnect{false};
  std::shared_ptr<ReconnectLoops> reconnectLoops_ = std::make_shared<ReconnectLoops>();
  mutable std::mutex lastSuccessLock;
  base::Time lastSuccessfulConnect;  // guarded by lastSuccessLock
  std::string uniqueID;
  std::atomic<uint64_t> idCounter{0};
  std::atomic<int64_t> serverTimeOffset{0};
  std::atomic<uint32_t> sendActiveReceipts_{0};

  std::mutex responseWaitersLock;
  std::map<std::string, base::Chan<binary::Node>> responseWaiters;  // guarded by responseWaitersLock

  // Filled while the client is built and frozen by the first connect; read without a lock afterwards (the threads
  // that read it start after the freeze).
  std::map<std::string, NodeHandler, std::less<>> nodeHandlers;
  std::atomic<bool> nodeHandlersFrozen{false};
  // Notification handlers by "type", filled and frozen like the node handlers.
  struct NotificationRoute {
    Run run;
    NotificationHandler handler;
  };
  std::map<std::string, NotificationRoute, std::less<>> notificationHandlers;

  struct HandlerEntry {
    EventHandler fn;
    uint32_t id;
  };
  using HandlerList = std::vector<HandlerEntry>;
  // Replaced whole on every change, so a dispatch calls the handlers on the snapshot it took, without the lock.
  std::mutex eventHandlersLock;
  std::shared_ptr<const HandlerList> eventHandlers = std::make_shared<HandlerList>();  // guarded by eventHandlersLock
  // The threads inside an event handler now (see Owner).
  base::Visits handlerCalls_;
  // Where the owner's release ends the client when it lets go inside a handler; outlives the client.
  base::TaskGroup* endings_ = nullptr;

  // Closed when the client is being destroyed: the reconnect loop stops and no new connection starts.
  base::Chan<std::monostate> closing_{0};

  std::mutex uploadPreKeysLock;
  base::Time lastPreKeyUpload;  // guarded by uploadPreKeysLock

  // The Signal library context and the Signal lock (lock order: send lock -> Signal lock -> SQLite transaction).
  std::unique_ptr<SignalState> signalState_;

  // Threads. Short tasks (acks, receipts, uploads, reconnects, the post-login work) run on the executor; connection
  // events leave through the strand, one at a time and in order; node handlers run on the handler worker; each
  // connection has its keep-alive and handler-queue loops in `loops_`. The destructor stops them in the reverse order.
  std::unique_ptr<base::Executor> tasks_;
  std::unique_ptr<base::Strand> lifecycleEvents_;
  std::unique_ptr<HandlerWorker> handlers_;
  std::unique_ptr<base::TaskGroup> loops_;

  // The features' own objects, built by buildFeatures; the workers above are stopped before any of them goes.

  // Pairing (pair/).
  std::unique_ptr<pair::Pairing> pair_;

  // Acks, receipts and retries (delivery/), with the privacy-settings cache they read.
  std::unique_ptr<send::PrivacySettingsCache> privacySettings_;
  std::unique_ptr<delivery::Receipts> receipts_;
  std::unique_ptr<delivery::RecentMessages> recentMessages_;
  std::unique_ptr<delivery::RetryCounter> incomingRetries_;
  std::unique_ptr<delivery::SessionRecreateHistory> sessionRecreates_;
  std::unique_ptr<delivery::RetryResend> retryResend_;
  std::unique_ptr<delivery::RetryRequests> retryRequests_;

  // Message secrets (msgsecret/).
  std::unique_ptr<msgsecret::MessageSecrets> messageSecrets_;

  // Privacy tokens (tctoken/).
  std::unique_ptr<tctoken::PrivacyTokens> privacyTokens_;
  std::unique_ptr<tctoken::CSTokens> csTokens_;

  // Users, devices, profiles and presence (usync/).
  std::unique_ptr<usync::Users> users_;

  // Groups (groups/).
  std::unique_ptr<groups::Groups> groups_;

  // Newsletters and MEX queries (newsletter/).
  std::unique_ptr<newsletter::Newsletters> newsletters_;

  // Calls (call/).
  std::unique_ptr<call::Calls> calls_;

  // Sending (send/).
  std::unique_ptr<send::Sender> sender_;
  std::unique_ptr<send::MessengerSender> messengerSender_;

  // Media (media/).
  std::unique_ptr<media::Media> media_;

  // Receiving (receive/).
  std::unique_ptr<receive::Receiver> receiver_;
  std::unique_ptr<notification::Notifications> notifications_;
  std::unique_ptr<notification::DeviceLists> deviceLists_;
  std::unique_ptr<notification::NewsletterNotifications> newsletterNotifications_;

  // App state (appstate/).
  std::unique_ptr<appstate::AppStateSync> appState_;
};

}  // namespace pellix
