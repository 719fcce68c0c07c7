// The owner identity middleware on a live server over a migrated SQLite file: the session cookie's owner replaces
// X-Owner-Id, nothing else is changed or rejected, and a configured API key guards every non-public route.
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/shared/controllers/health/health.h"
#include "gateway/internal/shared/middleware/session/session.h"
#include "gateway/internal/shared/module/module.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;

constexpr int64_t kNow = 1'750'000'000'000;  // the clock of the session checks, in Unix milliseconds

// Two handles share one SQLite file: store_ writes the session rows, and traced_ is handed to the
// session middleware, so lookups_ counts the queries made there and not the inserts of AddSession.
class IdentityTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The store has to exist first, because the second handle opens the file at its path.
    store_ = core::sqlite::NewSqliteStore(dir_.File("data")).value();
    traced_ = base::sqlite::Database::Open(store_->Path(), {.trace = [this](std::string_view sql) {
                                                             // Runs for each statement on this handle and counts
                                                             // those naming the session table. The middleware's
                                                             // query comes from a served request, not from the
                                                             // test body, hence the atomic counter.
                                                             if (sql.find("authentication_sessions") !=
                                                                 std::string_view::npos) {
                                                               ++lookups_;
                                                             }
                                                           }})
                  .value();
  }
  void TearDown() override {
    // The middleware given to Serve works on these databases, so the base fixture is torn down
    // before either handle closes.
    FrameTest::TearDown();
    (void)traced_->Close();
    (void)store_->Close();
  }
  // The row id is built from the token, so distinct tokens give distinct ids. An owner of nullopt
  // is stored as NULL, which the tests keep apart from an empty string. A failed insert ends only
  // this helper, not the calling test.
  void AddSession(const std::string& token, int64_t expires_at, std::optional<std::string> owner) {
    ASSERT_TRUE(store_->DB()->Exec({},
                                   "INSERT INTO authentication_sessions (id, user_id, token, expires_at, "
                                   "active_owner_id, created_at, updated_at) VALUES (?, 'u', ?, ?, ?, 0, 0)",
                                   "s-" + token, token, expires_at, owner));
  }
  // A route that answers with the owner header it received.
  core::ControllerPtr Whoami() {
    // A missing owner header and an empty one both answer "owner=".
    return Route("GET", "", "/whoami", [](core::ResponseWriter& w, core::Request& req) {
      (void)w.Write("owner=" + req.headers.Get("X-Owner-Id"));
    });
  }
  bool Logged(std::string_view message) const {
    for (const auto& r : logs_->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }

  // Declared first and so destroyed last, after the fixture has let go of both database handles.
  TempDir dir_;
  std::shared_ptr<core::sqlite::SqliteStore> store_;
  std::shared_ptr<base::sqlite::Database> traced_;
  std::atomic<int> lookups_{0};
};

