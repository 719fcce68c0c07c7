// What the API document knows of a record type: its name and fields, each with a way to describe its value type.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/time.h"
#include "base/traits.h"
#include "base/type_name.h"
#include "base/uuid.h"

namespace tolm::gateway::core {

class SchemaSet;

struct FieldDoc {
  std::string name;
  std::string key;
  std::string from;
  std::string rules;
  std::string example;
  std::string format;  // overrides the value type's own (a time kept as text)
  std::function<boost::json::object(SchemaSet&)> schema;
};

struct TypeDoc {
  std::string name;
  std::vector<FieldDoc> fields;
};

// A text enumeration: its values and, where it has them, the names of the constants that hold them.
struct EnumDoc {
  std::string name;
  std::vector<std::string> values;
  std::vector<std::string> varnames;  // empty, or one per value
};

// One event of the stream's union: the envelope {id, ownerId, time, name, payload} of one event name.
struct EventDoc {
  std::string schema;   // the event's own schema name
  std::string name;     // the event name, the union's discriminator value
  std::string varname;  // the constant that holds the name
  TypeDoc payload;
};

template <base::json::Record T>
TypeDoc DocOf();

// The named schemas an API document refers to ("components"), filled as operations reach record types.
class SchemaSet {
 public:
  // The schema of a value type: inline for plain values, a reference for records (registered on first use).
  template <class M>
  boost::json::object SchemaOf();

  // Registers a record type's schema under its name; a reference to it.
  boost::json::object Reference(const TypeDoc& doc);
  // Adds a named schema as it stands.
  void Put(const std::string& name, boost::json::object schema) { schemas_[name] = std::move(schema); }
  const std::map<std::string, boost::json::object>& Schemas() const { return schemas_; }

 private:
  std::map<std::string, boost::json::object> schemas_;
};

template <class M>
boost::json::object SchemaSet::SchemaOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<M, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<M>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<M>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return {{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<M, base::Uuid>) {
    return {{"type", "string"}, {"format", "uuid"}};
  } else if constexpr (std::is_same_v<M, base::json::RawJson>) {
    return {{"type", "object"}, {"x-unknown", true}};
  } else if constexpr (base::OptionalOf<M>::value) {
    using Inner = typename base::OptionalOf<M>::type;
    boost::json::object inner = SchemaOf<Inner>();
    if (inner.contains("$ref")) return {{"allOf", boost::json::array{inner}}, {"nullable", true}};
    inner["nullable"] = true;
    return inner;
  } else if constexpr (base::VectorOf<M>::value) {
    return {{"type", "array"}, {"items", SchemaOf<typename base::VectorOf<M>::type>()}};
  } else if constexpr (base::TextMapOf<M>::value) {
    return {{"type", "object"}, {"additionalProperties", SchemaOf<typename base::TextMapOf<M>::type>()}};
  } else if constexpr (base::json::Record<M>) {
    return Reference(DocOf<M>());
  } else {
    return {{"x-unknown", true}};
  }
}

template <base::json::Record T>
TypeDoc DocOf() {
  TypeDoc doc{.name = std::string(base::TypeName<T>()), .fields = {}};
  base::json::ForEachField<T>([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    doc.fields.push_back(FieldDoc{
        .name = std::string(field.name),
        .key = std::string(field.key),
        .from = std::string(field.from),
        .rules = std::string(field.rules),
        .example = std::string(field.example),
        .format = std::string(field.format),
        .schema = [](SchemaSet& set) { return set.SchemaOf<M>(); },
    });
  });
  return doc;
}

}  // namespace tolm::gateway::core
