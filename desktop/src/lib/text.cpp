/*
 * Walks text one UTF-8 sequence at a time to check it, repair it or trim white space from it. Each
 * loop advances by the sequence length, where 0 marks a malformed position, and trimming decodes
 * the sequence to test its code point. Trimmed results are views into the caller's text and must
 * not outlive it.
 */
#include "desktop/src/lib/text.h"

#include "base/json/utf8.h"
#include "desktop/src/lib/console_types.h"

namespace tolm::desktop {

namespace {

using base::json::detail::Utf8SequenceLength;

// n must be the nonzero length found at i, since nothing is checked here. The bytes C2 A0 give
// (0x02 << 6) | 0x20 = 0xA0, the no-break space.
char32_t CodePoint(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string LossyUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte keeps a valid sequence right after the bad one intact: the
      // three bytes a, FF, b become five.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Scans forward and remembers where the last sequence that is not white space ended; a malformed
// byte counts as text. For " a b " end becomes 2, then 4. All-blank text leaves it at 0.
std::string_view TrimEndWhiteSpace(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    const bool space = n != 0 && IsWhiteSpace(CodePoint(s, i, n));
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = Utf8SequenceLength(s, start);
    if (n == 0 || !IsWhiteSpace(CodePoint(s, start, n))) break;
    start += n;
  }
  return TrimEndWhiteSpace(s.substr(start));
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace tolm::desktop
