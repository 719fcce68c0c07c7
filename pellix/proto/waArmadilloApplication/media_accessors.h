// The media of Armadillo content: the raven message's image or video and the gallery's images, each an envelope
// of version 1 around a media-transport message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace WAArmadilloApplication {

inline constexpr int32_t kMediaTransportVersion = 1;

// Opens the raven's medium; a null raven, an empty mediaContent or the other medium read as an absent envelope
// (version 0). `out` is reset first.
base::Status DecodeImageMessage(const Armadillo_Content_RavenMessage* raven, WAMediaTransport::ImageTransport& out);
base::Status DecodeVideoMessage(const Armadillo_Content_RavenMessage* raven, WAMediaTransport::VideoTransport& out);

// Makes the wrapped medium the raven's mediaContent, dropping the other one. A failure leaves the raven unchanged.
base::Status SetImageMessage(Armadillo_Content_RavenMessage& raven, const WAMediaTransport::ImageTransport& image);
base::Status SetVideoMessage(Armadillo_Content_RavenMessage& raven, const WAMediaTransport::VideoTransport& video);

// Every image of the gallery in order (none for a null gallery); the first failure fails the whole list.
base::Result<std::vector<WAMediaTransport::ImageTransport>> Decode(const Armadillo_Content_ImageGalleryMessage* gallery);
// Replaces the gallery's images; when any image cannot be wrapped the gallery is left unchanged.
base::Status Set(Armadillo_Content_ImageGalleryMessage& gallery,
                 std::span<const WAMediaTransport::ImageTransport> images);

}  // namespace WAArmadilloApplication
