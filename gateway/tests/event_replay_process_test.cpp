// The real program killed after it handled a stored event and before it marked the event's row processed, then
// started again on the same data directory: the event is handled a second time, and that must change nothing more.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/uuid.h"
#include "gateway/tests/e2e_helpers.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kChannel[] = "0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d";
constexpr char kChat[] = "5511@s.whatsapp.net";

// A received message as the WhatsApp adapter stores it: the envelope of "channel.message_received".
std::string receivedEnvelope(const std::string& eventID) {
  // The arguments are spliced in unescaped, so an id must hold no quote or backslash. The times
  // agree with each other: 1714979289 seconds is 2024-05-06T07:08:09Z.
  return R"({"id":")" + eventID + R"(","entityId":")" + kChannel + R"(","ownerId":")" + kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         kChannel + R"(","messageId":"3EB0A1","internalMessageId":"9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
         R"("remoteId":")" + kChat + R"(","senderId":")" + kChat + R"(","fromMe":false,"author":"HUMAN",)"
         R"("isGroup":false,"timestamp":1714979289,"occurredAt":"2024-05-06T07:08:09Z",)"
         R"("observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT","content":{"text":"oi"},"platform":"WHATSAPP",)"
         R"("ownerId":")" + kE2EOwner + R"("}})";
}

TEST(EventReplayProcess, AMessageHandledByAKilledGatewayIsPublishedAndCountedOnce) {
  base::sqlite::testing::TempDir dir;
  const base::Context ctx = base::Context::Background();
  const std::string eventID = base::Uuid::NewV4().String();
  // The source filter keeps the stored input event, whose source is 'gateway', out of this count.
  const std::string published =
      "SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND name = "
      "'integration.channel_message.received'";
  const std::string unread = std::string("SELECT unread_message_count FROM gateway_remotes WHERE remote_id = '") +
                             kChat + "'";
  const std::string processed =
      "SELECT count(*) FROM shared_outbox WHERE id = '" + eventID + "' AND processed_at IS NOT NULL";
  // Declared outside the block so that the same handle serves the checks after the first process
  // is dead and during the second run.
  std::shared_ptr<base::sqlite::Database> db;
  {
    GatewayProcess gw(dir, {"TOLM_ENV=e2e", "TOLM_TEST_HOLD_AFTER_HANDLING=channel.message_received"},
                      TOLM_GATEWAY_TEST_BINARY);
    ASSERT_GT(gw.WaitServing(), 0);
    db = OpenBesideGateway(dir.File("data/tolm.db"));
    // The remote goes in before the event, because the running dispatcher may pick up the event as
    // soon as its row is committed.
    ASSERT_TRUE(db->Exec(ctx,
                         "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, created_at, updated_at) "
                         "VALUES (?, ?, 'USER', 'WHATSAPP', 1, 1)",
                         std::string(kChannel), std::string(kChat)));
    // The row id and the envelope's id are the same value, and the `processed` query finds the row
    // by it.
    ASSERT_TRUE(db->Exec(ctx,
                         "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                         "VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', 1)",
                         eventID, std::string(kChannel), std::string(kE2EOwner), receivedEnvelope(eventID)));
    // The log line marks the point between handling and marking. SIGKILL then leaves the process
    // no chance to run its stop actions.
    ASSERT_TRUE(gw.ReadUntil("test build: holding after handling")) << gw.Tail(20);
    gw.proc().Kill(SIGKILL);
    gw.proc().Wait(10s);
  }
  // Everything the handlers write is in, the processed mark is not.
  ASSERT_EQ(Count(*db, published), 1);
  ASSERT_EQ(Count(*db, unread), 1);
  // Without this check the test could pass with nothing replayed: a row already marked would
  // satisfy the wait below at once.
  ASSERT_EQ(Count(*db, processed), 0);

  // Started without the hold variable, so this run can go on to mark the row.
  GatewayProcess again(dir, {"TOLM_ENV=e2e"});
  ASSERT_GT(again.WaitServing(), 0);
  // The wait must come before the counts, which already held before the restart and would prove
  // nothing if read too early.
  ASSERT_TRUE(Within(again, 20s, [&] { return Count(*db, processed) == 1; })) << again.Tail(20);
  EXPECT_EQ(Count(*db, published), 1);
  // A replay that counted the message again would give 2 here.
  EXPECT_EQ(Count(*db, unread), 1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM gateway_messages"), 1);
}

}  // namespace
}  // namespace tolm::gateway::testing
