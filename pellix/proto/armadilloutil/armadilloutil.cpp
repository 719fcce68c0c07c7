/*
 * Packs a message into a versioned envelope and unpacks it again, checking the version before any
 * payload byte is decoded.
 */
#include "pellix/proto/armadilloutil/armadilloutil.h"

#include <fmt/format.h>

#include <utility>

#include "pellix/proto/proto_util.h"

namespace pellix::proto::armadilloutil {

base::Result<WACommon::SubProtocol> Marshal(const google::protobuf::Message* message, int32_t version) {
  WACommon::SubProtocol record;
  if (message != nullptr) {
    auto bytes = Encode(*message);
    if (!bytes) return base::Fail(bytes.error());
    record.set_payload(std::move(*bytes));
  }
  record.set_version(version);
  return record;
}

base::Status Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* record, int32_t expected) {
  // Protobuf getters return the default for an unset field, so a record without a version also
  // reads as 0 here.
  const int32_t found = record != nullptr ? record->version() : 0;
  if (found != expected) {
    // The sentinel is attached as the cause, so callers can test for it with Is() while the text
    // names the message type and both versions.
    return base::Fail(base::Error::WithCause(fmt::format("{} {} in {} (expected {})", ErrUnsupportedVersion.Text(),
                                                         found, target.GetDescriptor()->full_name(), expected),
                                             ErrUnsupportedVersion));
  }
  return Decode(record != nullptr ? std::string_view(record->payload()) : std::string_view(), target);
}

}  // namespace pellix::proto::armadilloutil
