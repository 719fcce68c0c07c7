// The protocol features, built once per client in the order of their dependencies. Each one registers its node and
// notification handlers from here, before the first connect freezes the tables.
#include "base/executor.h"
#include "base/task_group.h"
#include "pellix/appstate/app_state_sync.h"
#include "pellix/call/calls.h"
#include "pellix/client.h"
#include "pellix/delivery/receipts.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/delivery/retry_request.h"
#include "pellix/delivery/retry_resend.h"
#include "pellix/groups/groups.h"
#include "pellix/handler_worker.h"
#include "pellix/media/media.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/newsletter/newsletters.h"
#include "pellix/notification/device_notifications.h"
#include "pellix/notification/newsletter_notifications.h"
#include "pellix/notification/notifications.h"
#include "pellix/pair/pairing.h"
#include "pellix/receive/receiver.h"
#include "pellix/send/feature_neighbours.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/send/privacy_settings.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/socket/noise_socket.h"
#include "pellix/tctoken/privacy_tokens.h"
#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"

namespace pellix {

// Builds the client's features in one pass and connects them to each other and to the handler
// tables. A registered handler passes its node to a feature, and a feature that needs another
// reaches it through a reference or a callback. This sets the order: whatever is dereferenced or
// captured with get() must already be built, while a callback that captures this looks the member
// up when it runs and may name a feature built later. The last method hands out the media HTTP
// client under its lock.
void Client::buildFeatures() {
  registerNodeHandler("notification",
                      [this](const base::Context& ctx, const binary::Node& n) { return handleNotification(ctx, n); });

  // Acks, receipts and retries (delivery/).
  privacySettings_ = std::make_unique<send::PrivacySettingsCache>(static_cast<Core&>(*this), [this] { return MessengerConfig.has_value(); });
  // Both senders and the retry resend below are given *recentMessages_, so this has to be built
  // before them; moved further down, it would be dereferenced while still null.
  recentMessages_ = std::make_unique<delivery::RecentMessages>(static_cast<Core&>(*this), UseRetryMessageStore,
                                                               GetMessageForRetry, base::Clock::Real());
  // This counter and the session history after it are handed to the retry resend by dereference,
  // so both must exist by then.
  incomingRetries_ = std::make_unique<delivery::RetryCounter>(base::Clock::Real());
  sessionRecreates_ = std::make_unique<delivery::SessionRecreateHistory>(static_cast<Core&>(*this),
                                                                         base::Clock::Real());
  // Receipts come further down, once the sending feature that answers retry receipts is built.

  // Message secrets (msgsecret/).
  messageSecrets_ = std::make_unique<msgsecret::MessageSecrets>(static_cast<Core&>(*this));

  // Privacy tokens (tctoken/).
  privacyTokens_ = std::make_unique<tctoken::PrivacyTokens>(static_cast<Core&>(*this), BackgroundEventCtx,
                                                            base::Clock::Real());
  // Dereferenced when the sending feature's neighbours are put together below, alongside the
  // privacy tokens.
  csTokens_ = std::make_unique<tctoken::CSTokens>(static_cast<Core&>(*this));

  // Users, devices, profiles and presence (usync/), groups and presence subscriptions carry the contact's privacy
  // token when one is stored (none is an empty token).
  auto tc_token = [this](const base::Context& ctx, const types::JID& peer) -> base::Result<Bytes> {
    // Two layers are unpacked from this result: the outer one says whether the lookup worked, the
    // inner one whether there is a token.
    auto token = privacyTokens_->ensureTCToken(ctx, peer);
    // An error is passed on and not turned into an empty token, because an empty token already
    // means that none is stored.
    if (!token) return base::Fail(token.error());
    // A stored token of, say, 16 bytes comes back as those 16 bytes, while no token comes back as
    // a success with 0 bytes. Whoever uses this callback must look at the length too, not just at
    // the Result.
    return token->value_or(Bytes{});
  };
  // tc_token is not moved here, because the groups feature below takes it as well.
  users_ = std::make_unique<usync::Users>(static_cast<Core&>(*this), tc_token);
  // Presence and chat state take no answer.
  registerNodeHandler("presence", [this](const base::Context& ctx, const binary::Node& n) {
    users_->handlePresence(ctx, n);
    return delivery::Answer::None();
  });
  registerNodeHandler("chatstate", [this](const base::Context& ctx, const binary::Node& n) {
    users_->handleChatState(ctx, n);
    return delivery::Answer::None();
  });

  // Groups (groups/). New ids come from the sending feature, built further down (the generator is only called once
  // the client runs). Group notifications reach the parser through the notification feature.
  groups_ = std::make_unique<groups::Groups>(
      static_cast<Core&>(*this),
      groups::Groups::Deps{.ensureTCToken = tc_token, .generateMessageID = [this] { return GenerateMessageID(); }});

  // Newsletters and MEX queries (newsletter/). Reactions without an id take one from the sending feature, built
  // further down (the generator is only called once the client runs).
  newsletters_ =
      std::make_unique<newsletter::Newsletters>(static_cast<Core&>(*this), [this] { return GenerateMessageID(); });

  // Calls (call/).
  calls_ = std::make_unique<call::Calls>(static_cast<Core&>(*this), [this] { return GenerateMessageID(); });
  // The raw pointer is read from calls_ once, at this point, so calls_ must already be set and
  // must not be replaced while the handler is registered. The answer comes from the feature
  // itself, unlike for presence and chat state, where it is fixed.
  registerNodeHandler("call", [c = calls_.get()](const base::Context& ctx, const binary::Node& n) {
    return c->handleCallEvent(ctx, n);
  });

  // Media (media/).
  media_ = std::make_unique<media::Media>(static_cast<Core&>(*this), [this] { return mediaHostSettings(); });
  registerNotificationHandler("mediaretry", Core::Run::kInline, [this](const base::Context& ctx, const binary::Node& n) {
    return media_->handleMediaRetryNotification(ctx, n);
  });

  // Sending (send/).
  sender_ = std::make_unique<send::Sender>(
      static_cast<Core&>(*this),
      [this] {
        // Builds a fresh Settings from the client's fields each time it is called, so a later
        // change to AutoTrustIdentity, for example, shows up the next time the sender asks,
        // without rebuilding anything.
        return send::Sender::Settings{.AutoTrustIdentity = AutoTrustIdentity,
                                      .SendReportingTokens = SendReportingTokens,
                                      .Messenger = MessengerConfig.has_value()};
      },
      std::make_shared<send::FeatureNeighbours>(static_cast<Core&>(*this), *users_, *groups_, *privacyTokens_,
                                                *csTokens_, *messageSecrets_, *recentMessages_));
  // Needs *sender_, so it can only come after it, and the retry resend that follows needs both
  // senders.
  messengerSender_ = std::make_unique<send::MessengerSender>(static_cast<Core&>(*this), *sender_, *recentMessages_);

  // Receipts, and retry receipts both ways (delivery/): answers re-encrypt through the sending features; requests to
  // the own phone go out as peer messages.
  retryResend_ = std::make_unique<delivery::RetryResend>(
      static_cast<Core&>(*this), *recentMessages_, *incomingRetries_, *sessionRecreates_, *sender_, *messengerSender_,
      delivery::RetryResend::Deps{
          .preRetryCallback = PreRetryCallback,
          .encryptWASAMessage =
              [this](const base::Context& ctx, const std::string& id, const WAWebProtobufsE2E::Message& msg,
                     const types::JID& bot) { return messageSecrets_->encryptWASAMessage(ctx, id, msg, bot); },
          .groupMembers = [this](const base::Context& ctx,
                                 const types::JID& group) -> base::Result<std::vector<types::JID>> {
            // The lookup runs when the callback is called, not while the features are built, so it
            // sees the group data of that moment.
            auto data = groups_->getCachedGroupData(ctx, group);
            if (!data) return base::Fail(data.error());
            // Only the member list is wanted, so it is moved out of the local result and the rest
            // of the group data is dropped.
            return std::move(data->Members);
          }});
  // This dereference of retryResend_ is what pushes receipts so far down: they need the retry
  // resend, which in turn needs both senders.
  receipts_ = std::make_unique<delivery::Receipts>(static_cast<Core&>(*this), *privacySettings_, *retryResend_);
  registerNodeHandler("receipt", [this](const base::Context& ctx, const binary::Node& n) {
    return receipts_->handleReceipt(ctx, n);
  });
  // Must be built before the receive hooks below, because two of them store its raw pointer.
  retryRequests_ = std::make_unique<delivery::RetryRequests>(
      static_cast<Core&>(*this), base::Clock::Real(),
      delivery::RetryRequests::Deps{
          .settings =
              [this] {
                // The fields are filled by position, so this order must follow the order in the
                // struct. The sender's settings above are filled by name and do not have this
                // constraint.
                return delivery::RetryRequests::Settings{AutomaticMessageRerequestFromPhone, SynchronousAck,
                                                         MessengerConfig.has_value()};
              },
          .background = BackgroundEventCtx,
          .buildUnavailableMessageRequest =
              [this](const types::MessageInfo& info) {
                return BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
              },
          .sendPeerMessage = [this](const base::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
            // SendPeerMessage returns a pair, and only its second part is passed on; the first is
            // dropped. The app-state callback below does the same.
            return SendPeerMessage(ctx, msg).second;
          }});

  // Pairing (pair/).
  pair_ = std::make_unique<pair::Pairing>(static_cast<Core&>(*this), QRClientType, PrePairCallback);
  // Pairing's requests are answered by the pairing itself, as info queries; the node takes no ack.
  registerNodeHandler("iq", [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
    p->handleIQ(ctx, n);
    return delivery::Answer::None();
  });
  // What the pairing code does with the notification is not reported back: the handler returns a
  // fixed false. The crsc_continuation handler follows the same pattern, also as its own task.
  registerNotificationHandler("link_code_companion_reg", Run::kOwnTask,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                p->tryHandleCodePairNotification(ctx, n);
                                return false;
                              });
  // Runs inline and returns the pairing's own result, as the mediaretry handler does with the
  // media feature's. Switching it to the pattern of its two neighbours would lose that result.
  registerNotificationHandler("passkey_prologue_request", Run::kInline,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                return p->handlePasskeyNotification(ctx, n);
                              });
  registerNotificationHandler("crsc_continuation", Run::kOwnTask,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                p->tryHandlePasskeyContinuationNotification(ctx, n);
                                return false;
                              });

  // App state (appstate/).
  appState_ = std::make_unique<appstate::AppStateSync>(
      static_cast<Core&>(*this), appstate::SyncOptions{EmitAppStateEventsOnFullSync, AppStateDebugLogs},
      [this](const base::Context& ctx, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
        // The reference is wrapped in the same way as in the facade's
        // DownloadExternalAppStateBlob. No download options are given, in contrast to the history
        // download below, which sets a size limit.
        return media_->Download(ctx, media::ProtoDownloadable(ref));
      },
      [this](const base::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
        return SendPeerMessage(ctx, msg).second;
      });
  // Defined here but used further down, in the notification hooks. It captures only this, so the
  // copy stored there does not depend on a local of this function.
  auto fetch_app_state = [this](const base::Context& ctx, const std::string& name, bool full, bool only_if_not_synced) {
    return appState_->FetchAppState(ctx, name, full, only_if_not_synced);
  };

  // Receiving (receive/). The phone's key shares and recovery snapshots go to the app-state feature.
  {
    // hooks and history live only in this block and are moved into the receiver. Their callbacks
    // capture this, a feature pointer or nothing, so none of them refers to a local that is gone
    // when they run.
    receive::Hooks hooks{
        .settings =
            [this] {
              // Five values filled by position, so their order must match the struct. They are
              // read from the client on each call, which makes later changes visible to the
              // receiver.
              return receive::Settings{AutoTrustIdentity, EnableDecryptedEventBuffer, ManualHistorySyncDownload,
                                       DisableManualHistorySyncReceipt, MessengerConfig.has_value()};
            },
        .updatePushName = [this](const base::Context& ctx, const types::JID& user, const types::JID& alt,
                                 std::shared_ptr<types::MessageInfo> info,
                                 const std::string& name) { users_->updatePushName(ctx, user, alt, info, name); },
        .updateBusinessName = [this](const base::Context& ctx, const types::JID& user, const types::JID& alt,
                                     std::shared_ptr<types::MessageInfo> info,
                                     const std::string& name) { users_->updateBusinessName(ctx, user, alt, info, name); },
        .parseVerifiedName = [](const binary::Node& node) { return usync::parseVerifiedNameContent(node); },
        .storeLIDPNMapping = [this](const base::Context& ctx, const types::JID& a,
                                    const types::JID& b) { StoreLIDPNMapping(ctx, a, b); },
        .immediateRequestMessageFromPhone = [r = retryRequests_.get()](const base::Context& ctx,
                                                                       const types::MessageInfo& info) {
          // r was read from retryRequests_ when this hook was made. If the retry requests were
          // built after this point, the hook would keep a null pointer for good, even once the
          // member was set.
          r->immediateRequestMessageFromPhone(ctx, info);
        },
        .cancelDelayedRequestFromPhone = [r = retryRequests_.get()](const std::string& id) {
          r->cancelDelayedRequestFromPhone(id);
        },
        .decryptBotMessage = [s = messageSecrets_.get()](const base::Context& ctx, const Bytes& secret,
                                                         const WAWebProtobufsE2E::MessageSecretMessage& msg,
                                                         const types::MessageInfo& info, const std::string& id,
                                                         const types::JID& target_sender) {
          // The two protobuf fields are repacked into a messageEncryptedSecret by position, enciv
          // first and encpayload second.
          return s->decryptBotMessage(ctx, secret, messageEncryptedSecret{msg.enciv(), msg.encpayload()},
                                      info, id, target_sender);
        },
        .parseWebMessage = [this](const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& msg) {
          return ParseWebMessage(chat, msg);
        },
    };
    receive::HistoryHooks history{
        .download = [this](const base::Context& ctx, const receive::Notification& notification, uint64_t max_bytes) {
          // max_bytes comes from the receiver and is carried into the options, so the limit is
          // chosen by the caller of the hook and not here.
          return media_->Download(ctx, media::ProtoDownloadable(notification), media::DownloadOptions{.MaxBytes = max_bytes});
        },
        .refreshMediaConn = [this](const base::Context& ctx) -> base::Status {
          // Passes true for force, and the connection itself is not handed on: the receiver learns
          // only whether the refresh worked, as a Status.
          auto conn = media_->refreshMediaConn(ctx, true);
          if (!conn) return base::Fail(conn.error());
          return base::Ok();
        },
        .deleteMedia = [this](const base::Context& ctx, std::string_view media_type, const std::string& direct_path,
                              const std::string& file_enc_sha256, const std::string& enc_handle) {
          // The media type arrives as text and the hash as a std::string, so both are converted
          // for DeleteMedia. The path and the handle remain strings and go through unchanged.
          return media_->DeleteMedia(ctx, media::MediaType(media_type), direct_path, AsBytes(file_enc_sha256),
                                     enc_handle);
        },
        .encryptMediaRetryReceipt = [](const std::string& id, const std::string& media_key) {
          // Uses no client state, hence the empty capture. The id stays text, while the key is
          // passed as bytes.
          return media::encryptMediaRetryReceipt(id, AsBytes(media_key));
        },
        .handleHistoricalPushNames =
            [this](const base::Context& ctx,
                   const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Pushname>& names) {
              // Builds a container from the iterator range of the repeated field, so the users
              // feature does not receive the protobuf container itself. An empty field gives an
              // empty container, and the call is still made.
              users_->handleHistoricalPushNames(ctx, {names.begin(), names.end()});
            },
    };
    // Names the base part of the client once, so the constructors below do not need the cast
    // spelled out above.
    Core& core = *this;
    // hooks and history are moved from here, so later code must not rely on what they hold. The
    // app state is dereferenced and must therefore already be built.
    receiver_ = std::make_unique<receive::Receiver>(core, *appState_, std::move(hooks), std::move(history));
    // The pointer can be taken only now that receiver_ is set. The callback is named because two
    // node types share it.
    auto encrypted = [r = receiver_.get()](const base::Context& ctx, const binary::Node& n) {
      return r->handleEncryptedMessage(ctx, n);
    };
    registerNodeHandler("message", encrypted);
    registerNodeHandler("appdata", encrypted);
    // Status nodes go to the method for unencrypted messages, so they must not be folded into the
    // shared callback above.
    registerNodeHandler("status", [r = receiver_.get()](const base::Context& ctx, const binary::Node& n) {
      return r->handleUnencryptedMessage(ctx, n);
    });

    // Works with the device data that users_ provides, so users_ must exist. It is also built
    // before the notification hooks, because one of them stores its raw pointer.
    deviceLists_ = std::make_unique<notification::DeviceLists>(core, users_->devices());
    deviceLists_->Register();
    notification::Hooks notification_hooks{
        .fetchAppState = fetch_app_state,
        .uploadPreKeys = [this](const base::Context& ctx) { uploadPreKeys(ctx, false); },
        .resolveTCTokenStorageLID = [this](const base::Context& ctx, const types::JID& peer) {
          return privacyTokens_->resolveTCTokenStorageLID(ctx, peer);
        },
        .validateAndSetTCTokenSenderTS = [this](const types::JID& peer, base::Time stored) {
          return privacyTokens_->validateAndSetTCTokenSenderTS(peer, stored);
        },
        .getTCTokenSenderTS = [this](const types::JID& peer) { return privacyTokens_->getTCTokenSenderTS(peer); },
        .issuePrivacyTokenAndSave = [this](const types::JID& peer, base::Time sender_ts) {
          // Nothing is returned, so a failure to issue or save the token does not reach the
          // notification feature through this hook.
          privacyTokens_->issuePrivacyTokenAndSave(peer, sender_ts);
        },
        .handleOwnDevicesNotification = [d = deviceLists_.get()](const base::Context& ctx, const binary::Node& n,
                                                                 const types::JID& from) {
          d->handleOwnDevicesNotification(ctx, n, from);
        },
        .handlePrivacySettingsNotification = [this](const base::Context& ctx, const binary::Node& n) {
          // The facade's method of the same name ends in this same call, so both act on the one
          // settings cache.
          privacySettings_->handlePrivacySettingsNotification(ctx, n);
        },
        .parseGroupNotification = [this](const binary::Node& n) -> base::Result<notification::Hooks::GroupChange> {
          auto parsed = groups_->parseGroupNotification(n);
          // A notification that cannot be parsed is passed on as an error, so no half-filled
          // GroupChange is ever returned.
          if (!parsed) return base::Fail(parsed.error());
          // Repackages the parse result into the notification feature's own struct, by position:
          // event, lidPairs, redactedPhones. All three are moved out of parsed, which is not used
          // again.
          return notification::Hooks::GroupChange{std::move(parsed->event), std::move(parsed->lidPairs),
                                                  std::move(parsed->redactedPhones)};
        },
        .rotateADVSecret = [this](const base::Context& ctx) { pair_->rotateADVSecret(ctx); },
    };
    newsletterNotifications_ = std::make_unique<notification::NewsletterNotifications>(core);
    newsletterNotifications_->Register();
    // Takes the hooks by move, so they must be complete by this point. Construction and Register
    // are separate steps, as with the two features before it, and registering has to come second.
    notifications_ = std::make_unique<notification::Notifications>(core, std::move(notification_hooks));
    notifications_->Register();
  }
}

std::shared_ptr<http::Client> Client::mediaHTTPClient() const {
  // The lock covers the read of the shared pointer, so it cannot overlap with a replacement made
  // under the same lock.
  std::lock_guard lock(httpClientsLock);
  // The return value is copied before the guard lets go of the lock. The caller then holds a
  // reference of its own, so the client it received stays alive even if mediaHTTP is replaced
  // afterwards; it may be null if none is set.
  return mediaHTTP;
}

}  // namespace pellix
