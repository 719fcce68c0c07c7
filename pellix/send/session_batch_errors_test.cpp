// A send whose session store fails: the fan-out names which of its two store steps failed, the prefetch of the
// sessions or their write-back.
#include <gtest/gtest.h>

#include "pellix/send/send_test_fixture.h"

namespace pellix::testing {
namespace {

e2e::Message Text(const std::string& text) {
  e2e::Message m;
  m.set_conversation(text);
  return m;
}

TEST_F(SendTest, SessionStoreFailuresNameTheirStep) {
  StartClient(service);
  struct Case {
    std::string name;
    std::string sql;   // what breaks the store
    std::string undo;  // what mends it
    std::string want;  // the send's error starts so
  } cases[] = {
      {"write-back",
       "CREATE TRIGGER refuse_session_writes BEFORE INSERT ON pellix_sessions "
       "BEGIN SELECT RAISE(ABORT, 'session writes refused'); END",
       "DROP TRIGGER refuse_session_writes", "failed to save cached sessions: failed to store cached sessions: "},
      {"prefetch", "ALTER TABLE pellix_sessions RENAME TO pellix_sessions_away",
       "ALTER TABLE pellix_sessions_away RENAME TO pellix_sessions",
       "failed to prefetch sessions: failed to prefetch sessions: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(container_->db().Exec(ctx_, c.sql).has_value());
    auto message = Text("not sent");
    auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
    ASSERT_TRUE(container_->db().Exec(ctx_, c.undo).has_value());
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().Text().starts_with(c.want)) << err.error().Text();
  }
  // Mended, the store serves the next send.
  auto message = Text("sent");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
}

}  // namespace
}  // namespace pellix::testing
