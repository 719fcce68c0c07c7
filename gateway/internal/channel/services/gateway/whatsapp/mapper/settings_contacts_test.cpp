// Chat settings, contacts, push names and pictures rows of the dispatch table.
#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
namespace sa = WAWebProtobufSyncAction;
using pellix::types::JID;

// Checks the events made from synced chat settings, contacts, push names and pictures. The
// settings tests wrap an action in an event with Setting and compare the result with Body, which
// holds the JSON these events share. The contact tests run on a real store instead, because they
// need a device whose LID map has an entry. The tests change one action or event object between
// calls to Map, so the order of their steps matters.
class SettingsMapperTest : public testing::MapperTest {};

// Device 4 must not show up in the "remoteId" that Body expects.
const JID kChat{"5511777", 0, 4, 0, "s.whatsapp.net"};
// The quarter second is kept in "at", printed as 20.25Z without trailing zeros, unlike message
// times, which are cut to seconds.
const base::Time kAt = base::Time::Unix(1700000000, 250000000);

// The extra text is spliced in raw between "at" and "ownerId", so it must bring its own leading
// comma.
std::string Body(std::string_view at, std::string_view extra = "") {
  return std::string(R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511777@s.whatsapp.net","at":")") +
         std::string(at) + "\"" + std::string(extra) + R"(,"ownerId":"owner-1"})";
}

// E can't be deduced and is named by the caller, while A follows from the pointer; that is why the
// case without an action passes a typed null pointer instead of nullptr.
template <class E, class A>
E Setting(std::shared_ptr<A> action, base::Time at = kAt) {
  E e;
  e.JID = kChat;
  e.Timestamp = at;
  e.Action = std::move(action);
  return e;
}

TEST_F(SettingsMapperTest, ArchivePinAndRead) {
  auto archived = std::make_shared<sa::ArchiveChatAction>();
  archived->set_archived(true);
  auto got = Map(Setting<pe::Archive>(archived));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.remote_archived");
  EXPECT_EQ(got[0].payload, Body("2023-11-14T22:13:20.25Z"));
  // A mutation without time is stamped now.
  EXPECT_EQ(Map(Setting<pe::Archive>(archived, base::Time{}))[0].payload, Body(testing::kNow));
  // The same action object is reused: the event shares it by pointer, so it may be changed only
  // once the previous Map has returned.
  archived->set_archived(false);
  EXPECT_EQ(Map(Setting<pe::Archive>(archived))[0].name, "channel.remote_unarchived");

  auto pinned = std::make_shared<sa::PinAction>();
  pinned->set_pinned(true);
  EXPECT_EQ(Map(Setting<pe::Pin>(pinned))[0].name, "channel.remote_pinned");
  pinned->set_pinned(false);
  got = Map(Setting<pe::Pin>(pinned));
  EXPECT_EQ(got[0].name, "channel.remote_unpinned");
  EXPECT_EQ(got[0].payload, Body("2023-11-14T22:13:20.25Z"));

  auto read = std::make_shared<sa::MarkChatAsReadAction>();
  read->set_read(true);
  got = Map(Setting<pe::MarkChatAsRead>(read));
  EXPECT_EQ(got[0].name, "channel.remote_chat_seen");
  EXPECT_EQ(got[0].payload, Body("2023-11-14T22:13:20.25Z"));
  read->set_read(false);
  EXPECT_EQ(Map(Setting<pe::MarkChatAsRead>(read))[0].name, "channel.remote_marked_as_unread");

  // No action, or an action without its flag: nothing.
  EXPECT_TRUE(Map(Setting<pe::Archive>(std::shared_ptr<sa::ArchiveChatAction>())).empty());
  // These actions exist but their flag was never set, which must differ from a flag set to false:
  // that one would give an unpinned, unread or unmuted event.
  EXPECT_TRUE(Map(Setting<pe::Pin>(std::make_shared<sa::PinAction>())).empty());
  EXPECT_TRUE(Map(Setting<pe::MarkChatAsRead>(std::make_shared<sa::MarkChatAsReadAction>())).empty());
  EXPECT_TRUE(Map(Setting<pe::Mute>(std::make_shared<sa::MuteAction>())).empty());
}

