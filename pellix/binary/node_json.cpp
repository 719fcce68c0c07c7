/*
 * Fills a node tree from JSON. UnmarshalJSON parses the whole text first, then FromJSON checks
 * each object and calls itself for child nodes, while AttrFromJSON picks the kind of each
 * attribute value. The first error ends the work and is returned, but fields already set on the
 * node stay set.
 */
#include <boost/json.hpp>

#include <cctype>

#include "pellix/binary/node.h"

namespace pellix::binary {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// When several keys differ just in case, the first one in the object wins.
const boost::json::value* Member(const boost::json::object& obj, std::string_view name) {
  for (const auto& kv : obj) {
    if (EqualFold(kv.key(), name)) return &kv.value();
  }
  return nullptr;
}

Value AttrFromJSON(const boost::json::value& v) {
  if (v.is_int64()) return Value(v.as_int64());
  if (v.is_uint64()) return Value(static_cast<int64_t>(v.as_uint64()));
  // The cast cuts off the fraction, so 4.9 becomes 4.
  if (v.is_double()) return Value(static_cast<int64_t>(v.as_double()));
  if (v.is_bool()) return Value(v.as_bool());
  if (v.is_null()) return Value();
  if (v.is_string()) {
    std::string text(v.as_string());
    auto jid = types::ParseJID(text);
    // Text becomes an address just for these four servers. Any other text that parses, such as
    // 1@lid, stays a string.
    if (jid && (jid->Server == types::DefaultUserServer || jid->Server == types::NewsletterServer ||
                jid->Server == types::GroupServer || jid->Server == types::BroadcastServer)) {
      return Value(*jid);
    }
    return Value(std::move(text));
  }
  // Arrays and objects have no attribute kind of their own here, so they are kept as their JSON
  // text.
  return Value(boost::json::serialize(v));
}

base::Status FromJSON(const boost::json::value& v, Node& node) {
  if (!v.is_object()) return base::Fail(base::Error::New("json: cannot unmarshal into Go value of type binary.Node"));
  const auto& obj = v.as_object();
  if (const auto* tag = Member(obj, "Tag"); tag && !tag->is_null()) {
    if (!tag->is_string()) return base::Fail(base::Error::New("json: Tag must be a string"));
    node.Tag = std::string(tag->as_string());
  }
  if (const auto* attrs = Member(obj, "Attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_object()) return base::Fail(base::Error::New("json: Attrs must be an object"));
    for (const auto& kv : attrs->as_object()) node.Attrs.insert_or_assign(std::string(kv.key()), AttrFromJSON(kv.value()));
  }
  const auto* content = Member(obj, "Content");
  // Absent or null content leaves the node's Content as it was, so pass a fresh node to get an
  // empty one.
  if (content == nullptr || content->is_null()) return base::Ok();
  if (content->is_array()) {
    NodeList children;
    for (const auto& item : content->as_array()) {
      Node child;
      if (auto s = FromJSON(item, child); !s) return s;
      children.push_back(std::move(child));
    }
    // Assigned after the loop, so a bad child leaves Content untouched.
    node.Content = std::move(children);
    return base::Ok();
  }
  // A JSON string is read as base64 and stored as bytes, never as text.
  if (content->is_string()) {
    auto bytes = Base64Decode(content->as_string());
    if (!bytes) return base::Fail(base::Error::New("illegal base64 data"));
    node.Content = std::move(*bytes);
    return base::Ok();
  }
  return base::Fail(base::Error::New("node content must be an array of nodes or a base64 string"));
}

}  // namespace

base::Status Node::UnmarshalJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  return FromJSON(v, *this);
}

}  // namespace pellix::binary
