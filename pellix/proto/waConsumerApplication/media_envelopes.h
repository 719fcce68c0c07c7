// The media of consumer content travel as envelopes of version 1 around media-transport messages. These open and
// fill them; the thumbnail of a link preview is an ImageTransport too.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace WAConsumerApplication {

inline constexpr int32_t kMediaTransportVersion = 1;

// A null `owner`, or one without the envelope, reads as version 0. `out` is reset first.
base::Status Decode(const ConsumerApplication_ImageMessage* owner, WAMediaTransport::ImageTransport& out);
base::Status Decode(const ConsumerApplication_StickerMessage* owner, WAMediaTransport::StickerTransport& out);
base::Status Decode(const ConsumerApplication_VideoMessage* owner, WAMediaTransport::VideoTransport& out);
base::Status Decode(const ConsumerApplication_AudioMessage* owner, WAMediaTransport::AudioTransport& out);
base::Status Decode(const ConsumerApplication_DocumentMessage* owner, WAMediaTransport::DocumentTransport& out);
base::Status Decode(const ConsumerApplication_ContactMessage* owner, WAMediaTransport::ContactTransport& out);
base::Status DecodeThumbnail(const ConsumerApplication_ExtendedTextMessage* owner,
                             WAMediaTransport::ImageTransport& out);

// Replaces the envelope with a new one of version 1 around `payload`. When `payload` cannot be encoded the envelope
// is left absent and the encoder's error returned.
base::Status Set(ConsumerApplication_ImageMessage& owner, const WAMediaTransport::ImageTransport& payload);
base::Status Set(ConsumerApplication_StickerMessage& owner, const WAMediaTransport::StickerTransport& payload);
base::Status Set(ConsumerApplication_VideoMessage& owner, const WAMediaTransport::VideoTransport& payload);
base::Status Set(ConsumerApplication_AudioMessage& owner, const WAMediaTransport::AudioTransport& payload);
base::Status Set(ConsumerApplication_DocumentMessage& owner, const WAMediaTransport::DocumentTransport& payload);
base::Status Set(ConsumerApplication_ContactMessage& owner, const WAMediaTransport::ContactTransport& payload);
base::Status SetThumbnail(ConsumerApplication_ExtendedTextMessage& owner,
                          const WAMediaTransport::ImageTransport& payload);

}  // namespace WAConsumerApplication
