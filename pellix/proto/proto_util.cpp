/*
 * Converts protobuf messages to and from bytes and writes them as one-line text or JSON, handing
 * data failures back as values. The enum accessors work by reflection: each goes through
 * EnumField, which throws when the field does not suit the message, and then deals with two
 * places, since a declared number lives in the field itself and an undeclared one in the unknown
 * fields. Reading and writing must agree on that split, so FindRawEnum and SetRawEnum have to
 * change together.
 */
#include "pellix/proto/proto_util.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <boost/json/parse.hpp>

#include <limits>
#include <stdexcept>

namespace pellix::proto {

namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;

// Descriptors are compared by address, so a field of a like-named type from another descriptor
// pool is refused too. The reflection calls made afterwards rely on this check, because protobuf
// treats a field of the wrong kind there as a fatal error.
const FieldDescriptor& EnumField(const Message& message, const FieldDescriptor& field) {
  if (field.containing_type() != message.GetDescriptor() || field.type() != FieldDescriptor::TYPE_ENUM ||
      field.is_repeated())
    throw std::invalid_argument("proto: " + field.full_name() + " is no singular enum field of " +
                                message.GetDescriptor()->full_name());
  return field;
}

const FieldDescriptor& EnumField(const Message& message, int field_number) {
  const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(field_number);
  if (field == nullptr)
    throw std::invalid_argument("proto: " + message.GetDescriptor()->full_name() + " has no field " +
                                std::to_string(field_number));
  return EnumField(message, *field);
}

}  // namespace

base::Result<std::string> Encode(const Message& message) {
  if (!message.IsInitialized())
    return base::Fail(base::Error::New("proto: cannot encode " + message.GetDescriptor()->full_name() +
                                       ": required fields not set: " + message.InitializationErrorString()));
  std::string out;
  // The partial form skips a second required-field check, which was already made above with a
  // readable error. A message too large to serialize still fails here.
  if (!message.SerializePartialToString(&out))
    return base::Fail(base::Error::New("proto: cannot encode " + message.GetDescriptor()->full_name()));
  return out;
}

base::Status Decode(std::string_view data, Message& message) {
  const std::string& type = message.GetDescriptor()->full_name();
  // The parser takes an int length, so a larger size is refused before the cast could spoil it.
  // The partial parse tolerates missing required fields and leaves them to the check below, which
  // keeps them apart from malformed bytes.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !message.ParsePartialFromArray(data.data(), static_cast<int>(data.size())))
    return base::Fail(base::Error::New("proto: cannot decode " + type + ": malformed input"));
  if (!message.IsInitialized())
    return base::Fail(base::Error::New("proto: cannot decode " + type +
                                       ": required fields not set: " + message.InitializationErrorString()));
  return base::Ok();
}

std::optional<std::int32_t> FindRawEnum(const Message& message, const FieldDescriptor& field) {
  EnumField(message, field);
  const auto* reflection = message.GetReflection();
  std::optional<std::int32_t> value;
  if (reflection->HasField(message, &field)) value = reflection->GetEnumValue(message, &field);
  // An undeclared number sits in the unknown fields, which are written after the known ones: it is the last value
  // the encoding carries, so it wins.
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& u = unknown.field(i);
    // An entry of another wire type under the same number is no enum value and is passed over. The
    // cast keeps the low 32 bits: -2 is stored as 0xFFFFFFFFFFFFFFFE and comes out as -2.
    if (u.number() == field.number() && u.type() == UnknownField::TYPE_VARINT)
      value = static_cast<std::int32_t>(u.varint());
  }
  return value;
}

std::int32_t RawEnum(const Message& message, const FieldDescriptor& field) {
  return FindRawEnum(message, field).value_or(field.default_value_enum()->number());
}

std::int32_t RawEnum(const Message& message, int field_number) {
  return RawEnum(message, EnumField(message, field_number));
}

void SetRawEnum(Message& message, const FieldDescriptor& field, std::int32_t value) {
  EnumField(message, field);
  const auto* reflection = message.GetReflection();
  // An earlier undeclared number has to go first, because FindRawEnum lets unknown entries win:
  // after 99, a field set to 4 would still read as 99.
  reflection->MutableUnknownFields(&message)->DeleteByNumber(field.number());
  if (field.enum_type()->FindValueByNumber(value) != nullptr) {
    reflection->SetEnumValue(&message, &field, value);
    return;
  }
  // Without this, an earlier declared value would be encoded alongside the new number.
  reflection->ClearField(&message, &field);
  // Negative numbers travel sign-extended to 64 bits, as int32 fields do.
  reflection->MutableUnknownFields(&message)->AddVarint(field.number(),
                                                        static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void SetRawEnum(Message& message, int field_number, std::int32_t value) {
  SetRawEnum(message, EnumField(message, field_number), value);
}

std::string EnumText(const EnumDescriptor& type, int value) {
  const auto* declared = type.FindValueByNumber(value);
  return declared != nullptr ? declared->name() : std::to_string(value);
}

base::Result<std::int32_t> EnumFromJson(const EnumDescriptor& type, std::string_view json) {
  auto invalid = [&] {
    return base::Fail(base::Error::New("proto: invalid input for enum " + type.full_name() + ": " + std::string(json)));
  };
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec) return invalid();
  if (const auto* name = value.if_string()) {
    const auto* declared = type.FindValueByName(std::string(name->data(), name->size()));
    if (declared == nullptr)
      return base::Fail(base::Error::New("proto: invalid value for enum " + type.full_name() + ": " +
                                         std::string(name->data(), name->size())));
    return declared->number();
  }
  if (const auto* number = value.if_int64()) {
    // 4294967296 fits an int64 but would be cut to 0 by the cast below. Integers beyond int64 are
    // not held as int64 and end at the last return, as 1.5 and true do.
    if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
      return invalid();
    return static_cast<std::int32_t>(*number);
  }
  return invalid();
}

std::string Text(const Message& message) { return message.ShortDebugString(); }

base::Result<std::string> ToJson(const Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Without this option the keys would be turned into lowerCamelCase. Unknown fields are left out
  // of the JSON, so an undeclared enum number shows in Text but not here.
  options.preserve_proto_field_names = true;
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok())
    return base::Fail(base::Error::New("proto: cannot write " + message.GetDescriptor()->full_name() +
                                       " as JSON: " + status.ToString()));
  return out;
}

}  // namespace pellix::proto