TEST_F(SettingsMapperTest, MuteWithAndWithoutEnd) {
  auto mute = std::make_shared<sa::MuteAction>();
  mute->set_muted(true);
  // A negative end means muted without end, so the payload equals the plain Body, as it does below
  // once the field is cleared.
  mute->set_muteendtimestamp(-1);
  auto got = Map(Setting<pe::Mute>(mute));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.remote_muted");
  EXPECT_EQ(got[0].payload, Body("2023-11-14T22:13:20.25Z"));
  mute->clear_muteendtimestamp();
  EXPECT_EQ(Map(Setting<pe::Mute>(mute))[0].payload, Body("2023-11-14T22:13:20.25Z"));
  // Milliseconds, unlike the seconds given to kAt: the last three digits become the .123 of
  // "mutedUntil".
  mute->set_muteendtimestamp(1700000000123);
  EXPECT_EQ(Map(Setting<pe::Mute>(mute))[0].payload,
            Body("2023-11-14T22:13:20.25Z", R"(,"mutedUntil":"2023-11-14T22:13:20.123Z")"));
  // The end is still set on the action, yet the unmuted payload must not carry it.
  mute->set_muted(false);
  got = Map(Setting<pe::Mute>(mute));
  EXPECT_EQ(got[0].name, "channel.remote_unmuted");
  EXPECT_EQ(got[0].payload, Body("2023-11-14T22:13:20.25Z"));
}

// Joins the store fixture with the map harness, so that a LID mapping can be saved and then used
// by the mapper.
class ContactMapperTest : public pellix::sqlstore::testing::StoreTest, public testing::MapHarness {};

// nullopt leaves a name unset while "" sets it to empty; the tests use both, since either must
// make the mapper pass over that name. The action itself is always present.
pe::Contact ContactEvent(JID jid, std::optional<std::string> full, std::optional<std::string> first) {
  pe::Contact c;
  c.JID = std::move(jid);
  c.Action = std::make_shared<sa::ContactAction>();
  if (full) c.Action->set_fullname(*full);
  if (first) c.Action->set_firstname(*first);
  return c;
}

TEST_F(ContactMapperTest, ContactsAndPushNames) {
  auto device = SavedDevice("5511999");
  ASSERT_TRUE(device->LIDs->PutLIDMapping(ctx_, JID{"777", 0, 0, 0, "lid"}, JID{"5511888", 0, 0, 0, "s.whatsapp.net"})
                  .has_value());
  // The full name is empty, so the first name is taken, and LID 777 is translated to its number
  // although the event names device 3 and the mapping names none.
  auto got = Map(ContactEvent(JID{"777", 0, 3, 0, "lid"}, "", "Ana"), device.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.remote_updated");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511888@s.whatsapp.net","type":"USER",)"
            R"("name":"Ana","observedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})");

  // With both names given the full one wins, and neither the 1 nor the 2 after the user reaches
  // the address.
  auto full = Map(ContactEvent(JID{"5511777", 1, 2, 0, "s.whatsapp.net"}, "Ana Lima", "Ana"), device.get());
  EXPECT_NE(full[0].payload.find(R"("remoteId":"5511777@s.whatsapp.net","type":"USER","name":"Ana Lima")"),
            std::string::npos)
      << full[0].payload;
  // The map has no entry for 999, so the address stays a LID, just without its device.
  auto unknownLID = Map(ContactEvent(JID{"999", 0, 1, 0, "lid"}, std::nullopt, "Bia"), device.get());
  EXPECT_NE(unknownLID[0].payload.find(R"("remoteId":"999@lid")"), std::string::npos);

  // No usable name means no event, and a group gives none even with a name.
  EXPECT_TRUE(Map(ContactEvent(JID{"5511777", 0, 0, 0, "s.whatsapp.net"}, "", "")).empty());
  EXPECT_TRUE(Map(ContactEvent(JID{"120363", 0, 0, 0, "g.us"}, "Grupo", "")).empty());
  pe::Contact noAction;
  noAction.JID = JID{"5511777", 0, 0, 0, "s.whatsapp.net"};
  EXPECT_TRUE(Map(noAction).empty());

  pe::PushName push;
  push.JID = JID{"777", 0, 0, 0, "lid"};
  push.JIDAlt = JID{"1", 0, 0, 0, "s.whatsapp.net"};  // not used
  push.NewPushName = "Ana & Co";
  got = Map(push, device.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511888@s.whatsapp.net","type":"USER",)"
            R"("name":"Ana \u0026 Co","observedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})");
  // An empty push name gives no event, so it can't blank a name known from before.
  push.NewPushName = "";
  EXPECT_TRUE(Map(push, device.get()).empty());
}

TEST_F(SettingsMapperTest, Pictures) {
  pe::Picture pic;
  pic.JID = JID{"5511777", 0, 6, 0, "s.whatsapp.net"};
  // The payload has no trace of the removal.
  pic.Remove = true;
  auto got = Map(pic);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.gateway.picture_changed");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511777@s.whatsapp.net",)"
            R"("ownerId":"owner-1"})");
  pic.JID = JID{};
  EXPECT_TRUE(Map(pic).empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
