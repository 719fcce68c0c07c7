// The kinds of media blobs, named by their key-derivation label, and the tables that tie records to them.
#pragma once

#include <string>
#include <string_view>

#include "pellix/util/bytes.h"

namespace google::protobuf {
class Message;
}

namespace pellix::types {
struct StickerPackItem;
}

namespace pellix::media {

// The HKDF info of one kind of media.
using MediaType = std::string;

inline const MediaType MediaImage = "WhatsApp Image Keys";
inline const MediaType MediaVideo = "WhatsApp Video Keys";
inline const MediaType MediaAudio = "WhatsApp Audio Keys";
inline const MediaType MediaDocument = "WhatsApp Document Keys";
inline const MediaType MediaHistory = "WhatsApp History Keys";
inline const MediaType MediaAppState = "WhatsApp App State Keys";
inline const MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The path word of a media type on the media hosts; empty for a type outside the table.
std::string mediaTypeToMMSType(std::string_view type);
// The media type of a record by its schema name (empty when absent).
MediaType classToMediaType(std::string_view record_name);
// The thumbnail media type of a record by its schema name (empty when absent).
MediaType classToThumbnailMediaType(std::string_view record_name);

// Any record that points to a blob.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual Bytes GetFileEncSHA256() const = 0;
  virtual Bytes GetFileSHA256() const = 0;
  virtual Bytes GetMediaKey() const = 0;
  // How the record names itself: its schema name for a schema record.
  virtual std::string TypeName() const = 0;
  // The record's media type: by its schema name for a schema record, the image type for a sticker-pack item, and
  // what GetMediaType says for a MediaTypeable record.
  virtual MediaType MediaTypeOf() const = 0;
};

// A record that names its own media type.
class MediaTypeable {
 public:
  virtual ~MediaTypeable() = default;
  virtual MediaType GetMediaType() const = 0;
};

// A schema record (image, video, audio, document, sticker, history-sync notification, external blob reference,
// sticker metadata, ...) read through its fields "directPath", "fileEncSHA256", "fileSHA256" and "mediaKey". The
// record must outlive the view.
class ProtoDownloadable final : public DownloadableMessage {
 public:
  explicit ProtoDownloadable(const google::protobuf::Message& record) : record_(record) {}
  std::string GetDirectPath() const override;
  Bytes GetFileEncSHA256() const override;
  Bytes GetFileSHA256() const override;
  Bytes GetMediaKey() const override;
  std::string TypeName() const override;
  MediaType MediaTypeOf() const override;

 private:
  const google::protobuf::Message& record_;
};

// One sticker of a sticker pack; always of the image type.
class StickerPackItemDownloadable final : public DownloadableMessage {
 public:
  explicit StickerPackItemDownloadable(const types::StickerPackItem& item) : item_(item) {}
  std::string GetDirectPath() const override;
  Bytes GetFileEncSHA256() const override;
  Bytes GetFileSHA256() const override;
  Bytes GetMediaKey() const override;
  std::string TypeName() const override { return "types.StickerPackItem"; }
  MediaType MediaTypeOf() const override { return MediaImage; }

 private:
  const types::StickerPackItem& item_;
};

// GetMediaType: the media type of a downloadable record, empty when none applies.
MediaType GetMediaType(const DownloadableMessage* msg);

// A record with a downloadable thumbnail, read through "thumbnailDirectPath", "thumbnailEncSHA256",
// "thumbnailSHA256" and "mediaKey".
class DownloadableThumbnail {
 public:
  explicit DownloadableThumbnail(const google::protobuf::Message& record) : record_(record) {}
  Bytes GetMediaKey() const;
  std::string GetThumbnailDirectPath() const;
  Bytes GetThumbnailEncSHA256() const;
  Bytes GetThumbnailSHA256() const;
  std::string SchemaName() const;

 private:
  const google::protobuf::Message& record_;
};

}  // namespace pellix::media
