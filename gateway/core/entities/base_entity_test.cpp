/*
 * Checks how entities are made, reloaded and versioned, and how their pending events are handed
 * over. New entities are compared by properties such as identifier version and UTC offset, since
 * identifier and clock differ on each run; reloaded ones are compared with the exact values put
 * in.
 */
#include "gateway/core/entities/base_entity.h"

#include <gtest/gtest.h>

#include <memory>

namespace tolm::gateway::core {
namespace {

TEST(BaseEntity, NewEntityGetsFreshIdentifierUnlessOneIsGiven) {
  const BaseEntity none = NewBaseEntity();
  const BaseEntity zero = NewBaseEntity(NewBaseEntityParams{});
  EXPECT_EQ(none.ID.UUID().Version(), 4);
  EXPECT_EQ(zero.ID.UUID().Version(), 4);
  EXPECT_FALSE(none.ID.Equals(zero.ID));

  const ID wanted = IDFromUUID(*base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b"));
  // The second parameter carries another identifier, which must not replace the first.
  const BaseEntity given = NewBaseEntity(NewBaseEntityParams{.ID = wanted}, NewBaseEntityParams{.ID = NewID()});
  EXPECT_TRUE(given.ID.Equals(wanted));
}

TEST(BaseEntity, NewEntityStartsAtVersionOneAndVersionsMoveUpdatedAt) {
  BaseEntity e = NewBaseEntity();
  EXPECT_EQ(e.Version, 1);
  EXPECT_EQ(e.CreatedAt, e.UpdatedAt);
  EXPECT_EQ(e.CreatedAt.OffsetSeconds(), 0);
  EXPECT_FALSE(e.CreatedAt.IsZero());

  const base::Time created = e.CreatedAt;
  ASSERT_TRUE(e.IncrementVersion());
  ASSERT_TRUE(e.IncrementVersion());
  // Starts at 1 and is raised twice: 1 + 2 = 3.
  EXPECT_EQ(e.Version, 3);
  EXPECT_EQ(e.CreatedAt, created);
  // "Not before" instead of "after", because the clock may not have advanced between two readings.
  EXPECT_FALSE(e.UpdatedAt.Before(e.CreatedAt));
  EXPECT_EQ(e.UpdatedAt.OffsetSeconds(), 0);
}

TEST(BaseEntity, ReconstructKeepsStoredValues) {
  const base::Uuid uuid = *base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
  const base::Time created = base::TimeFromMillis(1700000000123);
  const base::Time updated = base::Time::Unix(1700000500, 0).In(3 * 3600);  // not converted
  // Zero and a negative version show that loading neither corrects nor rejects a stored number.
  for (int64_t version : {0, 1, 42, -3}) {
    BaseEntity e = ReconstructBaseEntity(
        {.ID = uuid, .CreatedAt = created, .UpdatedAt = updated, .Version = version});
    EXPECT_EQ(e.ID.UUID(), uuid);
    EXPECT_EQ(e.CreatedAt, created);
    EXPECT_EQ(e.UpdatedAt, updated);
    EXPECT_EQ(e.Version, version);
    EXPECT_TRUE(e.PullDomainEvents().empty());
  }
}

TEST(BaseEntity, PendingEventsArePulledInOrderOnce) {
  BaseEntity e = NewBaseEntity();
  std::vector<std::shared_ptr<const DomainEventI>> added;
  for (const char* name : {"A", "B", "C"}) {
    added.push_back(std::make_shared<const DomainEvent<int>>(NewDomainEvent(name, e.ID, "owner", 1)));
    e.AddDomainEvent(added.back());
  }
  const auto pulled = e.PullDomainEvents();
  ASSERT_EQ(pulled.size(), 3u);
  // Compares pointers: the very objects that were added come back, not copies.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pulled[i], added[i]);
  EXPECT_EQ(pulled[1]->GetEventName(), "B");
  EXPECT_TRUE(e.PullDomainEvents().empty());
}

}  // namespace
}  // namespace tolm::gateway::core
