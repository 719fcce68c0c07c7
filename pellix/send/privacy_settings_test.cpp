// Privacy settings: one fetch then the cache, changes and notifications replacing it, the queries' exact nodes.
#include <map>

#include "pellix/send/privacy_settings.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Serves both sides of the tests: the scripted server answers with these nodes, and the
// notification test hands them to the client directly.
Node Category(std::string name, std::string value) {
  return Node{"category", {{"name", std::move(name)}, {"value", std::move(value)}}, {}};
}

// Gives each test a logged-in client talking to a scripted service. The two privacy routes read
// the flags at the moment a query arrives, so a test changes later answers by setting a flag
// halfway through.
class PrivacySettingsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    service_.Route({"privacy", "get", "privacy"}, [this](testkit::ScriptedSession& s, const Node& n) {
      // Counted before the answer is chosen, so a fetch answered without the privacy child counts
      // as well.
      ++fetches_;
      if (omit_privacy_) {
        s.Send(testkit::ScriptedService::Result(n));
        return;
      }
      // Three categories the tests read back, one with an unknown name and one child that is not a
      // category. The last two must not make parsing fail, and a setting the answer leaves out,
      // such as GroupAdd, stays empty.
      s.Send(testkit::ScriptedService::Result(
          n, NodeList{Node{"privacy", {},
                           NodeList{Category("last", "contacts"), Category("readreceipts", "all"),
                                    Category("stickers", "all"), Category("unknown", "x"), Node{"other", {}, {}}}}}));
    });
    service_.Route({"privacy", "set", ""}, [this](testkit::ScriptedSession& s, const Node& n) {
      if (reject_set_) {
        s.Send(testkit::ScriptedService::ErrorAnswer(n, 400, "bad-request"));
      } else {
        s.Send(testkit::ScriptedService::Result(n));
      }
    });
    // The routes above are in place before the client connects, so a query sent from the login
    // onwards finds its answer.
    client_ptr_ = MakeClient(service_);
    ConnectAndLogin(*client_ptr_);
  }

  // Declared before client_ptr_ because members are destroyed in reverse order: the fixture lets
  // go of the client before the service goes away.
  testkit::ScriptedService service_;
  std::shared_ptr<Client> client_ptr_;
  std::atomic<int> fetches_{0};
  std::atomic<bool> omit_privacy_{false};
  std::atomic<bool> reject_set_{false};
};

TEST_F(PrivacySettingsTest, FetchOnceThenCache) {
  auto& c = *client_ptr_;
  auto first = c.GetPrivacySettings(ctx_);
  EXPECT_EQ(first.LastSeen.str(), "contacts");
  EXPECT_EQ(first.ReadReceipts.str(), "all");
  EXPECT_EQ(first.Stickers.str(), "all");
  EXPECT_EQ(first.GroupAdd.str(), "");
  // A total of 1 after this read covers the login too: neither connecting nor the second read sent
  // a fetch.
  auto again = c.GetPrivacySettings(ctx_);
  EXPECT_EQ(again.LastSeen.str(), "contacts");
  EXPECT_EQ(fetches_.load(), 1);
  // With ignoreCache set, the filled cache is passed over and the count goes from 1 to 2.
  auto forced = c.TryFetchPrivacySettings(ctx_, true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(fetches_.load(), 2);
  // Both queries sent so far in this namespace are fetches of the same shape, so it does not
  // matter which of them is matched.
  auto fetch = service_.WaitFor([](const Node& n) { return n.AttrGetter().OptionalString("xmlns") == "privacy"; });
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->AttrGetter().OptionalString("type"), "get");
  EXPECT_EQ(fetch->AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID);
  ASSERT_EQ(fetch->GetChildren().size(), 1u);
  EXPECT_EQ(fetch->GetChildren()[0].Tag, "privacy");
}

TEST_F(PrivacySettingsTest, AnswerWithoutPrivacyChild) {
  // Takes effect because nothing is cached yet; with a record in the cache, the call with
  // ignoreCache false would have no need to ask the server.
  omit_privacy_ = true;
  auto r = client_ptr_->TryFetchPrivacySettings(ctx_, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "missing <privacy> element in response to privacy settings query");
  // The typed error stays reachable through As, so a caller can tell this case apart without
  // comparing text.
  ASSERT_NE(r.error().As<ElementMissingError>(), nullptr);
  // The public getter logs and gives empty settings.
  auto empty = client_ptr_->GetPrivacySettings(ctx_);
  EXPECT_EQ(empty.LastSeen.str(), "");
  // Two fetches have failed but one line is logged: TryFetchPrivacySettings hands its error back,
  // and only the getter writes this line.
  EXPECT_EQ(lines_->Count("Failed to fetch privacy settings: missing <privacy> element"), 1);
}

