/*
 * Runs CommandRouter against a small app handler, one module command and the resolved permissions
 * from config. The fixture's handler notes each call in calls_ and answers in a different way per
 * name, so that one table can cover resolve, reject, silence and unknown names. Answers that come
 * later are parked as responders in later_, and the test fires them itself after Handle has
 * returned. The origin test relies on calls_ staying empty to show that a refused page does not
 * reach the handler.
 */
#include "desktop/framework/command_router.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tolm::desktop::framework {
namespace {

class Router : public ::testing::Test {
 protected:
  // The router keeps a reference to authority_, which is therefore declared, and so built, before
  // router_.
  Router() : authority_(config::permission_catalogue(), *config::resolved_permissions()), router_(authority_, kOrigin) {
    router_.SetAppHandler([this](const CommandCall& c) -> std::optional<CommandAnswer> {
      calls_.push_back(std::string(c.name) + "@" + std::string(c.window));
      if (c.name == "echo") return Resolve{boost::json::serialize(c.args)};
      if (c.name == "fail") return Reject{"\"no\""};
      if (c.name == "restart") return NoAnswer{};
      if (c.name == "slow") return Later{[this](Responder r) { later_.push_back(std::move(r)); }};
      return std::nullopt;
    });
    router_.AddModuleCommand("plugin:log|log", [](const CommandCall&, Responder r) { r(Resolve{"null"}); });
  }

  // The reply, or "(none)" when the router sends none.
  std::string Call(std::string_view message, std::string_view window = "main",
                   std::string_view url = "tolm-app://localhost/index.html") {
    std::string got = "(none)";
    // got is captured by reference and returned at once, so Call suits only commands that answer
    // before Handle returns; "slow" goes through Handle directly.
    router_.Handle(message, window, url, [&](std::string r) { got = std::move(r); });
    return got;
  }

  static constexpr const char* kOrigin = "tolm-app://localhost";
  config::PermissionAuthority authority_;
  CommandRouter router_;
  std::vector<std::string> calls_;
  std::vector<Responder> later_;  // the responders of the answers still to come
};

// Names match exactly: "Echo" and "echo " are unknown. set_title is refused by permission, while
// menu|new passes that check and fails at the lookup, which is why the two errors differ.
TEST_F(Router, AnswersTable) {
  struct Case {
    const char* message;
    const char* window;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"echo","args":{"key":"a"}})", "main", R"({"ok":true,"value":{"key":"a"}})"},
      {R"({"cmd":"echo"})", "main", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"fail","args":{}})", "main", R"({"ok":false,"error":"no"})"},
      {R"({"cmd":"restart"})", "main", "(none)"},
      {R"({"cmd":"Echo"})", "main", R"({"ok":false,"error":"Command Echo not found"})"},
      {R"({"cmd":"echo "})", "main", R"({"ok":false,"error":"Command echo  not found"})"},
      {R"({"cmd":"echo"})", "another", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"plugin:log|log","args":{}})", "boot-error", R"({"ok":true,"value":null})"},
      {R"({"cmd":"plugin:log|log"})", "another", R"({"ok":false,"error":"plugin:log|log not allowed on window \"another\""})"},
      {R"({"cmd":"plugin:window|set_title"})", "main",
       R"({"ok":false,"error":"plugin:window|set_title not allowed on window \"main\""})"},
      {R"({"cmd":"plugin:menu|new"})", "main", R"({"ok":false,"error":"Command plugin:menu|new not found"})"},
      {R"(["echo"])", "main", R"({"ok":false,"error":"invalid command message"})"},
      {R"(not json)", "main", R"({"ok":false,"error":"invalid command message"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.message, c.window), c.reply) << c.message << " from " << c.window;
}

// A body that answers later replies once it has its answer, and then only; one that ends the process never does.
TEST_F(Router, ALaterAnswerRepliesWhenItComes) {
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    router_.Handle(R"({"cmd":"slow"})", "boot-error", "tolm-app://localhost/boot-error.html",
                   [&](std::string r) { replies.push_back(std::move(r)); });
  }
  ASSERT_EQ(later_.size(), 2u);
  EXPECT_TRUE(replies.empty());
  // The second call is answered first, so a responder does not wait for earlier ones.
  later_[1](Resolve{"[]"});
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true,"value":[]})"});
  // NoAnswer sends nothing, so the count stays at one.
  later_[0](NoAnswer{});
  EXPECT_EQ(replies.size(), 1u);
}

TEST_F(Router, RefusesEveryOtherOrigin) {
  // The near misses share the origin as a prefix but go on with "." or "x" instead of "/"; the
  // https one holds it only further in.
  for (const char* url : {"http://127.0.0.1:47330/", "tolm-app://localhost.evil/x", "tolm-app://localhostx/",
                          "https://tolm-app://localhost/", "about:blank", ""}) {
    EXPECT_EQ(Call(R"({"cmd":"echo"})", "main", url),
              R"({"ok":false,"error":"commands are accepted only from the app's own pages"})")
        << url;
  }
  EXPECT_TRUE(calls_.empty()) << "the shell's handler never ran";
}

}  // namespace
}  // namespace tolm::desktop::framework
