// Nodes of the binary XML format that everything after the connection handshake travels in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"

namespace pellix::binary {

struct Node;
class AttrUtility;
using NodeList = std::vector<Node>;

// A value of an attribute or of a node's content. Nodes built for sending may hold any kind; decoded nodes hold
// texts and addresses in attributes, and nothing, children, bytes, a text or an address as content. Attribute values
// that are nothing or the empty text count as absent.
using Value = std::variant<std::monostate, std::string, types::JID, int64_t, uint64_t, bool, Bytes, NodeList>;
using AttrMap = std::map<std::string, Value, std::less<>>;

// Text form of a byte string longer than this is only its length.
inline constexpr size_t MaxBytesToPrintAsHex = 128;
// Whether the text form spreads a node over several lines; the library keeps nodes on one line.
inline constexpr bool IndentXML = false;

struct Node {
  std::string Tag;
  AttrMap Attrs;
  Value Content;

  // The children when the content is a list of nodes, else an empty list.
  const NodeList& GetChildren() const;
  // The direct children with this tag, in order.
  NodeList GetChildrenByTag(std::string_view tag) const;
  // Walks the path from this node, each step to the first child with the next tag. Returns the node reached and
  // true when every tag was found; otherwise the node at which the walk stopped and false.
  std::pair<const Node&, bool> GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  // The same walk, returning only the node reached (the deepest one found when a tag is missing).
  const Node& GetChildByTag(std::initializer_list<std::string_view> tags) const;
  AttrUtility AttrGetter() const;

  // The one-line text form used in logs.
  std::string String() const;
  // Fills the node from its JSON form {"Tag", "Attrs", "Content"}.
  base::Status UnmarshalJSON(std::string_view json);
};

// The name of a value's kind, as error texts print it.
std::string_view KindName(const Value& v);
// A value's default text form (an address in its text form, numbers in decimal, booleans as true/false).
std::string ValueText(const Value& v);
// A value with its parts spelled out, as "%+v" prints it.
std::string ValueDetail(const Value& v);
// True when the value counts as present in an attribute map.
bool AttrPresent(const Value& v);

// An error made of several errors; its text is theirs joined by blanks between square brackets.
struct ErrorList {
  std::vector<base::Error> errors;
};
base::Error MakeErrorList(std::vector<base::Error> errors);

}  // namespace pellix::binary

#include "pellix/binary/attr_utility.h"
