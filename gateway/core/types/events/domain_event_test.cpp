/*
 * Pins the JSON text of event envelopes and the identifiers derived from it. Envelopes are built
 * at a fixed clock where exact text or equality matters, and at the wall clock where it is enough
 * that the identifier can be worked out again. The expected identifiers are either literals or
 * come from two helpers that hash with OpenSSL, so the hashing code is not checked against itself.
 * Further tests cover payloads that cannot be written, raw payloads, the capabilities found by
 * dynamic_cast and the argument types of the builder. A typed suite at the end repeats the order
 * and rehash checks for a list of wire payloads.
 */
#include "gateway/core/types/events/domain_event.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json/parse.hpp>
#include <memory>
#include <string>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/hash_event_id.h"
#include "gateway/core/types/events/integration_event.h"

namespace tolm::gateway::core {
namespace {

using contracts::ChannelSyncStartedPayload;

// These three constants and Started() feed the golden identifier; changing any of them changes the
// hashed text and breaks the literals below.
const base::Uuid kChannel = *base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
const std::string kOwner = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
const base::Time kClock = base::Time::Unix(1700000000, 123456700);

// StartedAt has no fraction while kClock has one, so the golden text shows both time forms:
// 22:13:20Z in the payload and 22:13:20.1234567Z in the envelope.
ChannelSyncStartedPayload Started() {
  return {.ChannelID = kChannel, .OwnerID = kOwner, .StartedAt = base::Time::Unix(1700000000)};
}

// Recomputes an identifier without the kernel's hashing code: parse the envelope, drop "id", write the rest with
// the canonical writer, SHA-256 it and name the raw digest under the namespace.
base::Uuid RehashWithoutID(const std::string& envelope) {
  const boost::json::value doc = boost::json::parse(envelope);
  boost::json::object rest;  // rebuilt member by member: erase would move the last member into the gap
  for (const auto& member : doc.as_object()) {
    // Only the top-level member is dropped; an "id" inside the payload belongs to the hashed text.
    if (member.key() != "id") rest.emplace(member.key(), member.value());
  }
  std::string body;
  base::json::Writer(body).Value(rest);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // The name is the 32 raw bytes, not their hex text. The namespace is spelled out rather than
  // taken from eventIDNamespace(), so a change there makes the rehash tests fail.
  return base::Uuid::NewV5(*base::Uuid::Parse("a3bb189e-8bf9-3888-9912-ace4e6543002"),
                           std::span<const uint8_t>(digest));
}

TEST(EventID, KnownVector) {
  // The value is written as JSON before hashing, so the hashed text is abc with its quotes, five
  // characters.
  EXPECT_EQ(hashEventID(std::string("abc")).String(), "747eebbc-d5d4-5ba9-aab2-8911e0f98b2a");
}

// A body whose writing names another body, as a payload that carries an event's identifier would.
struct NamesAnother {
  std::string text;
};

// The identifier of a text as a JSON string, worked out with OpenSSL alone.
base::Uuid IDOfQuoted(const std::string& text) {
  std::string body;
  base::json::Writer(body).String(text);
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Takes the namespace from the code under test, unlike RehashWithoutID; the literal vector for
  // abc guards that value.
  return base::Uuid::NewV5(eventIDNamespace(), std::span<const uint8_t>(digest));
}

}  // namespace
}  // namespace tolm::gateway::core

// An explicit specialization must stand outside the unnamed namespace and before the first
// hashEventID call on this type, hence the namespaces closed above and reopened below.
template <>
struct base::json::Codec<tolm::gateway::core::NamesAnother> {
  static Status Write(Writer& w, const tolm::gateway::core::NamesAnother& b) {
    // Calls hashEventID while an outer hashEventID is still writing this very body, which is the
    // nesting the test below needs.
    w.String(tolm::gateway::core::hashEventID(b.text).String() + b.text);
    return Ok();
  }
  // Hashing only writes, so reading just reports an error.
  static Status Read(const Input&, tolm::gateway::core::NamesAnother&) { return Fail(Error::New("not read")); }
  static bool IsEmpty(const tolm::gateway::core::NamesAnother&) { return false; }
};

