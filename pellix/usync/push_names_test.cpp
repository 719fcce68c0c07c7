// Push and business names in the real contact store, and the events of a change.
#include "pellix/usync/users.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

// Runs push and business names through the contact store and checks what is stored and which
// events follow. Entry builds a history sync record, and PushNameOf reads a name back, with a
// marker text for a failed read so that it can't pass for an empty name. Events are counted over a
// whole test, so later checks compare with a running total. The tests for single changes first
// store a LID mapping, because the alternate address is resolved from it when the call gives none.
WAWebProtobufsHistorySync::Pushname Entry(std::string id, std::string name) {
  WAWebProtobufsHistorySync::Pushname p;
  p.set_id(std::move(id));
  p.set_pushname(std::move(name));
  return p;
}

std::string PushNameOf(Client& c, const types::JID& jid) {
  auto contact = c.Store->Contacts->GetContact(base::Context::Background(), jid);
  return contact ? contact->PushName : "<error>";
}

TEST_F(UsersTest, HistoricalPushNames) {
  U().handleHistoricalPushNames(ctx_, {Entry("1@s.whatsapp.net", "One"), Entry("2@s.whatsapp.net", "-"),
                                       Entry("a.b.c@s.whatsapp.net", "Bad"), Entry("3@s.whatsapp.net", "Three")});
  EXPECT_EQ(PushNameOf(C(), PN("1")), "One");
  // The dash entry stored nothing. The read itself succeeds and gives an empty name, not the
  // marker.
  EXPECT_EQ(PushNameOf(C(), PN("2")), "");
  EXPECT_EQ(PushNameOf(C(), PN("3")), "Three");
  EXPECT_EQ(lines_->Count("Updating contact store with 4 push names from history sync"), 1);
  EXPECT_EQ(lines_->Count("Failed to parse user ID 'a.b.c@s.whatsapp.net' in push name history sync"), 1);
  // Two names were new to the store, yet the history path reports neither as an event.
  EXPECT_EQ(events_->Count("events.PushName"), 0);
}

TEST_F(UsersTest, PushNameChanges) {
  // Without this mapping the first update, which passes an empty alternate, would have no LID to
  // write to.
  ASSERT_TRUE(C().Store->LIDs->PutLIDMapping(ctx_, LID("500"), PN("50")).has_value());
  auto info = std::make_shared<types::MessageInfo>();
  info->ID = "M1";
  // From a device address, without a given alternate: stored under the user and its LID.
  U().updatePushName(ctx_, PN("50", 3), types::JID{}, info, "Fifty");
  EXPECT_EQ(PushNameOf(C(), PN("50")), "Fifty");
  EXPECT_EQ(PushNameOf(C(), LID("500")), "Fifty");
  auto all = events_->All();
  ASSERT_EQ(events_->Count("events.PushName"), 1);
  const auto* evt = all.back().As<events::PushName>();
  ASSERT_NE(evt, nullptr);
  EXPECT_EQ(evt->JID, PN("50"));
  EXPECT_EQ(evt->JIDAlt, LID("500"));
  EXPECT_EQ(evt->OldPushName, "");
  EXPECT_EQ(evt->NewPushName, "Fifty");
  EXPECT_EQ(evt->Message->ID, "M1");
  // The same name again: no event, nothing written for the alternate.
  ASSERT_TRUE(C().Store->Contacts->PutPushName(ctx_, LID("500"), "Other").has_value());
  U().updatePushName(ctx_, PN("50"), LID("500"), nullptr, "Fifty");
  EXPECT_EQ(events_->Count("events.PushName"), 1);
  EXPECT_EQ(PushNameOf(C(), LID("500")), "Other");
  // A change with a given alternate reports it and the previous name.
  U().updatePushName(ctx_, PN("50"), LID("501", 4), nullptr, "Half");
  ASSERT_EQ(events_->Count("events.PushName"), 2);
  evt = events_->All().back().As<events::PushName>();
  // Device 4 is dropped from the given alternate.
  EXPECT_EQ(evt->JIDAlt, LID("501"));
  EXPECT_EQ(evt->OldPushName, "Fifty");
  // The given LID 501 was used although the store maps this user to LID 500.
  EXPECT_EQ(PushNameOf(C(), LID("501")), "Half");
}

TEST_F(UsersTest, BusinessNameChanges) {
  ASSERT_TRUE(C().Store->LIDs->PutLIDMapping(ctx_, LID("600"), PN("60")).has_value());
  U().updateBusinessName(ctx_, PN("60"), types::JID{}, nullptr, "Shop");
  // Reading under the LID shows that the alternate was resolved from the mapping, as the call
  // passed none.
  auto contact = C().Store->Contacts->GetContact(ctx_, LID("600"));
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ(contact->BusinessName, "Shop");
  ASSERT_EQ(events_->Count("events.BusinessName"), 1);
  const auto* evt = events_->All().back().As<events::BusinessName>();
  EXPECT_EQ(evt->JID, PN("60"));
  EXPECT_EQ(evt->NewBusinessName, "Shop");
  U().updateBusinessName(ctx_, PN("60"), types::JID{}, nullptr, "Shop");
  EXPECT_EQ(events_->Count("events.BusinessName"), 1);
}

}  // namespace
}  // namespace pellix::testing
