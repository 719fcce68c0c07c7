/*
 * Moves image and video transport records in and out of the sub-protocol records that carry them,
 * for single messages and for galleries. Reading and writing pass the same version constant to the
 * shared helpers, so the two sides stay matched. The setters marshal first and touch the target
 * only after that has succeeded.
 */
#include "pellix/proto/waArmadilloApplication/media_accessors.h"

#include <utility>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAArmadilloApplication {
namespace {

namespace au = pellix::proto::armadilloutil;
using Raven = Armadillo_Content_RavenMessage;

}  // namespace

base::Status DecodeImageMessage(const Raven* raven, WAMediaTransport::ImageTransport& out) {
  return au::UnmarshalField(raven, &Raven::has_imagemessage, &Raven::imagemessage, out, kMediaTransportVersion);
}

base::Status DecodeVideoMessage(const Raven* raven, WAMediaTransport::VideoTransport& out) {
  return au::UnmarshalField(raven, &Raven::has_videomessage, &Raven::videomessage, out, kMediaTransportVersion);
}

base::Status SetImageMessage(Raven& raven, const WAMediaTransport::ImageTransport& image) {
  // The record is complete before the message is changed, so a failure leaves raven as it was.
  auto record = au::Marshal(&image, kMediaTransportVersion);
  if (!record) return base::Fail(record.error());
  *raven.mutable_imagemessage() = std::move(*record);
  return base::Ok();
}

base::Status SetVideoMessage(Raven& raven, const WAMediaTransport::VideoTransport& video) {
  auto record = au::Marshal(&video, kMediaTransportVersion);
  if (!record) return base::Fail(record.error());
  *raven.mutable_videomessage() = std::move(*record);
  return base::Ok();
}

base::Result<std::vector<WAMediaTransport::ImageTransport>> Decode(const Armadillo_Content_ImageGalleryMessage* gallery) {
  std::vector<WAMediaTransport::ImageTransport> images;
  // A missing gallery gives an empty list and counts as success.
  if (gallery == nullptr) return images;
  images.resize(gallery->images_size());
  for (int i = 0; i < gallery->images_size(); ++i) {
    // One image that cannot be read fails the whole call, and those already decoded are dropped.
    if (auto status = au::Unmarshal(images[i], &gallery->images(i), kMediaTransportVersion); !status) {
      return base::Fail(status.error());
    }
  }
  return images;
}

base::Status Set(Armadillo_Content_ImageGalleryMessage& gallery,
                 std::span<const WAMediaTransport::ImageTransport> images) {
  // Records are collected here and swapped in at the end, so a failure halfway leaves the gallery
  // unchanged. The swap replaces the old images instead of adding to them, and an empty span
  // empties the gallery.
  google::protobuf::RepeatedPtrField<WACommon::SubProtocol> records;
  for (const auto& image : images) {
    auto record = au::Marshal(&image, kMediaTransportVersion);
    if (!record) return base::Fail(record.error());
    *records.Add() = std::move(*record);
  }
  gallery.mutable_images()->Swap(&records);
  return base::Ok();
}

}  // namespace WAArmadilloApplication
