/*
 * Finds children in a node tree and turns nodes, values and error lists into text. String takes
 * the attributes from AttributeString and the body from ContentLines, which calls String again for
 * each child, so a tree prints depth first by recursion. The lookups read children through
 * GetChildren, which treats content of another kind as having none. GetOptionalChildByTag and
 * GetChildByTag return references into the tree, so it must outlive them.
 */
#include "pellix/binary/node.h"

#include <fmt/format.h>

#include <algorithm>

namespace pellix::binary {

namespace {

// GetChildren returns a reference to this list, so it has to outlive the call; a local one would
// dangle.
const NodeList kNoChildren;

// Decodes one UTF-8 sequence at b[i]; returns its length and code point, or 0 when invalid.
size_t DecodeRune(ByteView b, size_t i, uint32_t& cp) {
  uint8_t c = b[i];
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0xA9 yields 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > b.size()) return 0;
  cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  // Each further byte adds six bits: 0xC3 0xA9 starts with 3, and 3 << 6 | 0x29 gives 0xE9.
  for (size_t k = 1; k < n; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b[i + k] & 0x3F);
  }
  // The smallest code point for each length, indexed by n, rejects overlong forms: 0xC0 0x80
  // decodes to 0, below 0x80.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Outside ASCII the control, format, separator,
// private-use and non-character ranges are excluded; everything else counts as graphic.
bool Printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA1) return false;  // C1 controls and the no-break space
  if (cp == 0xAD) return false;  // soft hyphen (format)
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) return false;
  if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // The mask matches the last two code points of every plane, such as 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

bool PrintableText(ByteView b) {
  for (size_t i = 0; i < b.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(b, i, cp);
    if (n == 0 || !Printable(cp)) return false;
    i += n;
  }
  return true;
}

// The empty first item sorts ahead of the others, which all contain an equals sign, so joining
// puts a blank before the first attribute. String relies on that blank to separate it from the
// tag.
std::string AttributeString(const AttrMap& attrs) {
  if (attrs.empty()) return "";
  std::vector<std::string> items;
  items.reserve(attrs.size() + 1);
  items.emplace_back();
  for (const auto& [k, v] : attrs) items.push_back(fmt::format("{}=\"{}\"", k, ValueText(v)));
  // Sorting whole items can differ from the map's key order: a-b="1" comes before a="1" because
  // '-' is below '='.
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// Returning no lines makes String print a self-closing tag, as for absent content or an empty
// child list. One empty line, as for an empty byte string, gives an opening and a closing tag.
std::vector<std::string> ContentLines(const Value& content) {
  std::vector<std::string> lines;
  if (std::holds_alternative<std::monostate>(content)) return lines;
  if (const auto* children = std::get_if<NodeList>(&content)) {
    for (const auto& child : *children) {
      std::string s = child.String();
      size_t pos = 0;
      for (;;) {
        size_t nl = s.find('\n', pos);
        lines.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
    }
    return lines;
  }
  if (const auto* bytes = std::get_if<Bytes>(&content)) {
    // Readable text is printed whole at any length; the size limit applies just to other bytes. A
    // line feed is not printable, so bytes holding one take the other branches.
    if (!bytes->empty() && PrintableText(*bytes)) {
      lines.emplace_back(AsText(*bytes));
    } else if (bytes->size() > MaxBytesToPrintAsHex) {
      lines.push_back(fmt::format("<!-- {} bytes -->", bytes->size()));
    } else {
      lines.push_back(Hex(*bytes));
    }
    return lines;
  }
  std::string text = ValueText(content);
  std::string one;
  for (char c : text) {
    if (c == '\n') {
      one += "\\n";
    } else {
      one += c;
    }
  }
  lines.push_back(std::move(one));
  return lines;
}

}  // namespace

const NodeList& Node::GetChildren() const {
  if (const auto* children = std::get_if<NodeList>(&Content)) return *children;
  return kNoChildren;
}

// Copies each match with its subtree, so changes to the result don't reach this node.
NodeList Node::GetChildrenByTag(std::string_view tag) const {
  NodeList out;
  for (const auto& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

// The walk never backtracks: it commits to the first child with a tag even if a later sibling
// would lead further. An empty path returns this node and true.
std::pair<const Node&, bool> Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* cur = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const auto& child : cur->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {*cur, false};
    cur = next;
  }
  return {*cur, true};
}

const Node& Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  return GetOptionalChildByTag(tags).first;
}

AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

std::string Node::String() const {
  std::string attrs = AttributeString(Attrs);
  std::vector<std::string> lines = ContentLines(Content);
  if (lines.empty()) return fmt::format("<{}{}/>", Tag, attrs);
  std::string body;
  for (const auto& l : lines) body += l;
  return fmt::format("<{}{}>{}</{}>", Tag, attrs, body, Tag);
}

// The case numbers follow the order of the alternatives in Value, so a change of that order must
// be repeated here.
std::string_view KindName(const Value& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "string";
    case 2: return "types.JID";
    case 3: return "int64";
    case 4: return "uint64";
    case 5: return "bool";
    case 6: return "[]uint8";
    case 7: return "[]binary.Node";
  }
  return "unknown";
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const types::JID& j) const { return j.String(); }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Bytes print as decimals here: 1 and 2 give [1 2], whereas ContentLines shows them as hex
    // 0102.
    std::string operator()(const Bytes& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    std::string operator()(const NodeList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l[i].String();
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

std::string ValueDetail(const Value& v) {
  if (const auto* j = std::get_if<types::JID>(&v)) {
    return fmt::format("{{User:{} RawAgent:{} Device:{} Integrator:{} Server:{}}}", j->User, j->RawAgent, j->Device,
                       j->Integrator, j->Server);
  }
  return ValueText(v);
}

// Zero, false and empty byte strings or lists still count as present.
bool AttrPresent(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return true;
}

// The text has to be complete before the errors are moved into the ErrorList. An empty input gives
// [].
base::Error MakeErrorList(std::vector<base::Error> errors) {
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += errors[i].Text();
  }
  text += ']';
  return base::Error::With(ErrorList{std::move(errors)}, std::move(text));
}

}  // namespace pellix::binary
