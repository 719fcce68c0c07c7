/*
 * Moves messages in and out of the sub-protocol oneof. Each public overload picks a Case by
 * message type and hands it to DecodeCase or SetCase, which reach the field through member
 * pointers, so the expected version and the failure handling are written once. Supporting another
 * type takes a Case constant plus a Decode and a Set overload.
 */
#include "pellix/proto/waMsgApplication/sub_protocol.h"

#include <utility>

#include "pellix/proto/armadilloutil/armadilloutil.h"

namespace WAMsgApplication {
namespace {

namespace au = pellix::proto::armadilloutil;
using Holder = MessageApplication_SubProtocolPayload;

// One case of the oneof: its presence test, its record and how to store or drop it.
struct Case {
  // Needed besides get, which returns a default record when the case is not set.
  bool (Holder::*has)() const;
  const WACommon::SubProtocol& (Holder::*get)() const;
  // Makes this the active case, discarding another one that was set.
  WACommon::SubProtocol* (Holder::*mutable_record)();
  void (Holder::*clear)();
};

constexpr Case kConsumer{&Holder::has_consumermessage, &Holder::consumermessage, &Holder::mutable_consumermessage,
                         &Holder::clear_consumermessage};
constexpr Case kArmadillo{&Holder::has_armadillo, &Holder::armadillo, &Holder::mutable_armadillo,
                          &Holder::clear_armadillo};
constexpr Case kMultiDevice{&Holder::has_multidevice, &Holder::multidevice, &Holder::mutable_multidevice,
                            &Holder::clear_multidevice};

base::Status DecodeCase(const Holder* holder, const Case& c, google::protobuf::Message& out) {
  return au::UnmarshalField(holder, c.has, c.get, out, kSubProtocolVersion);
}

// Encodes before touching the holder, since mutable_record would already discard the current case.
// On failure clear drops only this case's own field: a holder set to armadillo still holds it
// after a failed consumer Set.
base::Status SetCase(Holder& holder, const Case& c, const google::protobuf::Message& message) {
  auto record = au::Marshal(&message, kSubProtocolVersion);
  if (!record) {
    (holder.*c.clear)();
    return base::Fail(record.error());
  }
  *(holder.*c.mutable_record)() = std::move(*record);
  return base::Ok();
}

}  // namespace

base::Status Decode(const Holder* holder, WAConsumerApplication::ConsumerApplication& out) {
  return DecodeCase(holder, kConsumer, out);
}
base::Status Decode(const Holder* holder, WAArmadilloApplication::Armadillo& out) {
  return DecodeCase(holder, kArmadillo, out);
}
base::Status Decode(const Holder* holder, WAMultiDevice::MultiDevice& out) {
  return DecodeCase(holder, kMultiDevice, out);
}

base::Status Set(Holder& holder, const WAConsumerApplication::ConsumerApplication& message) {
  return SetCase(holder, kConsumer, message);
}
base::Status Set(Holder& holder, const WAArmadilloApplication::Armadillo& message) {
  return SetCase(holder, kArmadillo, message);
}
base::Status Set(Holder& holder, const WAMultiDevice::MultiDevice& message) {
  return SetCase(holder, kMultiDevice, message);
}

}  // namespace WAMsgApplication
