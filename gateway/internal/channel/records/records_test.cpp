#include <gtest/gtest.h>

#include "gateway/internal/channel/records/message.h"
#include "gateway/internal/channel/records/remote.h"

namespace tolm::gateway::channel::records {
namespace {

const base::Time t1 = base::Time::Unix(100);
const base::Time t2 = base::Time::Unix(200);

TEST(ReadModelMessage, ReceiptsOnlyMoveForward) {
  Message m;
  m.ApplyDelivered(t2);
  EXPECT_TRUE(m.DeliveredAt->Equal(t2));
  m.ApplyDelivered(t1);
  m.ApplyDelivered(t2.In(3600));  // the same instant in another zone is not later
  EXPECT_TRUE(m.DeliveredAt->Equal(t2));
  EXPECT_EQ(m.DeliveredAt->OffsetSeconds(), 0);
  m.ApplySeen(t1);
  m.ApplySeen(t2);
  m.ApplySeen(t1);
  EXPECT_TRUE(m.SeenAt->Equal(t2));
}

TEST(ReadModelMessage, EditAndSoftDeleteAlwaysApply) {
  Message m{.Content = {"{}"}};
  m.ApplyEdited({R"({"text":"b"})"}, t2);
  m.ApplyEdited({R"({"text":"c"})"}, t1);
  EXPECT_EQ(m.Content.text, R"({"text":"c"})");
  EXPECT_TRUE(m.EditedAt->Equal(t1));
  m.ApplySoftDelete(t1);
  m.ApplySoftDelete(t2);
  EXPECT_TRUE(m.DeletedAt->Equal(t2));
}

TEST(ReadModelRemote, ReceivedMessagesCountAndThePreviewMovesOnlyToStrictlyLater) {
  Remote r;
  r.ApplyMessageReceived("m2", t2);
  r.ApplyMessageReceived("m1", t1);   // late arrival: counted, preview kept
  r.ApplyMessageReceived("m2b", t2);  // same instant: the first applied stays
  EXPECT_EQ(r.UnreadMessageCount, 3);
  EXPECT_EQ(*r.LastMessageID, "m2");
  r.ApplyMessageSent("m3", base::Time::Unix(300));
  EXPECT_EQ(r.UnreadMessageCount, 3);
  EXPECT_EQ(*r.LastMessageID, "m3");
  EXPECT_TRUE(r.LastMessageAt->Equal(base::Time::Unix(300)));
}

TEST(ReadModelRemote, ChatSettings) {
  Remote r{.UnreadMessageCount = 3};
  r.ApplyMarkedAsUnread();
  EXPECT_TRUE(r.MarkedAsUnread);
  EXPECT_EQ(r.UnreadMessageCount, 3);
  r.ApplyChatSeen();
  EXPECT_FALSE(r.MarkedAsUnread);
  EXPECT_EQ(r.UnreadMessageCount, 0);

  r.ApplyUnpinned();
  r.ApplyUnmuted();
  EXPECT_FALSE(r.PinnedAt || r.MuteExpiration);
  r.ApplyPinned(t1);
  r.ApplyMuted(t2);
  r.ApplyArchived();
  r.ApplyArchived();
  EXPECT_TRUE(r.PinnedAt->Equal(t1));
  EXPECT_TRUE(r.MuteExpiration->Equal(t2));
  EXPECT_TRUE(r.Archived);
  r.ApplyUnarchived();
  EXPECT_FALSE(r.Archived);
  r.ApplyMirrorDiff("Ana", "https://pps.example/a.jpg", true);
  EXPECT_EQ(r.Name, "Ana");
  EXPECT_EQ(r.AvatarURL, "https://pps.example/a.jpg");
  EXPECT_TRUE(r.IsBlocked);
}

}  // namespace
}  // namespace tolm::gateway::channel::records
