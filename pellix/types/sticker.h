// The JSON metadata of a sticker pack. Each sticker is a downloadable media item.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "pellix/types/json_forms.h"

namespace pellix::types {

// One sticker, with its keys and hashes held as raw bytes. In the JSON they are standard base64
// with padding, so "AQI=" becomes the bytes 01 02 and "AQI" is refused.
struct StickerPackItem {
  StdBase64Bytes MediaKey;
  StdBase64Bytes EncFileHash;
  StdBase64Bytes FileHash;
  std::string DirectPath;
  std::string URL;
  // A number of bytes, handed out as such by GetFileSizeBytes. The pack's own FileSize has the
  // same JSON key but is text.
  int64_t FileSize = 0;
  std::string MimeType;
  int64_t Height = 0;
  int64_t Width = 0;
  std::vector<std::string> Emojis;
  std::string AccessibilityText;
  std::string Handle;
  // No getter hands this hash out; the two hashes that the getters offer are FileHash and
  // EncFileHash.
  StdBase64Bytes StickerHashWithoutMeta;
  std::string PreviewWebpID;

  // What the media download asks of any downloadable item.
  const std::string& GetDirectPath() const { return DirectPath; }
  // Returns the decoded bytes, not the base64 text. Like the other getters that return a
  // reference, it points into the item, so the result must not outlive it, and a later change to
  // the field shows through.
  const std::string& GetMediaKey() const { return MediaKey; }
  // The getter and field names differ here, and both hashes have the same type, so swapping the
  // two would still compile. FileHash belongs to this getter and EncFileHash to the next: with
  // "BA==" as file-hash, this one returns the byte 04.
  const std::string& GetFileSHA256() const { return FileHash; }
  const std::string& GetFileEncSHA256() const { return EncFileHash; }
  int64_t GetFileSizeBytes() const { return FileSize; }

  // The table holds pointers to members, not to an object, so one description serves both reading
  // and writing. Its order is the order of the keys in the output. Keys are spelled out because
  // they do not follow one pattern: "mimetype" has no hyphen, while "media-key" has.
  static constexpr auto Fields() {
    using base::json::Field;
    using S = StickerPackItem;
    return std::tuple{Field{.name = "MediaKey", .key = "media-key", .member = &S::MediaKey},
                      Field{.name = "EncFileHash", .key = "enc-file-hash", .member = &S::EncFileHash},
                      Field{.name = "FileHash", .key = "file-hash", .member = &S::FileHash},
                      Field{.name = "DirectPath", .key = "direct-path", .member = &S::DirectPath},
                      Field{.name = "URL", .key = "url", .member = &S::URL},
                      Field{.name = "FileSize", .key = "file-size", .member = &S::FileSize},
                      Field{.name = "MimeType", .key = "mimetype", .member = &S::MimeType},
                      Field{.name = "Height", .key = "height", .member = &S::Height},
                      Field{.name = "Width", .key = "width", .member = &S::Width},
                      Field{.name = "Emojis", .key = "emojis", .member = &S::Emojis},
                      Field{.name = "AccessibilityText", .key = "accessibility-text", .member = &S::AccessibilityText},
                      Field{.name = "Handle", .key = "handle", .member = &S::Handle},
                      Field{.name = "StickerHashWithoutMeta", .key = "sticker-hash-without-meta",
                            .member = &S::StickerHashWithoutMeta},
                      Field{.name = "PreviewWebpID", .key = "preview-webp-id", .member = &S::PreviewWebpID}};
  }
};

struct StickerPack {
  std::string StickerPackID;
  std::string Name;
  std::string Publisher;
  std::string Description;
  // Text here, unlike the number in StickerPackItem, so it has to be converted before being
  // compared with or added to the items' sizes.
  std::string FileSize;
  std::string ImageDataHash;
  // The service's array may hold null, which becomes an empty optional in the same position. Check
  // each slot before reading it; the vector's size counts the empty ones too.
  std::vector<std::optional<StickerPackItem>> Stickers;
  // A number rather than a bool, because the JSON carries 1 and not true. Lottie below has the
  // same form.
  int64_t Animated = 0;
  int64_t Lottie = 0;
  std::vector<std::string> PreviewImageIDs;
  std::string TrayImageID;
  std::string TrayImagePreview;

  static constexpr auto Fields() {
    using base::json::Field;
    using S = StickerPack;
    return std::tuple{Field{.name = "StickerPackID", .key = "sticker-pack-id", .member = &S::StickerPackID},
                      Field{.name = "Name", .key = "name", .member = &S::Name},
                      Field{.name = "Publisher", .key = "publisher", .member = &S::Publisher},
                      Field{.name = "Description", .key = "description", .member = &S::Description},
                      Field{.name = "FileSize", .key = "file-size", .member = &S::FileSize},
                      Field{.name = "ImageDataHash", .key = "image-data-hash", .member = &S::ImageDataHash},
                      Field{.name = "Stickers", .key = "stickers", .member = &S::Stickers},
                      Field{.name = "Animated", .key = "animated", .member = &S::Animated},
                      Field{.name = "Lottie", .key = "lottie", .member = &S::Lottie},
                      Field{.name = "PreviewImageIDs", .key = "preview-image-ids", .member = &S::PreviewImageIDs},
                      Field{.name = "TrayImageID", .key = "tray-image-id", .member = &S::TrayImageID},
                      Field{.name = "TrayImagePreview", .key = "tray-image-preview", .member = &S::TrayImagePreview}};
  }
};

}  // namespace pellix::types
