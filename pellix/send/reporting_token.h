// The reporting token: a keyed digest over selected fields of a message's encoding, keyed from the message's own
// secret, with which a recipient can later prove to the service what the message said.
#pragma once

#include <string>
#include <vector>

#include "pellix/binary/node.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {

// One entry of the field table: a field number, whether it is a nested message, and the fields kept inside it.
struct reportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The table, parsed once from the embedded JSON.
const std::vector<reportingField>& getReportingFields();
// The kept fields of an encoded record, sorted by field number.
Bytes extractReportingTokenContent(ByteView data, const std::vector<reportingField>& list);
Bytes getReportingToken(ByteView msgProtobuf);
// The "reporting" node for a message sent by senderJID to remoteJID.
binary::Node getMessageReportingToken(ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                      const types::JID& senderJID, const types::JID& remoteJID,
                                      const std::string& messageID);

}  // namespace pellix::send
