// Readers of the device lists and verified business names that user-sync answers, device notifications and received
// messages carry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"
#include "pellix/usync/device_cache.h"

namespace pellix::usync {

// The devices of a "devices" element with a "device-list" child; empty for anything else. Malformed entries are
// skipped; hosted devices move to the hosted server of the user's address space.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& deviceNode);
// A Messenger device list and the service's hash of it.
deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devicesNode);

// Null (and no error) unless the element is "business" with a "verified_name" child.
base::Result<std::shared_ptr<types::VerifiedName>> parseVerifiedName(const binary::Node& businessNode);
// Null (and no error) when the element holds no bytes; decoding errors of the certificate are returned.
base::Result<std::shared_ptr<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedNameNode);

// "2:" and the unpadded base64 of the first 6 bytes of the SHA-256 of the devices' full address texts, sorted and
// joined.
std::string participantListHashV2(const std::vector<types::JID>& devices);

}  // namespace pellix::usync
