/*
 * Builds an OpenAPI document as text from route metadata and tables of records, enums and server
 * events. Each route becomes an operation under its path and lower-case method. Response records
 * go into one shared schema set and are referred to by name, while request bodies are written out
 * in place. Several stages add to that set, so it is copied into the document only after the last
 * one. The finished tree is then printed with sorted keys below its top level, which makes the
 * order of the paths independent of the order of the routes.
 */
#include "gateway/core/services/httprouter/openapi.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/json/writer.h"
#include "gateway/core/pkg/validation/validate.h"

namespace tolm::gateway::core {

namespace {

// A field's value schema with what the field itself adds: its example and its format.
boost::json::object FieldSchema(const FieldDoc& f, SchemaSet& set) {
  boost::json::object schema = f.schema(set);
  if (!f.example.empty()) schema["example"] = f.example;
  if (!f.format.empty()) schema["format"] = f.format;
  return schema;
}

}  // namespace

boost::json::object SchemaSet::Reference(const TypeDoc& doc) {
  // Schemas are known by name alone: a second record with the same name gets a reference to the
  // first one's schema.
  if (!schemas_.contains(doc.name)) {
    schemas_[doc.name] = {};  // reserved first, so that a record that refers to itself ends
    boost::json::object properties;
    boost::json::array required;
    for (const FieldDoc& f : doc.fields) {
      if (f.from != "body") continue;
      properties[f.key] = FieldSchema(f, *this);
      for (const auto& rule : validation::ParseRules(f.rules)) {
        if (rule.tag == "required") required.emplace_back(f.key);
      }
    }
    boost::json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
    // OpenAPI 3.0 does not allow an empty "required" list, so the key is left out instead.
    if (!required.empty()) schema["required"] = std::move(required);
    schemas_[doc.name] = std::move(schema);
  }
  return {{"$ref", "#/components/schemas/" + doc.name}};
}

namespace {

bool HasRule(const std::string& rules, std::string_view tag) {
  auto parsed = validation::ParseRules(rules);
  return std::ranges::any_of(parsed, [&](const auto& r) { return r.tag == tag; });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    default: return "Success";
  }
}

boost::json::object Operation(const ControllerMetadata& meta, SchemaSet& schemas) {
  boost::json::object op;
  op["operationId"] = meta.OperationID;
  op["summary"] = meta.Description;
  boost::json::array tags;
  for (const auto& t : meta.Tags) tags.emplace_back(t);
  op["tags"] = std::move(tags);
  boost::json::array parameters;
  bool has_body = false;
  // This pass handles the parameters and only notes whether there is a body. The body's schema is
  // built below, so a request without body fields has no "requestBody" at all.
  if (meta.Request) {
    for (const FieldDoc& f : meta.Request->fields) {
      if (f.from == "body") {
        has_body = true;
      } else if (f.from == "param") {
        // OpenAPI demands "required" true for path parameters, so the field's own rules are not
        // consulted here as they are for a query field.
        parameters.push_back({{"name", f.key}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
      } else if (f.from == "query") {
        parameters.push_back({{"name", f.key},
                              {"in", "query"},
                              {"required", HasRule(f.rules, "required")},
                              {"schema", FieldSchema(f, schemas)}});
      }
      // Header fields (the owner identity) are hidden from the document.
    }
  }
  if (!parameters.empty()) op["parameters"] = std::move(parameters);
  if (has_body) {
    boost::json::object properties;
    boost::json::array required;
    for (const FieldDoc& f : meta.Request->fields) {
      if (f.from != "body") continue;
      properties[f.key] = FieldSchema(f, schemas);
      if (HasRule(f.rules, "required")) required.emplace_back(f.key);
    }
    boost::json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    // One body field is enough to make the body itself required, even when none of its fields is.
    op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
  }
  boost::json::object responses;
  const int status = meta.ResolvedStatus();
  boost::json::object success{{"description", StatusText(status)}};
  // With no explicit status, a route with a response resolves to 200 and gets content here, and
  // one without resolves to 204 and gets a description alone. An explicit status other than 200 or
  // 201 also gets no content, and its response record is not registered here.
  if ((status == 200 || status == 201) && meta.Response) {
    boost::json::object body = schemas.Reference(*meta.Response);  // listed even where another schema stands in
    if (!meta.ResponseSchema.empty()) body = {{"$ref", "#/components/schemas/" + meta.ResponseSchema}};
    success["content"] = {{meta.ResponseMediaType, {{"schema", std::move(body)}}}};
  }
  responses[std::to_string(status)] = std::move(success);
  // In OpenAPI "default" covers the statuses not listed. The schema it points to is added by
  // BuildOpenAPI.
  responses["default"] = {{"description", "Error"},
                          {"content", {{"application/json",
                                        {{"schema", {{"$ref", "#/components/schemas/ErrorResponse"}}}}}}}};
  op["responses"] = std::move(responses);
  return op;
}

// Pretty printing with sorted keys; strings and numbers are written by the canonical writer, so escapes match
// every other JSON the gateway writes.
void Pretty(const boost::json::value& v, std::string& out, int depth, bool sort) {
  // The opening bracket goes on the current line, so the caller writes any indent before it. At
  // depth 1 members get four spaces and the closing bracket two.
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& obj = v.as_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : obj) members.push_back(&kv);
    // The outer call passes false and nested ones true, so the top level keeps its insertion
    // order. Pointers are sorted because the object itself is const.
    if (sort) std::ranges::sort(members, [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      out += pad;
      base::json::Writer(out).String(members[i]->key());
      out += ": ";
      Pretty(members[i]->value(), out, depth + 1, true);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += close_pad + "}";
  } else if (v.is_array()) {
    const auto& arr = v.as_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < arr.size(); ++i) {
      out += pad;
      Pretty(arr[i], out, depth + 1, true);
      out += i + 1 < arr.size() ? ",\n" : "\n";
    }
    out += close_pad + "]";
  } else {
    base::json::Writer(out).Value(v);
  }
}

// The variable names belong to the values by position, so both lists must be in the same order. An
// empty list leaves the extension key out.
boost::json::object EnumSchema(const std::vector<std::string>& values, const std::vector<std::string>& varnames) {
  boost::json::array e;
  for (const auto& v : values) e.emplace_back(v);
  boost::json::object schema{{"type", "string"}, {"enum", std::move(e)}};
  if (!varnames.empty()) {
    boost::json::array names;
    for (const auto& n : varnames) names.emplace_back(n);
    schema["x-enum-varnames"] = std::move(names);
  }
  return schema;
}

// The stream's events: one envelope schema per event name, their union keyed by "name", and the names.
void PutServerEvents(const std::vector<EventDoc>& events, SchemaSet& schemas) {
  if (events.empty()) return;
  boost::json::array variants;
  boost::json::object mapping;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  for (const EventDoc& ev : events) {
    const std::string ref = "#/components/schemas/" + ev.schema;
    // The envelope's "name" allows a single value, which is what tells one variant of the union
    // from another.
    schemas.Put(ev.schema,
                {{"type", "object"},
                 {"properties",
                  {{"id", {{"type", "string"}, {"format", "uuid"}}},
                   {"ownerId", {{"type", "string"}}},
                   {"time", {{"type", "string"}, {"format", "date-time"}}},
                   {"name", {{"type", "string"}, {"enum", {ev.name}}}},
                   {"payload", schemas.Reference(ev.payload)}}},
                 {"required", {"id", "ownerId", "time", "name", "payload"}}});
    variants.emplace_back(boost::json::object{{"$ref", ref}});
    // Without a mapping the discriminator would take the event name itself as the schema's name,
    // and the two may differ.
    mapping[ev.name] = ref;
    names.push_back(ev.name);
    varnames.push_back(ev.varname);
  }
  schemas.Put("ServerEvent", {{"oneOf", std::move(variants)},
                              {"discriminator", {{"propertyName", "name"}, {"mapping", std::move(mapping)}}}});
  schemas.Put("ServerEventName", EnumSchema(names, varnames));
}

}  // namespace

std::string BuildOpenAPI(const std::vector<ControllerMetadata>& routes, const APIDocParts& parts) {
  SchemaSet schemas;
  boost::json::object paths;
  for (const ControllerMetadata& meta : routes) {
    // Context "channel" with Path "/channels/{id}" gives "/channel/channels/{id}"; an empty
    // context adds no slash of its own.
    const std::string key = (meta.Context.empty() ? std::string() : "/" + meta.Context) + meta.Path;
    std::string method = meta.Method;
    // OpenAPI names the operations of a path in lower case. The unsigned char matters because
    // std::tolower is undefined for negative char values.
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::tolower(c); });
    // Routes with the same path share one entry: the first finds a null and makes it an object,
    // later ones add their method. The reference stays valid because building an operation changes
    // the schema set and not the paths.
    boost::json::value& entry = paths[key];
    if (!entry.is_object()) entry.emplace_object();
    entry.as_object()[method] = Operation(meta, schemas);
  }
  for (const TypeDoc& doc : parts.records) schemas.Reference(doc);
  for (const EnumDoc& e : parts.enums) schemas.Put(e.name, EnumSchema(e.values, e.varnames));
  PutServerEvents(parts.server_events, schemas);
  // The empty schema for "details" accepts any JSON value, and the field is not listed as
  // required.
  schemas.Put("ErrorResponse", {{"type", "object"},
                                {"properties",
                                 {{"code", {{"type", "string"}}},
                                  {"message", {{"type", "string"}}},
                                  {"details", boost::json::object{}}}},
                                {"required", {"code", "message"}}});
  boost::json::object components_schemas;
  for (const auto& [name, schema] : schemas.Schemas()) components_schemas[name] = schema;

  boost::json::object doc;
  doc["openapi"] = "3.0.3";
  doc["info"] = {{"title", "Gateway API"},
                 {"version", "1.0.0"},
                 {"description", "Written by the gateway from its routes and record tables."}};
  doc["paths"] = std::move(paths);
  doc["components"] = {{"schemas", std::move(components_schemas)}};
  std::string out;
  Pretty(doc, out, 0, false);
  out.push_back('\n');
  return out;
}

}  // namespace tolm::gateway::core
