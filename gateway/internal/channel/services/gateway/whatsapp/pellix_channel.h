// The WhatsApp channel: one instance per gateway channel, owning one Pellix client and the device record behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/rate_limiter.h"
#include "base/sqlite/database.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "base/visits.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/repositories/domain_event_repository.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/gateway/channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/device_claims.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"
#include "pellix/appstate/patch_info.h"
#include "pellix/client.h"
#include "pellix/pair/qr_channel_item.h"
#include "pellix/store/device.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/types/events/event.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::channel::whatsapp {

// Test builds point the client at a scripted service through this; the shipped program never sets it.
using ClientSetup = std::function<void(pellix::Client&)>;

// The shared parts every channel of one process is made with.
// Where the process ends the clients and channels that were let go of on one of their own threads (see
// pellix::Client::NewClient): one per process, made by its wiring, which joins it (Wait) at the stop once the pool has
// let go of every channel, and which outlives every channel made with it.
using ClientEndings = base::TaskGroup;

struct PellixChannelDeps {
  std::shared_ptr<pellix::sqlstore::Container> container;
  std::shared_ptr<base::sqlite::Database> db;
  std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo;
  // Writes an event and its outbox row as one transaction; null: the repository's statements commit one by one.
  std::shared_ptr<core::unitofwork::UnitOfWork> uow;
  std::shared_ptr<repositories::RemoteProjectionRepository> remoteProjRepo;
  std::shared_ptr<repositories::MessageProjectionRepository> messageProjRepo;
  std::shared_ptr<const MediaStore> mediaStore;  // may be null
  base::log::Logger log = base::log::Default();
  std::shared_ptr<DeviceClaims> claims;  // null: devices are not tracked
  ClientSetup clientSetup{};
  std::shared_ptr<ClientEndings> endings;  // required
};

