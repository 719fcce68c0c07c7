/*
 * Tests editing and soft deletion of a message rebuilt at version 2. A successful change must give
 * version 3 and one pending event; a refused one must leave version, fields and events as they
 * were.
 */
#include "gateway/internal/channel/entities/message.h"

#include <gtest/gtest.h>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::entities {
namespace {

// With deleted set, the message starts out with a deletion time, so the refusal can be tested
// without calling SoftDelete first.
Message message(bool deleted) {
  const base::Time t = base::Time::Unix(1000);
  return ReconstructMessage({.ID = base::Uuid::NewV4(),
                             .ChannelID = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d"),
                             .RemoteID = "5511@s.whatsapp.net",
                             .PlatformMessageID = "3EB0",
                             .Direction = "RECEIVED",
                             .Content = {R"({"text":"oi"})"},
                             .OwnerID = "owner-1",
                             .OccurredAt = t,
                             .DeletedAt = deleted ? std::optional(t) : std::nullopt,
                             .CreatedAt = t,
                             .UpdatedAt = t,
                             .Version = 2,
                             .SenderRemoteID = "5522@s.whatsapp.net",
                             .Platform = "WHATSAPP",
                             .MessageType = "TEXT"});
}

// Call it on a failed status only, since it reads the error. The text belongs to that error, so
// the status must outlive the pointer. An error of another type gives "", which matches no
// expected code.
const char* codeOf(const base::Status& s) {
  const auto* app = s.error().As<core::AppError>();
  return app == nullptr ? "" : app->Code.c_str();
}

TEST(MessageEntity, EditRecordsTheNewContentWithTheEditSecond) {
  Message m = message(false);
  // One millisecond short of the next second: the payload must carry 1709640429, cut and not
  // rounded up, while EditedAt keeps the full time.
  const base::Time at = base::Time::Unix(1709640429, 999000000);
  ASSERT_TRUE(m.Edit({R"({"text":"novo"})"}, at));
  EXPECT_EQ(m.Content().text, R"({"text":"novo"})");
  EXPECT_TRUE(m.EditedAt()->Equal(at));
  EXPECT_EQ(m.Version, 3);
  auto events = m.PullDomainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto edited = core::UnmarshalDomainEvent<events::ChannelMessageEditedPayload>(*events[0]);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->Name, "channel.message_edited");
  EXPECT_EQ(edited->Payload.Timestamp, 1709640429);
  EXPECT_EQ(edited->Payload.SenderID, "5522@s.whatsapp.net");
  EXPECT_EQ(edited->Payload.MessageID, "3EB0");
  EXPECT_EQ(edited->Payload.Content.text, R"({"text":"novo"})");
}

TEST(MessageEntity, DeletedMessagesRefuseEditAndSecondDelete) {
  Message deleted = message(true);
  auto edit = deleted.Edit({"{}"}, base::Time::Unix(5));
  ASSERT_FALSE(edit.has_value());
  EXPECT_STREQ(codeOf(edit), "MESSAGE_DELETED");

  Message m = message(false);
  ASSERT_TRUE(m.SoftDelete(base::Time::Unix(2000)));
  // This pull also empties the list, so the last check of the test speaks for the second deletion
  // alone.
  EXPECT_EQ(m.PullDomainEvents()[0]->GetEventName(), "channel.message_deleted");
  auto twice = m.SoftDelete(base::Time::Unix(3000));
  ASSERT_FALSE(twice.has_value());
  EXPECT_STREQ(codeOf(twice), "MESSAGE_ALREADY_DELETED");
  // The refused call came with 3000; the first deletion time has to survive it.
  EXPECT_TRUE(m.DeletedAt()->Equal(base::Time::Unix(2000)));
  EXPECT_EQ(m.Version, 3);
  EXPECT_TRUE(m.PullDomainEvents().empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::entities
