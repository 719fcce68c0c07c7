/*
 * Runs check_web_url over a table of accepted and refused texts, with the URL printed when a case
 * fails.
 */
#include "desktop/framework/shell_open.h"

#include <gtest/gtest.h>

namespace tolm::desktop::framework {
namespace {

TEST(CheckWebUrl, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://tolm.app/", true},     {"http://127.0.0.1:47330/x?y=1", true}, {"HTTPS://Example.com", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},         {"/usr/bin/xterm", false},
      {"tolm://open", false},          {"https://", false},                    {"ftp://example.com/", false},
      {"", false},                     {"http:/no-host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_web_url(c.url).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace tolm::desktop::framework
