// Encoding, decoding and the text and JSON forms of schema records, with the record conventions that the generated
// C++ code does not give on its own: failures as values instead of aborts, and open enumerations.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::proto {

// The encoding of `message`. Fails, naming the missing fields, when a required field is unset anywhere inside it
// (the run time would abort the process instead).
base::Result<std::string> Encode(const google::protobuf::Message& message);

// Replaces `message` with the record that `data` encodes. Fails on malformed input and when a required field is
// missing anywhere inside the record; `message` then holds no usable record.
base::Status Decode(std::string_view data, google::protobuf::Message& message);

// Open enumerations. The schemas' enumerations accept any 32-bit number, but generated proto2 enums are closed: an
// undeclared number read from the wire is kept in the unknown fields and the getter yields the default. These read
// and write the number itself. `field` must be a singular enum field of the message's own type; anything else is a
// programming fault (std::invalid_argument), as is a field number that names no such field.

// The number the record carries for `field` (the last one its encoding holds), or nullopt when the field is unset.
std::optional<std::int32_t> FindRawEnum(const google::protobuf::Message& message,
                                        const google::protobuf::FieldDescriptor& field);
// As FindRawEnum, but an unset field reads as its default (the enum's first declared value).
std::int32_t RawEnum(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field);
std::int32_t RawEnum(const google::protobuf::Message& message, int field_number);
// Sets the field to `value`, declared or not; an undeclared value is written back like any other.
void SetRawEnum(google::protobuf::Message& message, const google::protobuf::FieldDescriptor& field, std::int32_t value);
void SetRawEnum(google::protobuf::Message& message, int field_number, std::int32_t value);

// The text form of an enumeration value: its declared name, or its number in decimal when no value has that number.
std::string EnumText(const google::protobuf::EnumDescriptor& type, int value);
template <class E>
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Reads an enumeration value from JSON text: a JSON string holding exactly one declared name, or a JSON integer (taken
// as it is, declared or not). Anything else fails with an error naming the enumeration's full name and the input.
base::Result<std::int32_t> EnumFromJson(const google::protobuf::EnumDescriptor& type, std::string_view json);
template <class E>
base::Result<std::int32_t> EnumFromJson(std::string_view json) {
  return EnumFromJson(*google::protobuf::GetEnumDescriptor<E>(), json);
}

// The text form of a record, for logs: one line, field names with values, unknown fields included. Never fails.
std::string Text(const google::protobuf::Message& message);

// The JSON form of a record: keys are the field names exactly as declared, absent fields are left out.
base::Result<std::string> ToJson(const google::protobuf::Message& message);

}  // namespace pellix::proto
