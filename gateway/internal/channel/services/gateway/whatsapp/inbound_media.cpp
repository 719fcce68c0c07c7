/*
 * Turns the media part of a received message into a stored file and gives back its path.
 * LocateMedia picks the part through downloadableMedia, checks its declared size, downloads it
 * under a deadline, measures the bytes and hands them to the store. Whichever step stops it, the
 * caller gets empty text, so a message without media and a failed download look the same there;
 * only the log differs.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/inbound_media.h"

#include <utility>

namespace tolm::gateway::channel::whatsapp {

namespace {

template <class M>
DownloadableMedia describe(const M& part) {
  // The pointer refers into the message, so the result must not outlive it. A missing length
  // becomes 0, which passes the declared-size check.
  return DownloadableMedia{.part = &part,
                           .mimetype = part.has_mimetype() ? part.mimetype() : std::string(),
                           .declaredLength = part.has_filelength() ? part.filelength() : 0};
}

}  // namespace

std::optional<DownloadableMedia> downloadableMedia(const WAWebProtobufsE2E::Message* message) {
  if (message == nullptr) return std::nullopt;
  // Presence is tested first because protobuf's getter returns a default instance for an unset
  // part, not null.
  if (message->has_imagemessage()) return describe(message->imagemessage());
  if (message->has_videomessage()) return describe(message->videomessage());
  if (message->has_audiomessage()) return describe(message->audiomessage());
  if (message->has_documentmessage()) return describe(message->documentmessage());
  if (message->has_stickermessage()) return describe(message->stickermessage());
  return std::nullopt;
}

InboundMedia::InboundMedia(std::shared_ptr<const MediaStore> store, std::shared_ptr<MediaDownloader> downloader,
                           base::Uuid instanceID, std::function<base::Context()> stopContext, base::log::Logger log)
    : store_(std::move(store)),
      downloader_(std::move(downloader)),
      instanceID_(instanceID.String()),
      stopContext_(std::move(stopContext)),
      log_(std::move(log)) {}

std::string InboundMedia::LocateMedia(const WAWebProtobufsE2E::Message* message) {
  if (!store_ || !downloader_) return {};
  auto media = downloadableMedia(message);
  if (!media) return {};
  // Widening the cap to unsigned keeps a declared length beyond the int64 range too large instead
  // of turning it negative.
  if (media->declaredLength > static_cast<uint64_t>(kMaxMediaBytes)) {
    log_.Warn("inbound media skipped: too large", {{"instanceId", instanceID_}, {"bytes", media->declaredLength}});
    return {};
  }
  // Asked for at each download, not kept from construction, since the channel's stop context can
  // change.
  auto [ctx, cancel] = stopContext_().WithTimeout(kDownloadTimeout);
  auto bytes = downloader_->Download(ctx, *media->part, kMaxMediaBytes);
  cancel();
  if (!bytes) {
    log_.Warn("inbound media download failed",
              {{"instanceId", instanceID_}, {"mimetype", media->mimetype}, {"error", bytes.error()}});
    return {};
  }
  // The declared length is the sender's word only; what was actually received is measured as well.
  if (static_cast<int64_t>(bytes->size()) > kMaxMediaBytes) {
    log_.Warn("inbound media skipped: too large", {{"instanceId", instanceID_}, {"bytes", bytes->size()}});
    return {};
  }
  auto path = store_->Save(*bytes, media->mimetype);
  if (!path) {
    log_.Warn("inbound media save failed",
              {{"instanceId", instanceID_}, {"mimetype", media->mimetype}, {"error", path.error()}});
    return {};
  }
  return *path;
}

}  // namespace tolm::gateway::channel::whatsapp
