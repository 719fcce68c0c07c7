/*
 * Tests the Channel entity through its public functions: creation, the status setters and the
 * replay of stored lifecycle events. All tests but the creation one start from the same stored
 * channel, DISCONNECTED at version 1, so a status or version that differs afterwards was changed
 * by the calls under test. Pending events are read with PullDomainEvents, which also empties the
 * list, so a later pull shows only what was recorded in between. Setters must both advance the
 * version and record; a replay must record nothing.
 */
#include "gateway/internal/channel/entities/channel.h"

#include <gtest/gtest.h>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::entities {
namespace {

const base::Uuid kID = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d");

// The 1970 update time serves both ways: a setter's fresh stamp is bound to be later, and a replay
// that touched UpdatedAt would no longer equal 2000.
Channel stored() {
  return ReconstructChannel({.ID = kID, .Name = "Vendas", .Platform = "WHATSAPP", .OwnerRemoteID = "55@s.whatsapp.net",
                             .Status = "DISCONNECTED", .OwnerID = "owner-1", .Credentials = {"{}"},
                             .CreatedAt = base::Time::Unix(1000), .UpdatedAt = base::Time::Unix(2000), .Version = 1});
}

TEST(ChannelEntity, NewChannelNeedsANameOnly) {
  auto bad = NewChannel({.Name = "", .Platform = "WHATSAPP", .OwnerID = "o"});
  ASSERT_FALSE(bad.has_value());
  const auto* app = bad.error().As<core::AppError>();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Code, "REMOTE_INVALID_PARAMS");
  EXPECT_EQ(app->Message, "channel name is required");

  // Platform and owner are empty on purpose: the name is the only field that creation checks.
  auto ch = NewChannel({.Name = "Vendas", .Platform = "", .OwnerID = ""});
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->Status, "CREATED");
  // Credentials start as an empty JSON object, not as empty text.
  EXPECT_EQ(ch->Credentials.text, "{}");
  EXPECT_EQ(ch->Version, 1);
  EXPECT_TRUE(ch->OwnerRemoteID.empty());
  EXPECT_FALSE(ch->ID.IsZero());
  // Creation itself counts as version 1 and leaves one event pending, unlike ReconstructChannel,
  // which takes the stored version and records nothing.
  auto events = ch->PullDomainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetEventName(), "channel.channel_created");
  EXPECT_EQ(events[0]->GetEntityID(), ch->ID.UUID());
  auto typed = core::UnmarshalDomainEvent<events::ChannelCreatedPayload>(*events[0]);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->Payload.Name, "Vendas");
  EXPECT_EQ(typed->Payload.ChannelID, ch->ID.UUID());
}

TEST(ChannelEntity, SettersAdvanceTheVersionAndRecordOneEventEach) {
  Channel ch = stored();
  ch.SetConnecting();
  // The repeated call is not skipped although the status is already CONNECTING: the version goes
  // 1, 2, 3 and two events are pending.
  ch.SetConnecting();
  EXPECT_EQ(ch.Version, 3);
  EXPECT_EQ(ch.Status, "CONNECTING");
  EXPECT_TRUE(ch.UpdatedAt.After(base::Time::Unix(2000)));
  auto events = ch.PullDomainEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->GetEventName(), "channel.channel_connecting");
  EXPECT_EQ(events[1]->GetOwnerID(), "owner-1");
  EXPECT_TRUE(ch.PullDomainEvents().empty());

  ch.SetConnected("");
  EXPECT_EQ(ch.Status, "CONNECTED");
  EXPECT_TRUE(ch.OwnerRemoteID.empty());
  // Written straight into the public field to show that SetDisconnected accepts even a DELETED
  // channel. Such a write adds no version and no event.
  ch.Status = "DELETED";
  ch.SetDisconnected();
  EXPECT_EQ(ch.Status, "DISCONNECTED");
  events = ch.PullDomainEvents();
  ASSERT_EQ(events.size(), 2u);
  auto connected = core::UnmarshalDomainEvent<events::ChannelConnectedPayload>(*events[0]);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->Name, "channel.channel_connected");
  EXPECT_EQ(events[1]->GetEventName(), "channel.channel_disconnected");
  // Version 3 from the two SetConnecting calls, plus one each for SetConnected and
  // SetDisconnected.
  EXPECT_EQ(ch.Version, 5);
}

