// The stanza attributes of a Messenger-transport message, derived from its application content: the message type,
// the media type of the "enc" parts, the edit kind, the hint to hide a failed decryption, and the poll kind.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace pellix::send {

// Every field is empty when not set.
struct messageAttrs {
  std::string Type;
  std::string MediaType;
  std::string Edit;
  std::string DecryptFail;
  std::string PollType;

  friend bool operator==(const messageAttrs&, const messageAttrs&) = default;
};

// A consumer-application record by its payload, an armadillo record as a document, anything else as text.
messageAttrs getAttrsFromFBMessage(const google::protobuf::Message& msg);
messageAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication& msg);

}  // namespace pellix::send
