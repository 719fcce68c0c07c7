// The parts of version 3 (the Messenger transport): the plaintext is a transport record that carries its padding
// inside, rather than padded bytes.
#pragma once

#include "base/error.h"
#include "pellix/util/bytes.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace testkit {

// Parses the record and checks its padding: 1 to 15 bytes, each holding the count.
base::Result<WAMsgTransport::MessageTransport> OpenTransport(pellix::ByteView plaintext);

}  // namespace testkit