namespace tolm::gateway::core {
namespace {

// Each thread writes the text to hash into a buffer it keeps; neither a body that names another while it is
// written, nor a large body before a small one, may change what is hashed.
TEST(EventID, TextsHashedOneInsideAnotherOrAfterALargeOneKeepTheirIdentifiers) {
  const std::string inner = "abc";
  // The text the codec should produce: the 36-character identifier of abc followed by abc, 39
  // characters in all.
  const std::string outer = IDOfQuoted(inner).String() + inner;
  EXPECT_EQ(hashEventID(NamesAnother{inner}), IDOfQuoted(outer));
  // 200 << 10 is 204800 characters.
  const std::string large(200 << 10, 'x');
  EXPECT_EQ(hashEventID(large), IDOfQuoted(large));
  // Bytes left over from the large text would change this known identifier.
  EXPECT_EQ(hashEventID(std::string("abc")).String(), "747eebbc-d5d4-5ba9-aab2-8911e0f98b2a");
}

TEST(DomainEventEnvelope, GoldenJsonAndIdentifier) {
  const auto ev = detail::NewDomainEventAt(kClock, "channel.sync_started", kChannel, kOwner, Started());
  // Identifier computed once outside the project from the body below.
  EXPECT_EQ(ev.GetEventID(), "9215141f-e693-5eac-9966-528a66f3d35d");
  auto json = base::json::Marshal(ev);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"id":"9215141f-e693-5eac-9966-528a66f3d35d","entityId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b",)"
            R"("ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","time":"2023-11-14T22:13:20.1234567Z",)"
            R"("name":"channel.sync_started","payload":{"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b",)"
            R"("ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","startedAt":"2023-11-14T22:13:20Z"}})");
  // The same text as the payload member above, since the envelope and GetPayload write the payload
  // in the same form.
  EXPECT_EQ(ev.GetPayload(),
            R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a",)"
            R"("startedAt":"2023-11-14T22:13:20Z"})");
}

TEST(DomainEventEnvelope, WallClockEnvelopeRehashesToItsIdentifier) {
  const auto ev = NewDomainEvent("channel.sync_started", kChannel, kOwner, Started());
  auto json = base::json::Marshal(ev);
  ASSERT_TRUE(json);
  EXPECT_EQ(RehashWithoutID(*json), ev.ID);
  // A zero offset is what makes the time end in Z.
  EXPECT_EQ(ev.Time.OffsetSeconds(), 0);
  const std::string id = ev.GetEventID();
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 14 with the version digit, 5 for a
  // name-based identifier.
  EXPECT_EQ(id[14], '5');
  // Index 19 starts the fourth group; its top two bits are the fixed variant, which leaves only 8,
  // 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(DomainEventEnvelope, EqualContentAtEqualClockGivesEqualIdentifiers) {
  const auto a = detail::NewDomainEventAt(kClock, "channel.sync_started", kChannel, kOwner, Started());
  const auto b = detail::NewDomainEventAt(kClock, "channel.sync_started", kChannel, kOwner, Started());
  // Only the clock reading differs; time is part of the hashed text, so the same event made a
  // moment later is another event.
  const auto tickLater = detail::NewDomainEventAt(kClock.Add(base::Duration(100)), "channel.sync_started", kChannel,
                                                  kOwner, Started());
  const auto otherName = detail::NewDomainEventAt(kClock, "channel.sync_completed", kChannel, kOwner, Started());
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_NE(a.ID, tickLater.ID);
  EXPECT_NE(a.ID, otherName.ID);
}

