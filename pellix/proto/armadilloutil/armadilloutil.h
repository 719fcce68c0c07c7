// The versioned envelope through which the layers of the Messenger/Instagram transport nest: every layer carries
// the next one as an encoded message inside a WACommon.SubProtocol together with the inner schema's version.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>

#include "base/error.h"
#include "waCommon/WACommon.pb.h"

namespace pellix::proto::armadilloutil {

// Wrapped by every version mismatch, here and wherever an envelope of an unexpected version is refused.
inline const base::Error& ErrUnsupportedVersion = base::Error::Sentinel("unsupported subprotocol version");

// Encodes `message` into a new envelope of `version`. The version is always written, also when it is 0. A null
// message gives an envelope without payload; an empty one a present, empty payload. Fails only when the message
// cannot be encoded (a required field is missing), with the encoder's error.
base::Result<WACommon::SubProtocol> Marshal(const google::protobuf::Message* message, int32_t version);

// Opens `record` (null when absent) into `target`. An absent record or version counts as version 0; any version
// other than `expected` fails with an error wrapping ErrUnsupportedVersion and leaves `target` untouched.
// Otherwise `target` is cleared and decoded from the payload (none: an empty message); a decoding failure is
// returned as the decoder gives it, and `target` keeps what was decoded before it.
base::Status Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* record, int32_t expected);

// Unmarshal of the envelope held in one field of `owner` (null owner or unset field: absent). `target` is cleared
// first, so it never keeps what it held before the call.
template <class Owner>
base::Status UnmarshalField(const Owner* owner, bool (Owner::*has)() const,
                            const WACommon::SubProtocol& (Owner::*get)() const, google::protobuf::Message& target,
                            int32_t expected) {
  target.Clear();
  const WACommon::SubProtocol* record = owner != nullptr && (owner->*has)() ? &(owner->*get)() : nullptr;
  return Unmarshal(target, record, expected);
}

}  // namespace pellix::proto::armadilloutil
