// The stanza attributes that classify a message for the server and the receiving clients, derived from its content:
// "type", "mediatype", the "biz" child's button kind and attributes, and the "edit" kind.
#pragma once

#include <string>

#include "pellix/binary/node.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {

namespace e2e = WAWebProtobufsE2E;

std::string getTypeFromMessage(const e2e::Message& msg);
std::string getMediaTypeFromMessage(const e2e::Message& msg);
std::string getButtonTypeFromMessage(const e2e::Message& msg);
binary::AttrMap getButtonAttributes(const e2e::Message& msg);
std::string getEditAttribute(const e2e::Message& msg);

// The protocol message's type, an absent one read as REVOKE (0).
int protocolMessageType(const e2e::ProtocolMessage& pm);

}  // namespace pellix::send
