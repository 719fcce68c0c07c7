/*
 * Tests the Remote entity in two ways. A table runs single operations, each on a freshly built
 * chat in a chosen state, and checks the error code or the event name, together with version and
 * event count. A second test then takes one chat through a sequence of operations and looks at the
 * stored values and decoded payloads. There the pulls matter: each empties the pending list, so
 * the index used afterwards counts from the previous pull.
 */
#include "gateway/internal/channel/entities/remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gateway/contracts/payloads.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::entities {
namespace {

const base::Uuid kChannel = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d");
// Two hours east of UTC on purpose, so a conversion to UTC inside the entity would show up in the
// offset.
const base::Time kAt = *base::Time::Date(2024, 3, 5, 14, 7, 9, 0, 7200);

// The flags are independent, so a chat can start out both deleted and pinned, which is what the
// tests of check order need.
struct State {
  bool deleted = false;
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  bool unread = false;
};

// A set flag becomes the fixed time 1000 in the optional field, a clear one leaves it empty.
// Version 4 is the base for the checks below: 4 after a failure, 5 after a success.
Remote remoteIn(State s) {
  const base::Time t = base::Time::Unix(1000);
  return ReconstructRemote({.ID = base::Uuid::NewV4(), .ChannelID = kChannel, .RemoteID = "5511@s.whatsapp.net",
                            .RemoteType = "USER", .OwnerID = "owner-1", .Platform = "WHATSAPP",
                            .DeletedAt = s.deleted ? std::optional(t) : std::nullopt,
                            .PinnedAt = s.pinned ? std::optional(t) : std::nullopt, .Archived = s.archived,
                            .MuteExpiration = s.muted ? std::optional(t) : std::nullopt, .MarkedAsUnread = s.unread,
                            .CreatedAt = t, .UpdatedAt = t, .Version = 4});
}

// In each row exactly one of code and event is set, and that choice selects the branch of the
// loop.
struct Case {
  const char* what;
  State start;
  std::function<base::Status(Remote&)> op;
  const char* code;   // expected failure, or null
  const char* event;  // expected event on success
};

TEST(RemoteEntity, TransitionsCheckInOrderAndRecordOneEvent) {
  // Rows that combine deleted with another flag pin down the order of checks: pin and archive must
  // report the deletion, while unpin and unarchive must succeed. Muting a muted chat and unmuting
  // one that is not muted are successes too, with an event each.
  const Case cases[] = {
      {"pin", {}, [](Remote& r) { return r.Pin(kAt); }, nullptr, "channel.remote_pinned"},
      {"pin deleted and pinned: deletion wins", {.deleted = true, .pinned = true},
       [](Remote& r) { return r.Pin(kAt); }, "REMOTE_DELETED", nullptr},
      {"pin pinned", {.pinned = true}, [](Remote& r) { return r.Pin(kAt); }, "REMOTE_ALREADY_PINNED", nullptr},
      {"unpin deleted and pinned", {.deleted = true, .pinned = true}, [](Remote& r) { return r.Unpin(); }, nullptr,
       "channel.remote_unpinned"},
      {"unpin not pinned", {}, [](Remote& r) { return r.Unpin(); }, "REMOTE_NOT_PINNED", nullptr},
      {"archive", {}, [](Remote& r) { return r.Archive(); }, nullptr, "channel.remote_archived"},
      {"archive deleted and archived", {.deleted = true, .archived = true}, [](Remote& r) { return r.Archive(); },
       "REMOTE_DELETED", nullptr},
      {"archive archived", {.archived = true}, [](Remote& r) { return r.Archive(); }, "REMOTE_ALREADY_ARCHIVED",
       nullptr},
      {"unarchive deleted and archived", {.deleted = true, .archived = true},
       [](Remote& r) { return r.Unarchive(); }, nullptr, "channel.remote_unarchived"},
      {"unarchive not archived", {}, [](Remote& r) { return r.Unarchive(); }, "REMOTE_NOT_ARCHIVED", nullptr},
      {"mute muted", {.muted = true}, [](Remote& r) { return r.Mute(kAt); }, nullptr, "channel.remote_muted"},
      {"mute deleted", {.deleted = true}, [](Remote& r) { return r.Mute(kAt); }, "REMOTE_DELETED", nullptr},
      {"unmute not muted", {}, [](Remote& r) { return r.Unmute(); }, nullptr, "channel.remote_unmuted"},
      {"unmute deleted", {.deleted = true}, [](Remote& r) { return r.Unmute(); }, "REMOTE_DELETED", nullptr},
      {"mark unread", {}, [](Remote& r) { return r.MarkAsUnread(); }, nullptr, "channel.remote_marked_as_unread"},
      {"mark unread deleted", {.deleted = true}, [](Remote& r) { return r.MarkAsUnread(); }, "REMOTE_DELETED",
       nullptr},
      {"mark seen", {.unread = true}, [](Remote& r) { return r.MarkChatSeen(); }, nullptr,
       "channel.remote_chat_seen"},
      {"mark seen deleted", {.deleted = true}, [](Remote& r) { return r.MarkChatSeen(); }, "REMOTE_DELETED", nullptr},
      {"mark deleted", {}, [](Remote& r) { return r.MarkDeleted(kAt); }, nullptr, "channel.remote_deleted"},
      {"mark deleted twice", {.deleted = true}, [](Remote& r) { return r.MarkDeleted(kAt); },
       "REMOTE_ALREADY_DELETED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Remote r = remoteIn(c.start);
    auto status = c.op(r);
    // Pulled before the branch, because failures need the list as well, to show that it is empty.
    auto events = r.PullDomainEvents();
    if (c.code != nullptr) {
      ASSERT_FALSE(status.has_value());
      const auto* app = status.error().As<core::AppError>();
      // Stops the row's checks if the error is of another type; the next line would otherwise read
      // through a null pointer.
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->Code, c.code);
      EXPECT_EQ(r.Version, 4);
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(r.Version, 5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetEventName(), c.event);
    EXPECT_EQ(events[0]->GetEntityID(), r.ID.UUID());
    EXPECT_EQ(events[0]->GetOwnerID(), "owner-1");
  }
}

TEST(RemoteEntity, StateAndPayloadsFollowTheOperations) {
  Remote r = remoteIn({});
  ASSERT_TRUE(r.Pin(kAt));
  EXPECT_TRUE(r.PinnedAt()->Equal(kAt));
  // Equal compares the instant, so the offset is checked separately to show that the caller's zone
  // was kept.
  EXPECT_EQ(r.PinnedAt()->OffsetSeconds(), 7200);
  auto pinned = core::UnmarshalDomainEvent<events::ChannelRemotePinnedPayload>(*r.PullDomainEvents()[0]);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->Payload.At.Equal(kAt));
  EXPECT_EQ(pinned->Payload.RemoteID, "5511@s.whatsapp.net");
  EXPECT_EQ(pinned->Payload.ChannelID, kChannel);

  const base::Time later = kAt.Add(std::chrono::hours(1));
  ASSERT_TRUE(r.Mute(kAt));
  // The second mute succeeds and its end time, one hour later, replaces the first.
  ASSERT_TRUE(r.Mute(later));
  EXPECT_TRUE(r.MuteExpiration()->Equal(later));
  // The pin event was pulled above, so index 0 is the first mute and index 1 the second, whose end
  // time is expected.
  auto muted = core::UnmarshalDomainEvent<events::ChannelRemoteMutedPayload>(*r.PullDomainEvents()[1]);
  ASSERT_TRUE(muted.has_value());
  ASSERT_TRUE(muted->Payload.MutedUntil.has_value());
  EXPECT_TRUE(muted->Payload.MutedUntil->Equal(later));

  ASSERT_TRUE(r.MarkAsUnread());
  EXPECT_TRUE(r.MarkedAsUnread());
  ASSERT_TRUE(r.MarkChatSeen());
  EXPECT_FALSE(r.MarkedAsUnread());
  // Index 0 is the event of MarkAsUnread, index 1 that of MarkChatSeen.
  auto seen = core::UnmarshalDomainEvent<events::ChannelRemoteChatSeenPayload>(*r.PullDomainEvents()[1]);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->Payload.LastReadMessageID.has_value());

  ASSERT_TRUE(r.MarkDeleted(kAt));
  // Index 0 again, as the pull above took both earlier events.
  auto deleted = core::UnmarshalDomainEvent<contracts::ChannelRemoteDeletedPayload>(*r.PullDomainEvents()[0]);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->Payload.At.Equal(kAt));
  // Tried with another time than the first, so that an overwritten deletion time would be noticed.
  auto again = r.MarkDeleted(later);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(r.DeletedAt()->Equal(kAt));
}

}  // namespace
}  // namespace tolm::gateway::channel::entities
