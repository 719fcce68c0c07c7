// The binary form of a node: dictionary tokens, packed numbers, address forms and length-prefixed bytes; and the frame
// payload around it (a flag byte, optionally zlib).
#pragma once

#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/util/bytes.h"

namespace pellix::binary {

inline const base::Error& ErrInvalidType = base::Error::Sentinel("unsupported payload type");
inline const base::Error& ErrInvalidJIDType = base::Error::Sentinel("invalid JID type");
inline const base::Error& ErrInvalidNode = base::Error::Sentinel("invalid node");
inline const base::Error& ErrInvalidToken = base::Error::Sentinel("invalid token with tag");
inline const base::Error& ErrNonStringKey = base::Error::Sentinel("non-string key");
// Fewer bytes remain than a step needs.
inline const base::Error& ErrEOF = base::Error::Sentinel("EOF");

// Outside bytes are read with these bounds, so that a hostile frame can neither exhaust the stack nor make us
// allocate more than it carries.
inline constexpr int kMaxNestingDepth = 64;
inline constexpr size_t kMaxInflatedSize = 32u << 20;

// The frame payload: 0x00 followed by the node's encoding. Fails only for values the form cannot carry.
base::Result<Bytes> Marshal(const Node& node);
// The node's encoding inside a frame payload, inflated when flag bit 0x02 is set (at most kMaxInflatedSize bytes).
base::Result<Bytes> Unpack(ByteView payload);

struct Decoded {
  Node node;
  // Set when bytes were left after a whole node ("%d leftover bytes after decoding"); the node is still valid.
  std::optional<base::Error> leftover;
};
// The node of an encoding without flag byte.
base::Result<Decoded> Unmarshal(ByteView data);

}  // namespace pellix::binary