TEST(ChannelEntity, ApplyReplaysLifecycleEventsWithoutRecording) {
  struct Case {
    const char* name;
    const char* payload;
    const char* status;
    const char* ownerRemote;
  };
  // The deletion row has a payload that is not JSON and still succeeds, so that event must not
  // depend on its payload. Only channel_connected with an address replaces the stored one;
  // gateway_connected with an empty payload keeps it.
  const Case cases[] = {
      {"channel.channel_created", R"({"name":"Novo","platform":"INTERNAL","ownerId":"o2"})", "CREATED",
       "55@s.whatsapp.net"},
      {"channel.channel_deleted", "not json", "DELETED", "55@s.whatsapp.net"},
      {"channel.channel_connected", R"({"ownerRemoteId":"77@s.whatsapp.net"})", "CONNECTED", "77@s.whatsapp.net"},
      {"channel.gateway_connected", "", "CONNECTED", "55@s.whatsapp.net"},
      {"channel.channel_connecting", "", "CONNECTING", "55@s.whatsapp.net"},
      {"channel.channel_disconnected", "", "DISCONNECTED", "55@s.whatsapp.net"},
      {"channel.gateway_disconnected", "", "DISCONNECTED", "55@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = stored();
    // A status that no row expects. Without it the two disconnection rows would pass even if Apply
    // wrote nothing, because the stored channel is already DISCONNECTED.
    ch.Status = "X";
    ASSERT_TRUE(ch.Apply(c.name, c.payload));
    EXPECT_EQ(ch.Status, c.status);
    EXPECT_EQ(ch.OwnerRemoteID, c.ownerRemote);
    EXPECT_EQ(ch.Version, 2);
    EXPECT_TRUE(ch.UpdatedAt.Equal(base::Time::Unix(2000)));
    EXPECT_TRUE(ch.PullDomainEvents().empty());
  }
  // The loop compares only status, address and version, so the fields that a creation event
  // rewrites (name, platform, owner) are checked here.
  Channel created = stored();
  ASSERT_TRUE(created.Apply("channel.channel_created", R"({"name":"Novo","platform":"INTERNAL","ownerId":"o2"})"));
  EXPECT_EQ(created.Name, "Novo");
  EXPECT_EQ(created.Platform, "INTERNAL");
  EXPECT_EQ(created.OwnerID, "o2");
}

// The disconnection that the gateway's own stop stored leaves the channel as it was, as its handler does.
TEST(ChannelEntity, ApplyOfTheStopsDisconnectionLeavesTheChannelAsItWas) {
  Channel ch = stored();
  ch.Status = "CONNECTED";
  // The gatewayStop flag in platformData sets this event apart from the plain gateway_disconnected
  // of the table above, which does move the channel to DISCONNECTED.
  ASSERT_TRUE(ch.Apply("channel.gateway_disconnected",
                       R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","platform":"WHATSAPP",)"
                       R"("platformData":{"gatewayStop":true},"ownerId":"o1"})"));
  EXPECT_EQ(ch.Status, "CONNECTED");
  // A replay that keeps the channel does not count as a version either: it stays at 1 where other
  // replayed events give 2.
  EXPECT_EQ(ch.Version, 1);
}

// A stop keeps only what the next start reconnects: a first pairing cut by it is stored disconnected.
TEST(ChannelEntity, ApplyOfTheStopsDisconnectionKeepsOnlyWhatTheNextStartReconnects) {
  struct Case {
    const char* status;
    const char* ownerRemote;
    const char* want;
  };
  // The two CONNECTING rows differ only in the address, and that alone decides: with one the
  // status is kept, without one it becomes DISCONNECTED.
  const Case cases[] = {
      {"CONNECTED", "55@s.whatsapp.net", "CONNECTED"},
      {"CONNECTING", "55@s.whatsapp.net", "CONNECTING"},
      {"CONNECTING", "", "DISCONNECTED"},
      {"CREATED", "", "DISCONNECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " '" + c.ownerRemote + "'");
    Channel ch = stored();
    ch.Status = c.status;
    ch.OwnerRemoteID = c.ownerRemote;
    ASSERT_TRUE(ch.Apply("channel.gateway_disconnected",
                         R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","platform":"WHATSAPP",)"
                         R"("platformData":{"gatewayStop":true},"ownerId":"o1"})"));
    EXPECT_EQ(ch.Status, c.want);
  }
}

TEST(ChannelEntity, ApplyRefusesUnknownNamesAndBadPayloadsUnchanged) {
  // One channel goes through all three refusals, so the checks at the end cover each of them: a
  // partial write by any would show there.
  Channel ch = stored();
  auto unknown = ch.Apply("channel.gateway_logged_out", "{}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(channel: unknown lifecycle event "channel.gateway_logged_out")");
  auto bad = ch.Apply("channel.channel_created", "{not json");
  ASSERT_FALSE(bad.has_value());
  // Valid JSON this time, but a number where a string is needed: a type mismatch has to fail like
  // the broken syntax above, before status or address is written.
  auto mismatch = ch.Apply("channel.channel_connected", R"({"ownerRemoteId":5})");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(ch.Version, 1);
  EXPECT_EQ(ch.Name, "Vendas");
  EXPECT_EQ(ch.Status, "DISCONNECTED");
  EXPECT_EQ(ch.OwnerRemoteID, "55@s.whatsapp.net");
}

}  // namespace
}  // namespace tolm::gateway::channel::entities
