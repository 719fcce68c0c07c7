#include "desktop/src/shell_env/link_handoff.h"

#include <gtest/gtest.h>

#include "testkit/desktop/recording_app.h"

namespace tolm::desktop::shell_env {
namespace {

TEST(DeliverLinks, ThePagesGetTheLinksAsOneJsonArray) {
  testkit::RecordingApp app;
  ASSERT_TRUE(deliver_links(app, {"tolm://open?chat=42", R"(tolm://x?q="a\b")"}));
  EXPECT_EQ(app.Payloads("deep-link://new-url"),
            std::vector<std::string>{R"(["tolm://open?chat=42","tolm://x?q=\"a\\b\""])"});
}

}  // namespace
}  // namespace tolm::desktop::shell_env
