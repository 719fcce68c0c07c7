// The node form of pre-keys and pre-key bundles: "key" (one-time) and "skey" (signed) nodes with a 3-byte id, the
// 32-byte public key and, for "skey", the 64-byte signature.
#pragma once

#include <vector>

#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/client.h"
#include "pellix/util/keys/keys.h"

namespace pellix {

binary::Node preKeyToNode(const keys::PreKey& key);
binary::NodeList preKeysToNodes(const std::vector<keys::PreKey>& keys);
// The public key, id and (for "skey") signature of a key node.
base::Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
// One device's keys from a fetch answer.
base::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node);

}  // namespace pellix
