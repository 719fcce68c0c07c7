// The classification of message content into the stanza's type, media type, edit and button attributes, and the
// participant-list hash against values computed outside the project.
#include <gtest/gtest.h>

#include <functional>

#include "pellix/send/message_attrs.h"
#include "pellix/usync/device_lists.h"

namespace pellix::send {
namespace {

// One row of the table: build fills an empty message, and the strings are what the four functions
// must return for it. The rows are aggregates, so the order of the fields here fixes the order of
// the values in each row.
struct Case {
  std::string name;
  std::function<void(e2e::Message&)> build;
  // Expected results of getTypeFromMessage, getMediaTypeFromMessage, getEditAttribute and
  // getButtonTypeFromMessage, in this order.
  std::string type, mediatype, edit, button;
};

TEST(MessageAttrs, Table) {
  const std::vector<Case> cases = {
      {"conversation", [](auto& m) { m.set_conversation("hi"); }, "text", "", "", ""},
      {"plain extended text", [](auto& m) { m.mutable_extendedtextmessage()->set_text("x"); }, "text", "", "", ""},
      {"link preview", [](auto& m) { m.mutable_extendedtextmessage()->set_title("t"); }, "media", "url", "", ""},
      {"view-once image",
       [](auto& m) { m.mutable_viewoncemessage()->mutable_message()->mutable_imagemessage(); }, "media", "image", "",
       ""},
      {"empty wrapper passed over",
       [](auto& m) {
         // Creates the wrapper without an inner message. It must not hide the video set beside it,
         // which decides the result.
         m.mutable_viewoncemessage();
         m.mutable_videomessage();
       },
       "media", "video", "", ""},
      {"voice note", [](auto& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", "", ""},
      {"audio", [](auto& m) { m.mutable_audiomessage(); }, "media", "audio", "", ""},
      {"gif", [](auto& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", ""},
      {"ptv has no media type", [](auto& m) { m.mutable_ptvmessage(); }, "text", "", "", ""},
      {"contact", [](auto& m) { m.mutable_contactmessage(); }, "media", "vcard", "", ""},
      {"removed reaction", [](auto& m) { m.mutable_reactionmessage()->set_text(""); }, "reaction", "", "7", ""},
      {"reaction", [](auto& m) { m.mutable_reactionmessage()->set_text("+"); }, "reaction", "", "", ""},
      {"poll vote", [](auto& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", ""},
      {"single-select list",
       [](auto& m) { m.mutable_listmessage()->set_listtype(e2e::ListMessage::SINGLE_SELECT); }, "media", "list", "",
       "list"},
      {"sender revoke",
       [](auto& m) {
         // No type is set on purpose: the absent type reads as 0, that is REVOKE, and the own key
         // then gives "7".
         m.mutable_protocolmessage()->mutable_key()->set_fromme(true);
       },
       "text", "", "7", ""},
      {"admin revoke",
       [](auto& m) {
         // The type is spelled out here, in contrast to the row above, and the key of another
         // sender turns "7" into "8".
         m.mutable_protocolmessage()->mutable_key()->set_fromme(false);
         m.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::REVOKE);
       },
       "text", "", "8", ""},
      {"edit wrapped twice",
       [](auto& m) {
         // The outer editedMessage is the wrapper that getEditAttribute opens; the inner one, set
         // below on the protocol message, carries the new text. Without that inner one the result
         // would be empty. The type stays "text" because getTypeFromMessage does not look into
         // this wrapper.
         auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         pm->mutable_key()->set_fromme(true);
         pm->set_type(e2e::ProtocolMessage::MESSAGE_EDIT);
         pm->mutable_editedmessage()->set_conversation("new");
       },
       "text", "", "1", ""},
      {"key share has no edit",
       [](auto& m) {
         // The key is set so that the check for a key passes and the type alone is responsible for
         // the empty edit attribute.
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
       },
       "text", "", "", ""},
      {"pin", [](auto& m) { m.mutable_pininchatmessage(); }, "text", "", "2", ""},
      {"undo keep",
       [](auto& m) {
         // Needs the own key as well as the undo type; with either one missing the edit attribute
         // would be empty.
         m.mutable_keepinchatmessage()->mutable_key()->set_fromme(true);
         m.mutable_keepinchatmessage()->set_keeptype(e2e::UNDO_KEEP_FOR_ALL);
       },
       "text", "", "7", ""},
      {"buttons", [](auto& m) { m.mutable_buttonsmessage(); }, "text", "", "", "buttons"},
  };
  // Each row starts from a fresh message and goes through all four functions, so a rule that
  // wrongly fires for another kind of content shows up too. The expectations do not stop the loop,
  // and the name tells which row failed.
  for (const auto& c : cases) {
    e2e::Message m;
    c.build(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type) << c.name;
    EXPECT_EQ(getMediaTypeFromMessage(m), c.mediatype) << c.name;
    EXPECT_EQ(getEditAttribute(m), c.edit) << c.name;
    EXPECT_EQ(getButtonTypeFromMessage(m), c.button) << c.name;
  }
}

// Covers the attribute map, which the table above does not check: a list gives a version and its
// lower-cased kind, a template gives nothing.
TEST(MessageAttrs, ListButtonAttributes) {
  e2e::Message m;
  m.mutable_listmessage()->set_listtype(e2e::ListMessage::SINGLE_SELECT);
  const auto attrs = getButtonAttributes(m);
  // Stops the test on a wrong size, before the lookups below rely on the keys being there.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(attrs.at("v")), "2");
  EXPECT_EQ(std::get<std::string>(attrs.at("type")), "single_select");
  e2e::Message t;
  t.mutable_templatemessage();
  EXPECT_TRUE(getButtonAttributes(t).empty());
}

// Checks that the hash depends on the set of devices and not on their order: a and c are the same
// user with different device values, and the list is passed forwards and backwards with the same
// expected result.
TEST(ParticipantHash, SortedDeviceTexts) {
  const types::JID a{"15550001", 0, 3, 0, "s.whatsapp.net"}, b{"15550002", 0, 0, 0, "s.whatsapp.net"},
      c{"15550001", 0, 0, 0, "s.whatsapp.net"};
  EXPECT_EQ(usync::participantListHashV2({a, b, c}), "2:mQgS8xTX");
  EXPECT_EQ(usync::participantListHashV2({c, b, a}), "2:mQgS8xTX");
  // An empty list still has a hash with the "2:" prefix; it does not give an empty string.
  EXPECT_EQ(usync::participantListHashV2({}), "2:47DEQpj8");
}

}  // namespace
}  // namespace pellix::send
