// The decodable cases of a message application's sub-protocol: consumer, Armadillo and multi-device content, each
// an envelope of version 1. Business, payment and voice envelopes are carried unopened.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace WAMsgApplication {

inline constexpr int32_t kSubProtocolVersion = 1;

// Opens the case that matches the type of `out`; a null `holder`, or one holding another case, reads as an absent
// envelope (version 0). `out` is reset first.
base::Status Decode(const MessageApplication_SubProtocolPayload* holder,
                    WAConsumerApplication::ConsumerApplication& out);
base::Status Decode(const MessageApplication_SubProtocolPayload* holder, WAArmadilloApplication::Armadillo& out);
base::Status Decode(const MessageApplication_SubProtocolPayload* holder, WAMultiDevice::MultiDevice& out);

// Wraps `message` at version 1 and makes it the holder's case, replacing any other case. When the message cannot be
// encoded the case's field is left absent and the encoder's error returned.
base::Status Set(MessageApplication_SubProtocolPayload& holder, const WAConsumerApplication::ConsumerApplication& message);
base::Status Set(MessageApplication_SubProtocolPayload& holder, const WAArmadilloApplication::Armadillo& message);
base::Status Set(MessageApplication_SubProtocolPayload& holder, const WAMultiDevice::MultiDevice& message);

}  // namespace WAMsgApplication
