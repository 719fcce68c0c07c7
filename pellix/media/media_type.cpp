/*
 * Ties message records to the media type that labels their keys, and that type to a path word for
 * the media hosts. Lookups run in two steps: "StickerMessage" gives the image label, which in turn
 * gives "image". Schema records are read by field name through protobuf reflection, so one view
 * class serves many record kinds, while sticker-pack items forward to their own getters. A failed
 * lookup yields an empty value rather than an error, so callers must test for it.
 */
#include "pellix/media/media_type.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>

#include "pellix/types/sticker.h"

namespace pellix::media {

namespace {

// Built once, on the first call. The std::less<> comparator lets find take a string_view without
// building a std::string.
const std::map<std::string, std::string, std::less<>>& MMSTypes() {
  static const std::map<std::string, std::string, std::less<>> table{
      {MediaImage, "image"},
      {MediaVideo, "video"},
      {MediaAudio, "audio"},
      {MediaDocument, "document"},
      {MediaHistory, "md-msg-hist"},
      {MediaAppState, "md-app-state"},
      {MediaStickerPack, "sticker-pack"},
      {MediaLinkThumbnail, "thumbnail-link"},
  };
  return table;
}

// Keyed by the bare schema name, without its package. Several records may share a type, as the
// sticker ones do with images.
const std::map<std::string, MediaType, std::less<>>& ClassTable() {
  static const std::map<std::string, MediaType, std::less<>> table{
      {"ImageMessage", MediaImage},
      {"AudioMessage", MediaAudio},
      {"VideoMessage", MediaVideo},
      {"DocumentMessage", MediaDocument},
      {"StickerMessage", MediaImage},
      {"StickerMetadata", MediaImage},
      {"StickerPackMessage", MediaStickerPack},
      {"HistorySyncNotification", MediaHistory},
      {"ExternalBlobReference", MediaAppState},
  };
  return table;
}

// A string or bytes field of the record by name; empty when the record has no such field or it is unset.
std::string Field(const google::protobuf::Message& m, const char* name) {
  const auto* field = m.GetDescriptor()->FindFieldByName(name);
  // Reflection requires a getter that matches the field, so a repeated or differently typed one is
  // turned away before GetString. CPPTYPE_STRING covers both string and bytes fields.
  if (field == nullptr || field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return {};
  }
  return m.GetReflection()->GetString(m, field);
}

Bytes FieldBytes(const google::protobuf::Message& m, const char* name) { return ToBytes(Field(m, name)); }

}  // namespace

std::string mediaTypeToMMSType(std::string_view type) {
  auto it = MMSTypes().find(type);
  return it == MMSTypes().end() ? std::string() : it->second;
}

MediaType classToMediaType(std::string_view record_name) {
  auto it = ClassTable().find(record_name);
  return it == ClassTable().end() ? MediaType() : it->second;
}

MediaType classToThumbnailMediaType(std::string_view record_name) {
  return record_name == "ExtendedTextMessage" ? MediaLinkThumbnail : MediaType();
}

std::string ProtoDownloadable::GetDirectPath() const { return Field(record_, "directPath"); }
Bytes ProtoDownloadable::GetFileEncSHA256() const { return FieldBytes(record_, "fileEncSHA256"); }
Bytes ProtoDownloadable::GetFileSHA256() const { return FieldBytes(record_, "fileSHA256"); }
Bytes ProtoDownloadable::GetMediaKey() const { return FieldBytes(record_, "mediaKey"); }
std::string ProtoDownloadable::TypeName() const { return record_.GetDescriptor()->full_name(); }
// Uses name(), not full_name() as TypeName does: a package prefix would make the lookup in
// ClassTable miss.
MediaType ProtoDownloadable::MediaTypeOf() const { return classToMediaType(record_.GetDescriptor()->name()); }

std::string StickerPackItemDownloadable::GetDirectPath() const { return item_.GetDirectPath(); }
Bytes StickerPackItemDownloadable::GetFileEncSHA256() const { return ToBytes(item_.GetFileEncSHA256()); }
Bytes StickerPackItemDownloadable::GetFileSHA256() const { return ToBytes(item_.GetFileSHA256()); }
Bytes StickerPackItemDownloadable::GetMediaKey() const { return ToBytes(item_.GetMediaKey()); }

MediaType GetMediaType(const DownloadableMessage* msg) {
  if (msg == nullptr) return {};
  return msg->MediaTypeOf();
}

// The thumbnail has no key field of its own: it is read from "mediaKey", as for the main file, and
// only the path and hashes have separate fields.
Bytes DownloadableThumbnail::GetMediaKey() const { return FieldBytes(record_, "mediaKey"); }
std::string DownloadableThumbnail::GetThumbnailDirectPath() const { return Field(record_, "thumbnailDirectPath"); }
Bytes DownloadableThumbnail::GetThumbnailEncSHA256() const { return FieldBytes(record_, "thumbnailEncSHA256"); }
Bytes DownloadableThumbnail::GetThumbnailSHA256() const { return FieldBytes(record_, "thumbnailSHA256"); }
// The bare name, the form classToThumbnailMediaType compares against.
std::string DownloadableThumbnail::SchemaName() const { return record_.GetDescriptor()->name(); }

}  // namespace pellix::media
