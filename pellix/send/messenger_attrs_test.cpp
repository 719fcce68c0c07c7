// The stanza attributes of Messenger-transport content, by kind of content.
#include <gtest/gtest.h>

#include <functional>

#include "pellix/send/messenger_attrs.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {
namespace {

using Consumer = WAConsumerApplication::ConsumerApplication;

// One row: build fills an empty consumer record, and want is the complete expected result.
struct Case {
  std::string name;
  std::function<void(Consumer&)> build;
  // Compared with the defaulted equality, so all five fields count and an attribute set by mistake
  // fails the row. The values are in the order type, media type, edit, decrypt-fail hint, poll
  // kind.
  messageAttrs want;
};

// Runs through the content kinds and payload forms, including the empty ones: no payload, content
// without a case, a view-once without media, and application data without a revoke. These must
// fall back to text and not fail.
TEST(MessengerAttrs, ConsumerTable) {
  // The mutable accessors create the payload and the content on the way, so calling this helper
  // alone already produces a record with content in which no case is set.
  auto content = [](Consumer& c) { return c.mutable_payload()->mutable_content(); };
  const std::vector<Case> cases = {
      {"no payload", [](Consumer&) {}, {"text", "", "", "", ""}},
      {"message text", [&](Consumer& c) { content(c)->mutable_messagetext()->set_text("hi"); },
       {"text", "", "", "", ""}},
      {"extended text", [&](Consumer& c) { content(c)->mutable_extendedtextmessage(); }, {"text", "", "", "", ""}},
      {"image", [&](Consumer& c) { content(c)->mutable_imagemessage(); }, {"media", "image", "", "", ""}},
      {"video", [&](Consumer& c) { content(c)->mutable_videomessage(); }, {"media", "video", "", "", ""}},
      {"audio", [&](Consumer& c) { content(c)->mutable_audiomessage(); }, {"media", "audio", "", "", ""}},
      {"voice note", [&](Consumer& c) { content(c)->mutable_audiomessage()->set_ptt(true); },
       {"media", "ptt", "", "", ""}},
      {"document", [&](Consumer& c) { content(c)->mutable_documentmessage(); }, {"media", "document", "", "", ""}},
      {"sticker", [&](Consumer& c) { content(c)->mutable_stickermessage(); }, {"media", "sticker", "", "", ""}},
      {"location", [&](Consumer& c) { content(c)->mutable_locationmessage(); }, {"media", "location", "", "", ""}},
      {"live location", [&](Consumer& c) { content(c)->mutable_livelocationmessage(); },
       {"media", "location", "", "", ""}},
      {"contact", [&](Consumer& c) { content(c)->mutable_contactmessage(); }, {"media", "vcard", "", "", ""}},
      {"contacts array", [&](Consumer& c) { content(c)->mutable_contactsarraymessage(); },
       {"media", "contact_array", "", "", ""}},
      {"view-once image", [&](Consumer& c) { content(c)->mutable_viewoncemessage()->mutable_imagemessage(); },
       {"media", "image", "", "", ""}},
      {"view-once video", [&](Consumer& c) { content(c)->mutable_viewoncemessage()->mutable_videomessage(); },
       {"media", "video", "", "", ""}},
      {"empty view-once", [&](Consumer& c) { content(c)->mutable_viewoncemessage(); }, {"text", "", "", "", ""}},
      {"reaction", [&](Consumer& c) { content(c)->mutable_reactionmessage(); }, {"reaction", "", "", "hide", ""}},
      {"edit", [&](Consumer& c) { content(c)->mutable_editmessage(); }, {"text", "", "1", "hide", ""}},
      {"poll creation", [&](Consumer& c) { content(c)->mutable_pollcreationmessage(); },
       {"poll", "", "", "", "creation"}},
      {"poll vote", [&](Consumer& c) { content(c)->mutable_pollupdatemessage(); }, {"poll", "", "", "hide", "vote"}},
      {"group invite", [&](Consumer& c) { content(c)->mutable_groupinvitemessage(); }, {"text", "", "", "", ""}},
      {"content without content", [&](Consumer& c) { content(c); }, {"text", "", "", "", ""}},
      {"revoke of own message",
       [](Consumer& c) {
         // Each accessor creates its level, so this one line sets application data, revoke and
         // key; the flag then selects "7".
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true);
       },
       {"text", "", "7", "hide", ""}},
      {"revoke of another's message",
       [](Consumer& c) {
         // Sets the flag to false explicitly. The row after this one leaves the key out altogether
         // and expects the same "8", because an absent flag reads as false.
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(false);
       },
       {"text", "", "8", "hide", ""}},
      {"revoke without key", [](Consumer& c) { c.mutable_payload()->mutable_applicationdata()->mutable_revoke(); },
       {"text", "", "8", "hide", ""}},
      {"other application data", [](Consumer& c) { c.mutable_payload()->mutable_applicationdata(); },
       {"text", "", "", "", ""}},
      {"signal payload", [](Consumer& c) { c.mutable_payload()->mutable_signal(); }, {"text", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    Consumer msg;
    c.build(msg);
    EXPECT_EQ(getAttrsFromFBConsumerMessage(msg), c.want) << c.name;
    // The same record through the general entry point must give the same result, which checks that
    // the runtime type is recognised and forwarded.
    EXPECT_EQ(getAttrsFromFBMessage(msg), c.want) << c.name;
  }
}

// Covers the branches of the general entry point that a consumer record does not reach. Empty
// records are enough, since only their type is examined.
TEST(MessengerAttrs, OtherRecords) {
  EXPECT_EQ(getAttrsFromFBMessage(WAArmadilloApplication::Armadillo{}),
            (messageAttrs{"media", "document", "", "", ""}));
  // A record of a type with no rule of its own is treated as text.
  EXPECT_EQ(getAttrsFromFBMessage(WAWebProtobufsE2E::Message{}), (messageAttrs{"text", "", "", "", ""}));
}

}  // namespace
}  // namespace pellix::send
