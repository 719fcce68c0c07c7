/*
 * Builds errors as shared nodes of text, causes and an optional payload, and searches the tree
 * that these nodes form. Each factory function makes a new node and moves its causes in, while Is
 * and FindPayload walk down from a node through its causes. Quote is separate: it turns any bytes
 * into a printable quoted string, using DecodeRune to step through them and AppendHex for numeric
 * escapes.
 */
#include "base/error.h"

#include <cstdint>

namespace base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  // The full text is composed before the cause is moved away. Wrapping "denied" with the prefix
  // "read" gives "read: denied".
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes.push_back(std::move(cause));
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (const Error& e : errors) {
    // The newline goes in only after existing text, so the result never starts with one. An empty
    // list gives an empty text and no causes.
    if (!node->text.empty()) node->text.push_back('\n');
    node->text.append(e.Text());
  }
  // Moved only after the loop has read the texts.
  node->causes = std::move(errors);
  return Error(std::move(node));
}

bool Error::Is(const Error& sentinel) const {
  // Compares node identity, not text: two errors created separately with equal texts do not match.
  if (node_ == sentinel.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(sentinel)) return true;
  }
  return false;
}

const void* Error::FindPayload(std::type_index type) const {
  // The type must match exactly. A node's own payload comes before those of its causes, which are
  // searched depth first in order. The returned pointer belongs to the node and is valid only as
  // long as that node lives.
  if (node_->payload && node_->payload_type == type) return node_->payload.get();
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.FindPayload(type)) return found;
  }
  return nullptr;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length and the rune, or length 0 when the bytes are invalid.
std::pair<size_t, char32_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0};
  size_t len = 0;
  char32_t rune = 0;
  // The smallest rune that needs this length. It rejects overlong forms: C0 80 decodes to 0, which
  // is below 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop from
  // reading past the end.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {len, rune};
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first, with leading zeros kept: 7 with two digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto [len, rune] = DecodeRune(text, i);
    if (len == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Skips just one byte, so a valid character right after a bad byte is still decoded: E2 41
      // gives \xe2 and then A.
      ++i;
      continue;
    }
    switch (rune) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default:
        if (rune < 0x20) {
          out.append("\\x");
          AppendHex(out, rune, 2);
        } else if (rune == 0x7F || (rune >= 0x80 && rune < 0xA0) || rune == 0x2028 || rune == 0x2029 ||
                   rune == 0xFEFF) {
          out.append("\\u");
          AppendHex(out, rune, 4);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
