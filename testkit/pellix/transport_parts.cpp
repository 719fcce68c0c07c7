/*
 * Decodes the plaintext into a transport record, then checks the padding field inside it, so a
 * malformed record and bad padding fail with different errors.
 */
#include "testkit/pellix/transport_parts.h"

#include "pellix/proto/proto_util.h"

namespace testkit {

base::Result<WAMsgTransport::MessageTransport> OpenTransport(pellix::ByteView plaintext) {
  WAMsgTransport::MessageTransport transport;
  if (auto s = pellix::proto::Decode(pellix::AsText(plaintext), transport); !s) {
    return base::Fail(base::Error::Wrap("failed to unmarshal transport", s.error()));
  }
  const std::string& padding = transport.protocol().integral().padding();
  bool ok = !padding.empty() && padding.size() <= 15;
  // Three bytes of 0x03 pass, while 03 03 02 fails; the unsigned cast keeps bytes from 0x80 up
  // from turning negative.
  for (char c : padding) ok = ok && static_cast<size_t>(static_cast<unsigned char>(c)) == padding.size();
  if (!ok) return base::Fail(base::Error::New("transport doesn't have expected padding"));
  return transport;
}

}  // namespace testkit
