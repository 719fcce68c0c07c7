// The stored forms of Signal sessions and sender keys. The library serialises its records as protocol buffers; the
// store keeps them as compact JSON with fixed keys in a fixed order, byte strings in padded standard base64 and public
// keys of 33 bytes. These convert between the two.
#pragma once

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::store {

class SignalSerializer {
 public:
  base::Result<Bytes> SessionToJSON(ByteView record) const;
  base::Result<Bytes> SessionFromJSON(ByteView json) const;
  base::Result<Bytes> SenderKeyToJSON(ByteView record) const;
  base::Result<Bytes> SenderKeyFromJSON(ByteView json) const;
};

// The serializer set used for everything the device loads and saves for the Signal engine.
inline constexpr SignalSerializer SignalProtobufSerializer{};

}  // namespace pellix::store