TEST(DomainEventEnvelope, TimeFractionIsTrimmed) {
  const struct {
    base::Time t;
    const char* text;
  } cases[] = {
      {base::Time::Unix(1700000000), "2023-11-14T22:13:20Z"},
      {base::Time::Unix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {base::Time::Unix(1700000000, 123456700), "2023-11-14T22:13:20.1234567Z"},
  };
  for (const auto& c : cases) {
    const auto ev = detail::NewDomainEventAt(c.t, "n", kChannel, kOwner, 1);
    auto json = base::json::Marshal(ev);
    ASSERT_TRUE(json);
    // The closing quote is part of the search, so .500000000Z in place of .5Z would not match.
    EXPECT_NE(json->find(std::string("\"time\":\"") + c.text + "\""), std::string::npos) << *json;
  }
}

TEST(DomainEventEnvelope, EmptyOwnerAndZeroEntityAreWrittenAndHashed) {
  const auto ev = detail::NewDomainEventAt(kClock, "channel.remote_deleted", base::Uuid{}, "", 7);
  auto json = base::json::Marshal(ev);
  ASSERT_TRUE(json);
  // Cuts off the id member, which the rehash below covers, and shows that empty and zero values
  // are written rather than left out.
  EXPECT_EQ(json->substr(json->find(",\"entityId\"")),
            R"(,"entityId":"00000000-0000-0000-0000-000000000000","ownerId":"","time":"2023-11-14T22:13:20.1234567Z",)"
            R"("name":"channel.remote_deleted","payload":7})");
  EXPECT_EQ(RehashWithoutID(*json), ev.ID);
}

TEST(DomainEventEnvelope, UnwritablePayloadFallsBackToRandomVersion4) {
  // The platform data is not valid JSON, so neither payload nor envelope can be written and there
  // is no text to hash.
  contracts::ChannelConnectedPayload bad{.ChannelID = kChannel, .Platform = "WHATSAPP", .PlatformData = {"{oops"}};
  const auto a = detail::NewDomainEventAt(kClock, "channel.gateway_connected", kChannel, kOwner, bad);
  const auto b = detail::NewDomainEventAt(kClock, "channel.gateway_connected", kChannel, kOwner, bad);
  EXPECT_EQ(a.ID.Version(), 4);
  EXPECT_EQ(b.ID.Version(), 4);
  // Equal content no longer gives an equal identifier here: a random one is drawn for each
  // envelope, so such events cannot be recognised as duplicates by it.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.GetPayload(), "");
  EXPECT_FALSE(base::json::Marshal(a));
}

TEST(DomainEventEnvelope, ZeroIdentifierTextIsNotEmpty) {
  DomainEvent<int> ev;
  EXPECT_EQ(ev.GetEventID(), "00000000-0000-0000-0000-000000000000");
}

TEST(DomainEventEnvelope, RawPayloadIsCompactedNullOrEmpty) {
  DomainEvent<base::json::RawJson> ev;
  EXPECT_EQ(ev.GetPayload(), "null");
  ev.Payload.text = "{ \"a\" : [1, 2],\n \"b\": \"<\" }";
  EXPECT_EQ(ev.GetPayload(), R"({"a":[1,2],"b":"\u003c"})");
  ev.Payload.text = "{not json";
  EXPECT_EQ(ev.GetPayload(), "");
}

TEST(DomainEventEnvelope, CapabilitiesAreFoundAtRunTime) {
  std::shared_ptr<const DomainEventI> ev = std::make_shared<const DomainEvent<ChannelSyncStartedPayload>>(
      detail::NewDomainEventAt(kClock, "channel.sync_started", kChannel, kOwner, Started()));
  EXPECT_EQ(ev->GetEventName(), "channel.sync_started");
  EXPECT_EQ(ev->GetEntityID(), kChannel);
  EXPECT_EQ(ev->GetOwnerID(), kOwner);
  // The capability classes are not bases of DomainEventI, so this is a cast across to a sibling
  // base and needs the real object's type.
  const auto* ids = dynamic_cast<const EventIDProvider*>(ev.get());
  const auto* payloads = dynamic_cast<const PayloadProvider*>(ev.get());
  ASSERT_NE(ids, nullptr);
  ASSERT_NE(payloads, nullptr);
  EXPECT_EQ(ids->GetEventID(), "9215141f-e693-5eac-9966-528a66f3d35d");

  const IntegrationEventI& integration =
      detail::NewIntegrationEventAt(kClock, "integration.channel.sync_started", kOwner, Started());
  EXPECT_NE(dynamic_cast<const EventIDProvider*>(&integration), nullptr);
  // An integration envelope offers its identifier but not its payload, so callers have to expect
  // null from this cast.
  EXPECT_EQ(dynamic_cast<const PayloadProvider*>(&integration), nullptr);
}

// Entity and owner have distinct argument types: a swapped pair does not compile.
template <class E, class O>
concept Buildable = requires(E e, O o) { NewDomainEvent(std::string("n"), e, o, 1); };
// A Uuid converts implicitly to the entity argument and text to the owner argument; neither is
// accepted in the other's place, as the negative cases show.
static_assert(Buildable<base::Uuid, std::string>);
static_assert(Buildable<ID, const char*>);
static_assert(!Buildable<std::string, base::Uuid>);
static_assert(!Buildable<base::Uuid, base::Uuid>);
static_assert(!Buildable<std::string, std::string>);

// Every wire payload travels in the same envelope: the six members always come in this order.
template <class T>
class DomainEventEnvelopeOrder : public ::testing::Test {};
using WirePayloads = ::testing::Types<
    contracts::ChannelSyncStartedPayload, contracts::ChannelSyncProgressPayload,
    contracts::ChannelSyncCompletedPayload, contracts::ChannelConnectedPayload,
    contracts::ChannelDisconnectedPayload, contracts::ChannelLoggedOutPayload,
    contracts::ChannelMessagesSyncedPayload, contracts::ChannelRemotesSyncedPayload,
    contracts::ChannelRemoteDeletedPayload, contracts::ChannelPresenceUpdatedPayload,
    contracts::ChannelChatPresenceUpdatedPayload, contracts::ChannelMembershipAddedPayload,
    contracts::ChannelMembershipRemovedPayload, contracts::ChannelSpecialPlatformEventReceivedPayload,
    contracts::ChannelMessageDeliveredPayload, contracts::ChannelMessageSeenPayload,
    contracts::ChannelMessageReceivedPayload>;
// Compiles the test below once for each listed type; a new wire payload is covered only after it
// is added to the list.
TYPED_TEST_SUITE(DomainEventEnvelopeOrder, WirePayloads);

std::string Keys(const std::string& json) {
  const boost::json::value doc = boost::json::parse(json);
  std::string keys;
  // Boost.JSON keeps members in the order they were parsed, so the keys come out in wire order,
  // each followed by a space.
  for (const auto& member : doc.as_object()) keys.append(member.key()).append(" ");
  return keys;
}

TYPED_TEST(DomainEventEnvelopeOrder, MembersInOrderAndIdentifierRehashes) {
  // A default payload is enough, but it must be writable: otherwise the identifier would be random
  // and Marshal would fail.
  const auto ev = NewDomainEvent("channel.x", kChannel, kOwner, TypeParam{});
  auto json = base::json::Marshal(ev);
  ASSERT_TRUE(json);
  EXPECT_EQ(Keys(*json), "id entityId ownerId time name payload ");
  EXPECT_EQ(RehashWithoutID(*json), ev.ID);

  const auto integration = NewIntegrationEvent("integration.x", kOwner, TypeParam{});
  auto ijson = base::json::Marshal(integration);
  ASSERT_TRUE(ijson);
  // Five members: an integration envelope has no entityId, but its identifier follows the same
  // rule.
  EXPECT_EQ(Keys(*ijson), "id ownerId time name payload ");
  EXPECT_EQ(RehashWithoutID(*ijson), integration.ID);
}

}  // namespace
}  // namespace tolm::gateway::core
