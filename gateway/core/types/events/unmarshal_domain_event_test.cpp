/*
 * Exercises the three ways UnmarshalDomainEvent can go: copying an envelope of exactly the
 * requested type, decoding the payload JSON of any other PayloadProvider, and rejecting an event
 * that offers no payload. StoredEvent and DomainEventRef take the decoding way, as does a typed
 * envelope with a different payload. BareEvent is the one that gets rejected. A zero identifier in
 * the result is the sign that the event was decoded rather than copied.
 */
#include "gateway/core/types/events/unmarshal_domain_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/contracts/payloads.h"

// Stand-ins for events that arrive in other forms than a typed envelope. Outside the anonymous namespace so that
// their names print predictably.
namespace kernel_test {

// Like the outbox's raw events: fields and payload JSON read back from a stored row.
class StoredEvent final : public tolm::gateway::core::DomainEventI,
                          public tolm::gateway::core::EventIDProvider,
                          public tolm::gateway::core::PayloadProvider {
 public:
  StoredEvent(std::string name, base::Uuid entity, std::string owner, std::string payload)
      : name_(std::move(name)), entity_(entity), owner_(std::move(owner)), payload_(std::move(payload)) {}
  base::Uuid GetEntityID() const override { return entity_; }
  std::string GetEventName() const override { return name_; }
  std::string GetOwnerID() const override { return owner_; }
  // A non-zero identifier is on offer here, so the zero ID expected of decoded events shows that
  // UnmarshalDomainEvent does not ask EventIDProvider for it.
  std::string GetEventID() const override { return "6f1c2b9e-0000-5000-8000-000000000001"; }
  std::string GetPayload() const override { return payload_; }

 private:
  std::string name_;
  base::Uuid entity_;
  std::string owner_;
  std::string payload_;
};

// An event that offers nothing beyond the interface.
class BareEvent final : public tolm::gateway::core::DomainEventI {
 public:
  // Without PayloadProvider among the bases, the dynamic_cast in UnmarshalDomainEvent yields null
  // and the event is refused.
  base::Uuid GetEntityID() const override { return {}; }
  std::string GetEventName() const override { return "channel.sync_started"; }
  std::string GetOwnerID() const override { return "o"; }
};

}  // namespace kernel_test

namespace tolm::gateway::core {
namespace {

using contracts::ChannelConnectedPayload;
using contracts::ChannelLoggedOutPayload;
using contracts::ChannelMessagesSyncedPayload;
using contracts::ChannelRemotesSyncedPayload;
using contracts::ChannelSyncStartedPayload;
using kernel_test::StoredEvent;

const base::Uuid kChannel = *base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
const std::string kOwner = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";

TEST(UnmarshalDomainEvent, SameTypeComesBackWhole) {
  // The dynamic type is exactly DomainEvent<ChannelMessagesSyncedPayload>, so the typeid
  // comparison succeeds and no JSON is read.
  const auto ev = NewDomainEvent("channel.messages_synced", kChannel, kOwner,
                                 ChannelMessagesSyncedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .Total = 9});
  auto typed = UnmarshalDomainEvent<ChannelMessagesSyncedPayload>(ev);
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(typed->ID, ev.ID);
  EXPECT_EQ(typed->Time, ev.Time);
  EXPECT_EQ(typed->EntityID, kChannel);
  EXPECT_EQ(typed->OwnerID, kOwner);
  EXPECT_EQ(typed->Name, "channel.messages_synced");
  EXPECT_EQ(typed->GetPayload(), ev.GetPayload());
}

TEST(UnmarshalDomainEvent, StoredEventIsDecodedWithoutIdentifierAndTime) {
  // The payload's ownerId "o-1" differs from the envelope's kOwner on purpose: the two checks
  // below would catch one being written over the other. The member "extra" is unknown to the
  // payload and must be skipped without an error.
  const StoredEvent ev("channel.sync_started", kChannel, kOwner,
                       R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"o-1",)"
                       R"("startedAt":"2023-11-14T22:13:20.5Z","extra":[1,2]})");
  auto typed = UnmarshalDomainEvent<ChannelSyncStartedPayload>(ev);
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_TRUE(typed->ID.IsZero());
  EXPECT_TRUE(typed->Time.IsZero());
  EXPECT_EQ(typed->EntityID, kChannel);
  EXPECT_EQ(typed->OwnerID, kOwner);
  EXPECT_EQ(typed->Name, "channel.sync_started");
  EXPECT_EQ(typed->Payload.ChannelID, kChannel);
  EXPECT_EQ(typed->Payload.OwnerID, "o-1");
  // The fraction .5 is read as 500000000 ns.
  EXPECT_TRUE(typed->Payload.StartedAt.Equal(base::Time::Unix(1700000000, 500000000)));
}

TEST(UnmarshalDomainEvent, NullOrForeignMembersGiveZeroPayload) {
  // JSON null leaves the payload at its defaults, and "channel_id" is not taken for "channelId".
  // Neither counts as an error, so a successful result does not prove that the payload held
  // anything.
  for (const char* payload : {"null", R"({"other":1,"channel_id":"x"})"}) {
    SCOPED_TRACE(payload);
    auto typed = UnmarshalDomainEvent<ChannelSyncStartedPayload>(
        StoredEvent("channel.sync_started", kChannel, kOwner, payload));
    ASSERT_TRUE(typed) << typed.error().Text();
    EXPECT_TRUE(typed->Payload.ChannelID.IsZero());
    EXPECT_EQ(typed->Payload.OwnerID, "");
    EXPECT_TRUE(typed->Payload.StartedAt.IsZero());
  }
}

