/*
 * Pins the JSON text and the identifier of the integration envelope. The tests build envelopes
 * through detail::NewIntegrationEventAt with a fixed time, because the public NewIntegrationEvent
 * reads the wall clock and so gives no repeatable hash. The last test does use
 * NewIntegrationEvent, since there the identifier is random anyway.
 */
#include "gateway/core/types/events/integration_event.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"

namespace tolm::gateway::core {
namespace {

using contracts::ChannelSyncStartedPayload;

const base::Uuid kChannel = *base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
const std::string kOwner = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
// The fraction of 123456700 ns is written as .1234567, so the golden text also covers the dropping
// of trailing zeros.
const base::Time kClock = base::Time::Unix(1700000000, 123456700);

ChannelSyncStartedPayload Started() {
  return {.ChannelID = kChannel, .OwnerID = kOwner, .StartedAt = base::Time::Unix(1700000000)};
}

TEST(IntegrationEventEnvelope, GoldenJsonAndIdentifier) {
  // The hash covers the body without "id", while the text compared below includes it, so a change
  // to any key, member order or number format breaks both checks.
  const auto ev = detail::NewIntegrationEventAt(kClock, "integration.channel.sync_started", kOwner, Started());
  // Identifier computed once outside the project from the body below.
  EXPECT_EQ(ev.GetEventID(), "53518c1c-d11e-5c04-a69b-caa14eefb2f9");
  EXPECT_EQ(ev.GetEventName(), "integration.channel.sync_started");
  EXPECT_EQ(ev.GetOwnerID(), kOwner);
  auto json = base::json::Marshal(ev);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"id":"53518c1c-d11e-5c04-a69b-caa14eefb2f9","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a",)"
            R"("time":"2023-11-14T22:13:20.1234567Z","name":"integration.channel.sync_started",)"
            R"("payload":{"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b",)"
            R"("ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","startedAt":"2023-11-14T22:13:20Z"}})");
}

TEST(IntegrationEventEnvelope, IdentifierDependsOnContentAndClockOnly) {
  const auto a = detail::NewIntegrationEventAt(kClock, "integration.channel.sync_started", kOwner, Started());
  const auto b = detail::NewIntegrationEventAt(kClock, "integration.channel.sync_started", kOwner, Started());
  // A shift this small still alters the time text, so the hash differs.
  const auto later = detail::NewIntegrationEventAt(kClock.Add(base::Duration(100)),
                                                   "integration.channel.sync_started", kOwner, Started());
  const auto noOwner = detail::NewIntegrationEventAt(kClock, "integration.channel.sync_started", "", Started());
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_NE(a.ID, later.ID);
  EXPECT_NE(a.ID, noOwner.ID);
  EXPECT_EQ(a.GetEventID(), a.GetEventID());  // one envelope published twice keeps one key

  auto json = base::json::Marshal(noOwner);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("ownerId":"",)"), std::string::npos);
}

TEST(IntegrationEventEnvelope, UnwritablePayloadFallsBackToRandomVersion4) {
  // Content that is not valid JSON makes the payload's codec fail, which sends hashEventID to its
  // NewV4 fallback.
  contracts::ChannelMessageReceivedPayload bad{.ChannelID = kChannel, .Content = {"not json"}};
  const auto a = NewIntegrationEvent("integration.channel_message.received", kOwner, bad);
  const auto b = NewIntegrationEvent("integration.channel_message.received", kOwner, bad);
  // Index 14 is the version digit: eight hex digits, a dash, four digits and a dash come before
  // it.
  EXPECT_EQ(a.GetEventID()[14], '4');
  EXPECT_NE(a.ID, b.ID);
  // The fallback identifier does not hide the problem: publishing still fails when the envelope is
  // marshalled.
  EXPECT_FALSE(base::json::Marshal(a));
}

}  // namespace
}  // namespace tolm::gateway::core