// Each row below sets up one rule of the lookup, and each case sends one set of headers and checks
// the answer, the number of queries and the log lines together.
TEST_F(IdentityTest, TheSessionsOwnerReplacesTheOwnerHeader) {
  auto clock = std::make_shared<base::TestClock>(base::TimeFromMillis(kNow));
  AddSession("abc", kNow + 60'000, "owner-abc");
  // The cookie has to spell this token as "a%2Bb", since a bare plus is unescaped to a space.
  AddSession("a+b", kNow + 60'000, "owner-plus");
  AddSession("%zz", kNow + 60'000, "owner-raw");
  AddSession(".abc", kNow + 60'000, "owner-dot");
  // Expiry is strict: a session that expires exactly at the clock's time is already gone, while
  // one a millisecond later, the next row, still resolves.
  AddSession("now", kNow, "owner-now");
  AddSession("later", kNow + 1, "owner-later");
  AddSession("nullowner", kNow + 60'000, std::nullopt);
  AddSession("emptyowner", kNow + 60'000, "");
  AddSession("back\\slash", kNow + 60'000, "owner-fallback");
  Serve({Whoami()}, {}, {}, {shared::middleware::Session(traced_, clock)});

  struct Case {
    // A list of pairs rather than a map, because some cases send two Cookie lines.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string owner;  // what the route sees
    int lookups;        // session queries made
    bool failed_line;   // "session middleware: DB query failed" written
  };
  const std::string c = "better-auth.session_token=";
  // For example, "abc.def" is cut at the dot to "abc", found with one query, and its owner
  // replaces "sent". Without the session cookie no query is made. An unknown or expired token
  // costs a query and logs the failure, yet the request still passes with the header it came with.
  const std::vector<Case> cases{
      {{{"X-Owner-Id", "sent"}}, "sent", 0, false},
      {{{"Cookie", "other=1"}, {"X-Owner-Id", "sent"}}, "sent", 0, false},
      {{{"Cookie", c + "abc.def"}, {"X-Owner-Id", "sent"}}, "owner-abc", 1, false},
      {{{"Cookie", "x=1; " + c + "abc"}}, "owner-abc", 1, false},
      {{{"Cookie", c + "a%2Bb.sig"}}, "owner-plus", 1, false},
      {{{"Cookie", c + "%zz"}}, "owner-raw", 1, false},
      {{{"Cookie", c + ".abc"}}, "owner-dot", 1, false},
      {{{"Cookie", c + "now"}, {"X-Owner-Id", "sent"}}, "sent", 1, true},
      {{{"Cookie", c + "later"}}, "owner-later", 1, false},
      {{{"Cookie", c + "nullowner"}, {"X-Owner-Id", "sent"}}, "sent", 1, false},
      {{{"Cookie", c + "emptyowner"}}, "", 1, false},
      {{{"Cookie", c + "nobody"}, {"X-Owner-Id", "sent"}}, "sent", 1, true},
      // Two Cookie lines: the standard parse reads both...
      {{{"Cookie", "x=1"}, {"Cookie", c + "abc"}}, "owner-abc", 1, false},
      // ...the fallback (a value the standard syntax rejects) only the first.
      {{{"Cookie", c + "back\\slash"}}, "owner-fallback", 1, false},
      {{{"Cookie", "x=1"}, {"Cookie", c + "back\\slash"}}, "", 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    // Log and counter start afresh for each case, so what is checked below stems from this request
    // alone.
    logs_->Clear();
    lookups_ = 0;
    auto r = Do("GET", "/api/whoami", k.headers);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "owner=" + k.owner) << i;
    EXPECT_EQ(lookups_, k.lookups) << i;
    EXPECT_EQ(Logged("session middleware: DB query failed"), k.failed_line) << i;
    // Only owners read from a session row start with "owner-", so a kept "sent", a NULL owner and
    // an empty owner all expect no such line.
    EXPECT_EQ(Logged("session middleware: resolved"), k.owner.starts_with("owner-")) << i;
    // The lines carry the owner or the database's error, never the token.
    for (const auto& rec : logs_->Records()) {
      if (rec.message == "session middleware: DB query failed") {
        // Exactly one attribute leaves no room for a second one that carries the token.
        ASSERT_EQ(rec.attrs.size(), 1u);
        EXPECT_EQ(AttrText(rec, "error"), "sql: no rows in result set") << i;
      }
      if (rec.message == "session middleware: resolved") {
        ASSERT_EQ(rec.attrs.size(), 1u);
        EXPECT_EQ(AttrText(rec, "ownerId"), k.owner) << i;
      }
    }
  }
}

TEST_F(IdentityTest, AConfiguredKeyGuardsEveryRouteButHealth) {
  // This middleware is built without a test clock, so the expiry is set an hour ahead of the real
  // time instead of relative to kNow.
  AddSession("abc", base::Millis(base::Time::Now()) + 3'600'000, "owner-abc");
  core::Config config;
  config.GlobalAPIKey = "s3cret-key";
  Serve({Whoami(), std::make_shared<shared::controllers::HealthController>(store_->DB())}, {}, {},
        {shared::module::newAuthMiddleware(config, *store_)});
  const std::string cookie = "better-auth.session_token=abc";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // A valid session does not stand in for the key. The two wrong keys differ from the right one in
  // the last byte and in length, so a match on a prefix would show up here. With the right key the
  // cookie's owner is resolved as usual.
  const std::vector<Case> cases{
      {{}, 401, R"({"code":"UNAUTHORIZED","message":"apikey header is required"})"
                "\n"},
      {{{"Cookie", cookie}}, 401, R"({"code":"UNAUTHORIZED","message":"apikey header is required"})"
                                  "\n"},
      {{{"apikey", "s3cret-kez"}}, 401, R"({"code":"UNAUTHORIZED","message":"invalid API key"})"
                                        "\n"},
      {{{"apikey", "s3cret-ke"}}, 401, R"({"code":"UNAUTHORIZED","message":"invalid API key"})"
                                         "\n"},
      {{{"apikey", "s3cret-key"}}, 200, "owner="},
      {{{"apikey", "s3cret-key"}, {"Cookie", cookie}}, 200, "owner=owner-abc"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = Do("GET", "/api/whoami", cases[i].headers);
    EXPECT_EQ(r.status, cases[i].status) << i;
    EXPECT_EQ(r.body, cases[i].body) << i;
  }
  // The rejection is logged with its status (identity runs inside request logging); the key never is.
  int rejected = 0;
  for (const auto& rec : logs_->Records()) {
    if (rec.message == "request" && AttrText(rec, "status") == "401") ++rejected;
    // "s3cret" also begins both wrong keys, so this catches a rejected key in the attributes as
    // well as the configured one.
    for (const auto& a : rec.attrs) EXPECT_EQ(AttrText(rec, a.key).find("s3cret"), std::string::npos);
  }
  // The first four cases are the ones that expect 401.
  EXPECT_EQ(rejected, 4);
  EXPECT_EQ(Do("GET", "/api/health").status, 200);  // public: no key needed
}

TEST_F(IdentityTest, WithoutAKeyRequestsPassWithoutOne) {
  // A default Config has no key set, which turns the key check off; with no cookie either, the
  // sent owner header reaches the route unchanged.
  Serve({Whoami()}, {}, {}, {shared::module::newAuthMiddleware(core::Config{}, *store_)});
  auto r = Do("GET", "/api/whoami", {{"X-Owner-Id", "sent"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "owner=sent");
}

TEST(ExtractCookie, StandardSyntaxFirstThenTheRawFirstLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // Quotes around a value are dropped. A backslash or a non-ASCII byte fails the standard syntax
  // and is picked up by the raw reading, which also trims the outer spaces. The name must match in
  // full and be followed by "=", so "bb=1; b" gives nothing.
  const std::vector<Case> cases{
      {{}, ""},
      {{"a=1; b=\"quoted\""}, "quoted"},
      {{"b=x\\y; c=2"}, "x\\y"},
      {{" b=caf\xc3\xa9 "}, "caf\xc3\xa9"},
      {{"bb=1; b"}, ""},
      {{"a=1", "b=2"}, "2"},
      {{"a=1", "b=x\\y"}, ""},
  };
  for (const Case& k : cases) {
    core::Request req;
    // Add keeps repeated Cookie lines apart, which the two-line cases depend on.
    for (const auto& l : k.lines) req.headers.Add("Cookie", l);
    // The first line labels a failure; the case without lines needs the guard, as front() on an
    // empty vector is undefined.
    EXPECT_EQ(shared::middleware::extractCookie(req, "b"), k.want) << (k.lines.empty() ? "" : k.lines.front());
  }
}

TEST(SessionToken, UnescapedAndCutAtTheFirstDotUnlessItLeads) {
  EXPECT_EQ(shared::middleware::SessionToken("abc.def"), "abc");
  EXPECT_EQ(shared::middleware::SessionToken("a%2Bb.sig"), "a+b");
  EXPECT_EQ(shared::middleware::SessionToken("a+b"), "a b");
  // A bad escape leaves the text as it was, but the cut at the dot still applies.
  EXPECT_EQ(shared::middleware::SessionToken("%zz.sig"), "%zz");
  EXPECT_EQ(shared::middleware::SessionToken(".abc"), ".abc");
  // With a dot in front nothing is cut, not even at the later dot.
  EXPECT_EQ(shared::middleware::SessionToken(".abc.def"), ".abc.def");
  EXPECT_EQ(shared::middleware::SessionToken("a.b.c"), "a");
}

}  // namespace
}  // namespace tolm::gateway::testing
