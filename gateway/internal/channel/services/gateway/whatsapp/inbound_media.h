// From a received message to a file in the media store: which part is downloaded, the size cap and the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/uuid.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp {

// The part of a message that is downloaded, with what the sender declared about it.
struct DownloadableMedia {
  const google::protobuf::Message* part = nullptr;  // an image, video, audio, document or sticker message
  std::string mimetype;
  uint64_t declaredLength = 0;
};

// The image, video, audio, document or sticker part, the first present in that order; nullopt for none.
std::optional<DownloadableMedia> downloadableMedia(const WAWebProtobufsE2E::Message* message);

// Fetches and decrypts one media part. Implementations stop with an error once more than maxBytes have arrived.
class MediaDownloader {
 public:
  virtual ~MediaDownloader() = default;
  virtual base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& part,
                                             int64_t maxBytes) = 0;
};

// The media locator of one channel. Blocks the calling event task for at most the download time-out plus the write.
class InboundMedia final : public mapper::MediaLocator {
 public:
  static constexpr std::chrono::seconds kDownloadTimeout{45};

  // stopContext gives the channel's current stop context, so that a disconnect also ends a download.
  InboundMedia(std::shared_ptr<const MediaStore> store, std::shared_ptr<MediaDownloader> downloader,
               base::Uuid instanceID, std::function<base::Context()> stopContext, base::log::Logger log);

  // The stored path, or empty text when there is nothing to store or anything failed (logged as a warning).
  std::string LocateMedia(const WAWebProtobufsE2E::Message* message) override;

 private:
  std::shared_ptr<const MediaStore> store_;
  std::shared_ptr<MediaDownloader> downloader_;
  std::string instanceID_;
  std::function<base::Context()> stopContext_;
  base::log::Logger log_;
};

}  // namespace tolm::gateway::channel::whatsapp