TEST_F(PrivacySettingsTest, ChangeUpdatesCacheOnlyWhenAccepted) {
  auto& c = *client_ptr_;
  // The cache is empty here. LastSeen comes back as "contacts", a value found only in the fetch
  // answer, so the change is laid over a fetched record and not over an empty one.
  auto updated = c.SetPrivacySetting(ctx_, "stickers", "none");
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->Stickers.str(), "none");
  EXPECT_EQ(updated->LastSeen.str(), "contacts");
  // The type has to be part of the match: the fetch made on behalf of the change carries the same
  // xmlns.
  auto set = service_.WaitFor([](const Node& n) {
    return n.AttrGetter().OptionalString("xmlns") == "privacy" && n.AttrGetter().OptionalString("type") == "set";
  });
  ASSERT_TRUE(set.has_value());
  auto category = set->GetChildByTag({"privacy", "category"});
  EXPECT_EQ(category.AttrGetter().OptionalString("name"), "stickers");
  EXPECT_EQ(category.AttrGetter().OptionalString("value"), "none");
  EXPECT_EQ(c.GetPrivacySettings(ctx_).Stickers.str(), "none");

  // After a refusal the old value must still be served from the cache. The fetch count staying at
  // 1 shows that the record was neither dropped nor fetched again.
  reject_set_ = true;
  auto rejected = c.SetPrivacySetting(ctx_, "last", "none");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(IsIQError(rejected.error(), ErrIQBadRequest));
  EXPECT_EQ(c.GetPrivacySettings(ctx_).LastSeen.str(), "contacts");
  EXPECT_EQ(fetches_.load(), 1);
}

TEST_F(PrivacySettingsTest, ChangeNotificationRaisesFlagsOfItsCategories) {
  auto& settings = Internals(*client_ptr_).privacySettings();
  // Only "last" is sent, and to an empty cache. Afterwards LastSeen is "none" while ReadReceipts
  // is "all" after a single fetch, so the handler itself fetched the full record and then applied
  // the category on top. Had the later getter done the fetch, LastSeen would read "contacts".
  settings.handlePrivacySettingsNotification(ctx_, Node{"privacy", {}, NodeList{Category("last", "none")}});
  ASSERT_EQ(events_->Count("events.PrivacySettings"), 1);
  events::PrivacySettings* evt = nullptr;
  for (const auto& e : events_->All()) {
    if (auto* p = e.As<events::PrivacySettings>()) evt = p;
  }
  ASSERT_NE(evt, nullptr);
  EXPECT_TRUE(evt->LastSeenChanged);
  EXPECT_FALSE(evt->GroupAddChanged || evt->StatusChanged || evt->ProfileChanged || evt->ReadReceiptsChanged ||
               evt->OnlineChanged || evt->CallAddChanged || evt->MessagesChanged || evt->DefenseChanged ||
               evt->StickersChanged);
  auto now = client_ptr_->GetPrivacySettings(ctx_);
  EXPECT_EQ(now.LastSeen.str(), "none");
  EXPECT_EQ(now.ReadReceipts.str(), "all");
  EXPECT_EQ(fetches_.load(), 1);
}

TEST_F(PrivacySettingsTest, DisappearingTimerAndPushQueries) {
  struct Push final : PushConfig {
    std::map<std::string, std::string> GetPushConfigAttrs() const override {
      return {{"id", "endpoint"}, {"platform", "web"}};
    }
  };
  service_.Route({"disappearing_mode", "set", ""}, [&](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n));
  });
  // One route answers both the config query and the registration, which share this namespace and
  // differ in their type.
  service_.Route({"urn:xmpp:whatsapp:push", "", ""}, [&](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"settings", {{"v", "1"}}, {}}}));
  });
  auto& c = *client_ptr_;
  // The duration goes out in whole seconds with the fraction dropped: 90,700 ms is 90.7 s and is
  // sent as "90", not rounded to "91".
  ASSERT_TRUE(c.SetDefaultDisappearingTimer(ctx_, std::chrono::milliseconds(90'700)).has_value());
  auto timer = service_.WaitFor([](const Node& n) {
    return n.AttrGetter().OptionalString("xmlns") == "disappearing_mode";
  });
  ASSERT_TRUE(timer.has_value());
  EXPECT_EQ(timer->GetChildByTag({"disappearing_mode"}).AttrGetter().OptionalString("duration"), "90");

  // What comes back is the whole answer, not its child, which is why "settings" is looked up
  // beneath it.
  auto config = c.GetServerPushNotificationConfig(ctx_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->GetChildByTag({"settings"}).AttrGetter().OptionalString("v"), "1");
  ASSERT_TRUE(c.RegisterForPushNotifications(ctx_, Push{}).has_value());
  // The config query has already used this xmlns, so the type singles out the registration.
  auto reg = service_.WaitFor([](const Node& n) {
    return n.AttrGetter().OptionalString("xmlns") == "urn:xmpp:whatsapp:push" &&
           n.AttrGetter().OptionalString("type") == "set";
  });
  ASSERT_TRUE(reg.has_value());
  auto cfg = reg->GetChildByTag({"config"});
  EXPECT_EQ(cfg.Tag, "config");
  EXPECT_EQ(cfg.AttrGetter().OptionalString("id"), "endpoint");
  EXPECT_EQ(cfg.AttrGetter().OptionalString("platform"), "web");
  // This query went out before the registration and is still found, so WaitFor also looks at
  // queries received earlier.
  auto get = service_.WaitFor([](const Node& n) {
    return n.AttrGetter().OptionalString("xmlns") == "urn:xmpp:whatsapp:push" &&
           n.AttrGetter().OptionalString("type") == "get";
  });
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->GetChildren().at(0).Tag, "settings");
}

}  // namespace
}  // namespace pellix::testing
