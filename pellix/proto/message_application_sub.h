// The closed family of application sub-payloads that a received Messenger or Instagram message ends in. One
// holder keeps whichever arrived, and the holder tells them apart by the alternative it holds.
#pragma once

#include <google/protobuf/message.h>

#include <variant>

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace pellix::proto {

// Sub-protocols that are handed over unopened: the envelope exactly as it arrived, payload and version (present or
// not) unchanged and not checked. Three distinct types, so that the holder can tell them apart.
struct Unsupported_BusinessApplication {
  WACommon::SubProtocol envelope;
};
struct Unsupported_PaymentApplication {
  WACommon::SubProtocol envelope;
};
struct Unsupported_Voip {
  WACommon::SubProtocol envelope;
};

// The first six follow the sub-protocol cases of a message application in field order; the last three are the
// cases of an Instagram transport payload.
using MessageApplicationSub =
    std::variant<WAConsumerApplication::ConsumerApplication, Unsupported_BusinessApplication,
                 Unsupported_PaymentApplication, WAMultiDevice::MultiDevice, Unsupported_Voip,
                 WAArmadilloApplication::Armadillo, InstamadilloAddMessage::AddMessagePayload,
                 InstamadilloDeleteMessage::DeleteMessagePayload, InstamadilloSupplementMessage::SupplementMessagePayload>;

// The member as an encodable record (the envelope for the unsupported ones, which encode as a SubProtocol does).
inline const google::protobuf::Message& Record(const MessageApplicationSub& sub) {
  return std::visit(
      [](const auto& member) -> const google::protobuf::Message& {
        if constexpr (requires { member.envelope; }) {
          return member.envelope;
        } else {
          return member;
        }
      },
      sub);
}

}  // namespace pellix::proto