class PellixChannel final : public gateway::Channel,
                            public mapper::MediaLocator,
                            public std::enable_shared_from_this<PellixChannel> {
 public:
  // Use NewPellixChannel: it wires the client's event handler to the finished instance.
  PellixChannel(const base::Uuid& instanceID, std::string ownerID, std::string ownerRemoteID,
                const PellixChannelDeps& deps, std::shared_ptr<pellix::store::Device> device,
                std::weak_ptr<gateway::PoolEvictor> evictor);
  ~PellixChannel() override;
  PellixChannel(const PellixChannel&) = delete;
  PellixChannel& operator=(const PellixChannel&) = delete;

  // Lifecycle and pairing.
  base::Status Connect(const base::Context& ctx) override;
  base::Status Disconnect() override;
  gateway::ConnectionStatus Status() const override;
  base::Result<base::Chan<gateway::QRCodeData>> GetQRChannel(const base::Context& ctx) override;
  base::Status Logout(const base::Context& ctx) override;
  std::string GetOwnerRemoteID() const override;
  std::string GetDeviceID() const override;
  base::Uuid GetChannelID() const override;
  bool IsGroupJID(const std::string& jid) const override;

  // Contact snapshot (inbound side).
  base::Chan<gateway::ContactSnapshot> StreamContactSnapshot(const base::Context& ctx) override;

  // Inbound media: the mapper's locator.
  std::string LocateMedia(const WAWebProtobufsE2E::Message* message) override;

  // Sending, editing and deleting.
  base::Result<gateway::SendMessageResult> SendMessage(const base::Context& ctx,
                                                       const gateway::SendMessageParams& params) override;
  base::Status EditMessage(const base::Context& ctx, const std::string& chatID, const std::string& messageID,
                           const std::string& newText) override;
  base::Status DeleteMessage(const base::Context& ctx, const std::string& chatID,
                             const std::string& messageID) override;

  // Chat settings through app-state patches.
  base::Status PinChat(const base::Context& ctx, const std::string& remoteID, bool pin) override;
  base::Status MuteChat(const base::Context& ctx, const std::string& remoteID, bool mute,
                        int64_t muteEndUnixMilli) override;
  base::Status ArchiveChat(const base::Context& ctx, const std::string& remoteID, bool archive) override;
  base::Status MarkChatRead(const base::Context& ctx, const std::string& remoteID, bool read) override;

  // Lookups, avatars and presence.
  base::Result<std::vector<gateway::ContactValidation>> CheckIsOnPlatform(
      const base::Context& ctx, const std::vector<std::string>& identifiers) override;
  base::Result<std::string> GetProfilePicture(const base::Context& ctx, const std::string& contactID) override;
  base::Chan<gateway::AvatarUpdate> HydrateAvatars(const base::Context& ctx,
                                                   const std::vector<std::string>& remoteIDs) override;
  base::Result<std::optional<gateway::GroupInfo>> GetGroupInfo(const base::Context& ctx,
                                                               const std::string& groupJID) override;
  base::Result<std::optional<gateway::IndividualContactInfo>> GetIndividualContactInfo(
      const base::Context& ctx, const std::string& jid) override;
  std::string ResolvePhoneJID(const base::Context& ctx, const std::string& jid) override;
  base::Status SetPresence(const base::Context& ctx, const contracts::PresenceType& presence) override;
  base::Status SendChatPresence(const base::Context& ctx, const std::string& chatID,
                                const contracts::ChatPresenceType& presence) override;

 private:
  friend std::shared_ptr<PellixChannel> NewPellixChannel(const base::Uuid&, std::string, std::string,
                                                         const PellixChannelDeps&,
                                                         std::shared_ptr<pellix::store::Device>,
                                                         std::weak_ptr<gateway::PoolEvictor>);
  friend class PellixChannelInternals;  // tests

  // Lifecycle (own).
  void purgeStaleDevices(const base::Context& ctx);
  void forwardQRCodes(const base::Context& group, base::CancelFunc qrCancel, base::Chan<gateway::QRCodeData> out,
                      base::Chan<pellix::pair::QRChannelItem> in);
  base::Context stopContext() const;
  void setStatus(const gateway::ConnectionStatus& status);

  // Inbound events (own). True once the event's work is done: its domain events are stored. False withholds the
  // client's answer to the node behind the event, so the service delivers it again.
  bool handleEvent(const pellix::events::Event& event);
  // False when the batch's messages could not be stored: the client then takes the batch again later.
  bool applyHistorySyncBatch(const base::Context& ctx,
                             std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data);

  // Sending: the stored "channel.message_sent" event.
  // Stores events with their outbox rows in one transaction (the caller's, when ctx carries one).
  base::Status saveEvents(const base::Context& ctx, const std::vector<core::repositories::DomainEventPtr>& events);
  void emitMessageSent(const base::Context& ctx, const std::string& remoteID, const contracts::MessageType& messageType,
                       const gateway::SendMessageResult& result);

  // Chat settings: one patch, with one resync and retry on a conflict.
  base::Status sendAppStatePatch(const base::Context& ctx, const std::string& op, const std::string& remoteID,
                                 const pellix::appstate::PatchInfo& patch);
  base::Status fetchAppStateSkipValidation(const base::Context& ctx, const std::string& name);

  // Outbound builders.
  base::Result<WAWebProtobufsE2E::Message> buildMessage(const base::Context& ctx,
                                                        const gateway::SendMessageParams& params);
  base::Result<WAWebProtobufsE2E::Message> buildImageMessage(const base::Context& ctx, const std::string& mediaURL,
                                                             const std::string& mediaPath, const std::string& caption,
                                                             const std::vector<std::string>& mentionedJIDs);
  base::Result<WAWebProtobufsE2E::Message> buildVideoMessage(const base::Context& ctx, const std::string& mediaURL,
                                                             const std::string& mediaPath,
                                                             const std::string& caption);
  base::Result<WAWebProtobufsE2E::Message> buildAudioMessage(const base::Context& ctx, const std::string& mediaURL,
                                                             const std::string& mediaPath);
  base::Result<WAWebProtobufsE2E::Message> buildDocumentMessage(const base::Context& ctx,
                                                                const std::string& mediaURL,
                                                                const std::string& mediaPath,
                                                                const std::string& fileName,
                                                                const std::string& mimeType);
  base::Result<WAWebProtobufsE2E::Message> buildStickerMessage(const base::Context& ctx,
                                                               const std::string& mediaURL);
  base::Result<WAWebProtobufsE2E::Message> buildMediaMessage(const base::Context& ctx,
                                                             const contracts::MessageType& messageType,
                                                             const std::string& mediaURL,
                                                             const std::string& mediaPath,
                                                             const std::string& caption, const std::string& fileName);
  base::Result<WAWebProtobufsE2E::Message> buildStatusMessage(const base::Context& ctx,
                                                              const std::string& statusType,
                                                              const std::string& content, const std::string& caption,
                                                              const std::string& backgroundColor,
                                                              const std::string& font);
  base::Result<WAWebProtobufsE2E::Message> buildReactionMessage(const std::string& chatRemoteID, bool fromMe,
                                                                const std::string& messageID,
                                                                const std::string& senderID,
                                                                const std::string& reaction);
  base::Result<std::string> resolveMediaBytes(const base::Context& ctx, const std::string& mediaURL,
                                              const std::string& mediaPath);

  // waops: private helpers
  base::Result<pellix::media::UploadResponse> uploadMedia(const base::Context& ctx, const std::string& bytes,
                                                          const pellix::media::MediaType& mediaType,
                                                          std::string_view kind);
  // The bytes of a media message (from the media store, a "data:" URL or a download) and their upload.
  base::Result<std::pair<std::string, pellix::media::UploadResponse>> resolveAndUpload(
      const base::Context& ctx, const std::string& mediaURL, const std::string& mediaPath,
      const pellix::media::MediaType& mediaType, std::string_view kind);
  base::Result<WAWebProtobufsE2E::Message> buildPollMessage(const std::string& name,
                                                            const std::vector<std::string>& optionNames,
                                                            int64_t selectableCount);
  std::string contactDisplayName(const base::Context& ctx, const pellix::types::JID& jid);

  // Fixed at construction, read without the lock.
  const base::Uuid instanceID_;
  const std::string ownerID_;
  const std::string ownerRemoteID_;
  std::shared_ptr<pellix::Client> client_;
  const std::shared_ptr<pellix::store::Device> device_;
  const std::shared_ptr<pellix::sqlstore::Container> container_;
  const std::shared_ptr<base::sqlite::Database> db_;
  const std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo_;
  const std::shared_ptr<core::unitofwork::UnitOfWork> uow_;  // may be null
  const std::shared_ptr<repositories::RemoteProjectionRepository> remoteProjRepo_;
  const std::shared_ptr<repositories::MessageProjectionRepository> messageProjRepo_;
  const std::shared_ptr<const MediaStore> mediaStore_;  // may be null
  const base::log::Logger log_;

  mutable std::shared_mutex mu_;  // guards status_, stopCtx_ and stopCancel_
  gateway::ConnectionStatus status_ = gateway::StatusDisconnected;
  base::Context stopCtx_;
  base::CancelFunc stopCancel_;

  base::RateLimiter avatarLimiter_{40, 1};  // profile-picture lookups: 40 per second, burst 1, starting full
  const std::weak_ptr<gateway::PoolEvictor> evictor_;  // may be empty

  const std::shared_ptr<DeviceClaims> claims_;  // may be null
  std::shared_ptr<const void> claim_;           // this channel's hold on device_
  std::unique_ptr<mapper::MediaLocator> inboundMedia_;
  // Declared late: destroyed before the fields above, so their tasks end while everything they use is still there.
  base::TaskGroup tasks_;  // QR forwarders and contact snapshots
};

std::shared_ptr<PellixChannel> NewPellixChannel(const base::Uuid& instanceID, std::string ownerID,
                                               std::string ownerRemoteID, const PellixChannelDeps& deps,
                                               std::shared_ptr<pellix::store::Device> device,
                                               std::weak_ptr<gateway::PoolEvictor> evictor);

// The device-invalidated error: the platform removed this device, pairing again by QR code is the way back.
base::Error deviceInvalidatedError();

}  // namespace tolm::gateway::channel::whatsapp
