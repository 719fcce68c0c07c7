/*
 * Opens and fills the versioned envelopes that carry media inside consumer messages. Each public
 * overload only names the accessors of its owner's envelope field and hands them to one of two
 * templates. DecodeEnvelope passes them on to UnmarshalField, while SetEnvelope marshals the
 * payload and then stores or clears the record. The version is the same constant in both
 * directions, so what Set writes is what Decode accepts.
 */
#include "pellix/proto/waConsumerApplication/media_envelopes.h"

#include <utility>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAConsumerApplication {
namespace {

namespace au = pellix::proto::armadilloutil;
using google::protobuf::Message;
using WACommon::SubProtocol;

// Works for any owner type through pointers to its generated has and get members. The owner is
// passed on as a pointer and not dereferenced here, so null reaches UnmarshalField, which also
// gets the one version to accept.
template <class Owner>
base::Status DecodeEnvelope(const Owner* owner, bool (Owner::*has)() const, const SubProtocol& (Owner::*get)() const,
                            Message& out) {
  return au::UnmarshalField(owner, has, get, out, kMediaTransportVersion);
}

// The payload is marshalled before the owner is touched, so the owner changes only once the
// outcome is known. On failure the old envelope is cleared too: a caller that needs it after an
// error must keep a copy.
template <class Owner>
base::Status SetEnvelope(Owner& owner, SubProtocol* (Owner::*mutable_record)(), void (Owner::*clear)(),
                         const Message& payload) {
  auto record = au::Marshal(&payload, kMediaTransportVersion);
  if (!record) {
    (owner.*clear)();
    return base::Fail(record.error());
  }
  *(owner.*mutable_record)() = std::move(*record);
  // The record was assigned as a whole, so neither the payload nor the version of an earlier
  // envelope lingers. The mutable accessor creates the field when it was absent.
  return base::Ok();
}

}  // namespace

// The alias keeps the member pointers short. The has and get accessors must belong to the same
// field, since the compiler cannot notice a mismatched pair of the same types.
base::Status Decode(const ConsumerApplication_ImageMessage* owner, WAMediaTransport::ImageTransport& out) {
  using O = ConsumerApplication_ImageMessage;
  return DecodeEnvelope(owner, &O::has_image, &O::image, out);
}
base::Status Decode(const ConsumerApplication_StickerMessage* owner, WAMediaTransport::StickerTransport& out) {
  using O = ConsumerApplication_StickerMessage;
  return DecodeEnvelope(owner, &O::has_sticker, &O::sticker, out);
}
base::Status Decode(const ConsumerApplication_VideoMessage* owner, WAMediaTransport::VideoTransport& out) {
  using O = ConsumerApplication_VideoMessage;
  return DecodeEnvelope(owner, &O::has_video, &O::video, out);
}
base::Status Decode(const ConsumerApplication_AudioMessage* owner, WAMediaTransport::AudioTransport& out) {
  using O = ConsumerApplication_AudioMessage;
  return DecodeEnvelope(owner, &O::has_audio, &O::audio, out);
}
base::Status Decode(const ConsumerApplication_DocumentMessage* owner, WAMediaTransport::DocumentTransport& out) {
  using O = ConsumerApplication_DocumentMessage;
  return DecodeEnvelope(owner, &O::has_document, &O::document, out);
}
base::Status Decode(const ConsumerApplication_ContactMessage* owner, WAMediaTransport::ContactTransport& out) {
  using O = ConsumerApplication_ContactMessage;
  return DecodeEnvelope(owner, &O::has_contact, &O::contact, out);
}
// Has its own name because the payload is an ImageTransport held in a text message, not the
// message's main content.
base::Status DecodeThumbnail(const ConsumerApplication_ExtendedTextMessage* owner,
                             WAMediaTransport::ImageTransport& out) {
  using O = ConsumerApplication_ExtendedTextMessage;
  return DecodeEnvelope(owner, &O::has_thumbnail, &O::thumbnail, out);
}

// As with decoding, the mutable and clear accessors must name the same field; otherwise a failed
// Set would clear something other than what a successful one writes.
base::Status Set(ConsumerApplication_ImageMessage& owner, const WAMediaTransport::ImageTransport& payload) {
  using O = ConsumerApplication_ImageMessage;
  return SetEnvelope(owner, &O::mutable_image, &O::clear_image, payload);
}
base::Status Set(ConsumerApplication_StickerMessage& owner, const WAMediaTransport::StickerTransport& payload) {
  using O = ConsumerApplication_StickerMessage;
  return SetEnvelope(owner, &O::mutable_sticker, &O::clear_sticker, payload);
}
base::Status Set(ConsumerApplication_VideoMessage& owner, const WAMediaTransport::VideoTransport& payload) {
  using O = ConsumerApplication_VideoMessage;
  return SetEnvelope(owner, &O::mutable_video, &O::clear_video, payload);
}
base::Status Set(ConsumerApplication_AudioMessage& owner, const WAMediaTransport::AudioTransport& payload) {
  using O = ConsumerApplication_AudioMessage;
  return SetEnvelope(owner, &O::mutable_audio, &O::clear_audio, payload);
}
base::Status Set(ConsumerApplication_DocumentMessage& owner, const WAMediaTransport::DocumentTransport& payload) {
  using O = ConsumerApplication_DocumentMessage;
  return SetEnvelope(owner, &O::mutable_document, &O::clear_document, payload);
}
base::Status Set(ConsumerApplication_ContactMessage& owner, const WAMediaTransport::ContactTransport& payload) {
  using O = ConsumerApplication_ContactMessage;
  return SetEnvelope(owner, &O::mutable_contact, &O::clear_contact, payload);
}
base::Status SetThumbnail(ConsumerApplication_ExtendedTextMessage& owner,
                          const WAMediaTransport::ImageTransport& payload) {
  using O = ConsumerApplication_ExtendedTextMessage;
  return SetEnvelope(owner, &O::mutable_thumbnail, &O::clear_thumbnail, payload);
}

}  // namespace WAConsumerApplication
