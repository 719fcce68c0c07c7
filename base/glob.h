// Glob patterns compiled once and matched many times: "*" (any run of characters), "?" (one character),
// "[abc]", "[a-z]" and "[!abc]" (one character of a class) and "\x" (a literal x). Characters are bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class Glob {
 public:
  // An error for an unterminated class or a trailing backslash.
  static Result<Glob> Compile(std::string_view pattern);

  bool Matches(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Range {
    unsigned char lo, hi;
  };
  struct Token {
    enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
    unsigned char ch = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool MatchFrom(size_t token, std::string_view text) const;
  static bool InClass(const Token& t, unsigned char c);

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace base
