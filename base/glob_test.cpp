/*
 * Runs a table of patterns against texts, and checks that Compile refuses two malformed patterns.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Among the less obvious rows, "a*b*c" fails on "axxbyy" because no c is left for the last token,
// and the C++ literal "\\*" is the pattern \*, which matches a star and nothing else.
TEST(Glob, MatchesTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},          {"main", "main2", false},      {"main", "mai", false},
      {"boot-error", "boot-error", true}, {"*", "", true},             {"*", "anything", true},
      {"m*n", "main", true},           {"m*n", "mains", false},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},      {"?ain", "main", true},        {"?ain", "ain", false},
      {"[mn]ain", "nain", true},       {"[!mn]ain", "main", false},   {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},         {"\\*", "*", true},            {"\\*", "a", false},
      {"[]]", "]", true},              {"**", "x", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern);
    // Ends the test on a failed compile, since g is dereferenced next.
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->Matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, RejectsBrokenPatterns) {
  EXPECT_FALSE(Glob::Compile("[abc"));
  EXPECT_FALSE(Glob::Compile("abc\\"));
}

}  // namespace
}  // namespace base