TEST(UnmarshalDomainEvent, UndecodablePayloadFails) {
  // Empty text is not treated like null: it is no JSON value at all, so decoding fails.
  auto empty = UnmarshalDomainEvent<ChannelSyncStartedPayload>(
      StoredEvent("channel.sync_started", kChannel, kOwner, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "failed to unmarshal payload for channel.sync_started: unexpected end of JSON input");
  // The wrapped error keeps the decoder's own error as its cause, so callers can reach it without
  // the added prefix.
  ASSERT_NE(empty.error().Cause(), nullptr);
  EXPECT_EQ(empty.error().Cause()->Text(), "unexpected end of JSON input");

  auto wrongType = UnmarshalDomainEvent<ChannelSyncStartedPayload>(
      StoredEvent("channel.sync_started", kChannel, kOwner, R"({"ownerId":42})"));
  ASSERT_FALSE(wrongType);
  // With a start position of 0, rfind can match only at the beginning, so this tests for the
  // prefix and leaves the decoder's own wording open.
  EXPECT_EQ(wrongType.error().Text().rfind("failed to unmarshal payload for channel.sync_started: ", 0), 0u)
      << wrongType.error().Text();
  ASSERT_NE(wrongType.error().Cause(), nullptr);
}

TEST(UnmarshalDomainEvent, OtherPayloadTypeCarriesSharedKeys) {
  // The two payload types differ, so typeid does not match and the values travel as JSON. Total
  // and Inserted survive because both records use the same keys for them.
  const auto synced = NewDomainEvent(
      "channel.messages_synced", kChannel, kOwner,
      ChannelMessagesSyncedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .Total = 5, .Inserted = 2});
  auto remotes = UnmarshalDomainEvent<ChannelRemotesSyncedPayload>(synced);
  ASSERT_TRUE(remotes);
  EXPECT_TRUE(remotes->ID.IsZero());  // read through its JSON, not copied
  EXPECT_EQ(remotes->Payload.Total, 5);
  EXPECT_EQ(remotes->Payload.Inserted, 2);

  const auto connected = NewDomainEvent(
      "channel.gateway_connected", kChannel, kOwner,
      ChannelConnectedPayload{.ChannelID = kChannel, .Platform = "WHATSAPP", .OwnerID = kOwner});
  auto loggedOut = UnmarshalDomainEvent<ChannelLoggedOutPayload>(connected);
  ASSERT_TRUE(loggedOut);
  EXPECT_EQ(loggedOut->Name, "channel.gateway_connected");  // names are never compared with the type
  EXPECT_EQ(loggedOut->Payload.ChannelID, kChannel);
  EXPECT_EQ(loggedOut->Payload.Platform, "WHATSAPP");
  // Nothing in the connected payload sets a reason, so the member keeps its empty default.
  EXPECT_EQ(loggedOut->Payload.Reason, "");
}

// A DomainEventRef is the reference form of an envelope: not the same type, so identifier and time are lost.
TEST(UnmarshalDomainEvent, ReferenceTakesTheDecodePath) {
  auto shared = std::make_shared<const DomainEvent<ChannelSyncStartedPayload>>(
      NewDomainEvent("channel.sync_started", kChannel, kOwner,
                     ChannelSyncStartedPayload{.ChannelID = kChannel, .OwnerID = kOwner}));
  const DomainEventRef<ChannelSyncStartedPayload> ref(shared);
  // The reference does know the identifier of the envelope it shares; it is the decoding below
  // that drops it.
  EXPECT_EQ(ref.GetEventID(), shared->GetEventID());
  auto typed = UnmarshalDomainEvent<ChannelSyncStartedPayload>(ref);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->ID.IsZero());
  EXPECT_TRUE(typed->Time.IsZero());
  EXPECT_EQ(typed->Payload.ChannelID, kChannel);
  EXPECT_EQ(typed->EntityID, kChannel);
}

TEST(UnmarshalDomainEvent, WholeStoredJsonFillsOnlyMatchingTopLevelKeys) {
  // A row that did not parse as an envelope hands on its whole text as the payload.
  const StoredEvent ev("channel.remotes_synced", kChannel, kOwner,
                       R"({"id":"x","ownerId":"top-level owner","payload":{"total":3},"total":8})");
  // Only the outer object is matched against the payload's keys. Total is therefore 8 from the top
  // level and not 3 from the nested "payload", which is skipped as an unknown member, as "id" is.
  // ChannelID stays zero because the text has no top-level "channelId".
  auto typed = UnmarshalDomainEvent<ChannelRemotesSyncedPayload>(ev);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Payload.OwnerID, "top-level owner");
  EXPECT_EQ(typed->Payload.Total, 8);
  EXPECT_TRUE(typed->Payload.ChannelID.IsZero());
}

TEST(UnmarshalDomainEvent, EventWithoutPayloadIsRejectedWithItsTypeName) {
  // The temporary lives until the end of the full expression, and the error holds its own text, so
  // reading the result afterwards is fine.
  auto typed = UnmarshalDomainEvent<ChannelSyncStartedPayload>(kernel_test::BareEvent{});
  ASSERT_FALSE(typed);
  // The type name is the dynamic one with its namespace, although the function sees only a
  // DomainEventI reference.
  EXPECT_EQ(typed.error().Text(), "unexpected event type kernel_test::BareEvent for domain event channel.sync_started");
}

}  // namespace
}  // namespace tolm::gateway::core
