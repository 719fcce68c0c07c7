/*
 * Turns a glob pattern into a list of tokens and matches text by walking that list one byte at a
 * time. Compile reports malformed patterns, so matching has only a yes or no to give. A star is
 * resolved by trying the remaining tokens at each possible position.
 */
#include "base/glob.h"

namespace base {

Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = pattern[i];
    Token t;
    t.kind = Token::kLiteral;
    if (c == '*') {
      if (!g.tokens_.empty() && g.tokens_.back().kind == Token::kStar) continue;  // "**" matches as "*"
      t.kind = Token::kStar;
    } else if (c == '?') {
      t.kind = Token::kAny;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) return Fail(Error::New("glob: trailing backslash in " + Quote(pattern)));
      t.ch = pattern[++i];
    } else if (c == '[') {
      t.kind = Token::kClass;
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) t.negated = true, ++j;
      const size_t first = j;
      // A ] in first place, also after ! or ^, is a member of the class and not its end, so "[]]"
      // matches "]".
      for (; j < pattern.size() && (pattern[j] != ']' || j == first); ++j) {
        Range r{static_cast<unsigned char>(pattern[j]), static_cast<unsigned char>(pattern[j])};
        // A hyphen forms a range only if something other than ] follows: "[a-c]" gives one range,
        // "[a-]" the two single members a and hyphen.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          r.hi = pattern[j + 2];
          j += 2;
        }
        t.ranges.push_back(r);
      }
      if (j >= pattern.size()) return Fail(Error::New("glob: unterminated class in " + Quote(pattern)));
      // Leaves i on the closing bracket; the loop's increment steps past it.
      i = j;
    } else {
      t.ch = c;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

bool Glob::InClass(const Token& t, unsigned char c) {
  bool in = false;
  // A range written backwards, such as z-a, contains no byte.
  for (const Range& r : t.ranges) in = in || (c >= r.lo && c <= r.hi);
  return in != t.negated;
}

bool Glob::Matches(std::string_view text) const { return MatchFrom(0, text); }

bool Glob::MatchFrom(size_t token, std::string_view text) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    if (t.kind == Token::kStar) {
      // Skipping the whole text is allowed, so a final star takes everything left. For "m*n" on
      // "main", skips 0 and 1 fail and skip 2 leaves "n".
      for (size_t skip = 0; skip <= text.size(); ++skip) {
        if (MatchFrom(token + 1, text.substr(skip))) return true;
      }
      return false;
    }
    if (text.empty()) return false;
    const unsigned char c = text.front();
    const bool ok = t.kind == Token::kAny || (t.kind == Token::kLiteral && c == t.ch) ||
                    (t.kind == Token::kClass && InClass(t, c));
    if (!ok) return false;
    text.remove_prefix(1);
  }
  return text.empty();
}

}  // namespace base
