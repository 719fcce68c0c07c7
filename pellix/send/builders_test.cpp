// The content records of message actions, field by field.
#include "pellix/send/builders.h"

#include <gtest/gtest.h>

#include "pellix/proto/proto_util.h"

namespace pellix::send {
namespace {

// The account under test is device 3 under both addresses, so a sender on device 9 or 0 shows that
// the device number plays no part in the match.
const types::JID kOwn{"15550001", 0, 3, 0, "s.whatsapp.net"};
const types::JID kOwnLID{"900001", 0, 3, 0, "lid"};
const OwnIdentity kMe{kOwn, kOwnLID};

TEST(Builders, MessageKeyTable) {
  struct Case {
    std::string name;
    types::JID chat, sender;
    bool fromMe;
    std::string participant;  // "-" when absent
  };
  const types::JID group{"1203630", 0, 0, 0, "g.us"};
  const types::JID dm{"15550009", 0, 0, 0, "s.whatsapp.net"};
  // Device 7 is set on purpose: the participant expected below has no device part.
  const types::JID other{"15550009", 0, 7, 0, "s.whatsapp.net"};
  const std::vector<Case> cases = {
      {"empty sender", group, {}, true, "-"},
      {"own JID on another device", group, types::JID{"15550001", 0, 9, 0, "s.whatsapp.net"}, true, "-"},
      {"own LID", group, types::JID{"900001", 0, 0, 0, "lid"}, true, "-"},
      {"other user in group", group, other, false, "15550009@s.whatsapp.net"},
      {"other user in one-to-one", dm, other, false, "-"},
      {"other user on lid chat", types::JID{"777", 0, 0, 0, "lid"}, other, false, "-"},
  };
  // One message ID serves all the cases, and the case name is printed on failure because the loop
  // would otherwise hide which row broke.
  for (const auto& c : cases) {
    const auto key = BuildMessageKey(kMe, c.chat, c.sender, "ID1");
    EXPECT_EQ(key.remotejid(), c.chat.String()) << c.name;
    EXPECT_EQ(key.fromme(), c.fromMe) << c.name;
    EXPECT_EQ(key.id(), "ID1") << c.name;
    // A missing participant is mapped to "-", which keeps an absent field apart from one that is
    // present but empty.
    EXPECT_EQ(key.has_participant() ? key.participant() : "-", c.participant) << c.name;
  }
}

// REVOKE is the enum's zero value, so reading type() alone would also pass on a message where it
// was never set. The test therefore checks presence first and then the encoded bytes.
TEST(Builders, RevokeCarriesTypeZeroOnTheWire) {
  const auto m = BuildRevoke(kMe, types::JID{"15550009", 0, 0, 0, "s.whatsapp.net"}, {}, "ID1");
  ASSERT_TRUE(m.protocolmessage().has_type());
  EXPECT_EQ(m.protocolmessage().type(), e2e::ProtocolMessage::REVOKE);
  auto encoded = proto::Encode(m);
  ASSERT_TRUE(encoded.has_value());
  // protocolMessage (12) { key (1) {...}, type (2) = 0 }: the type's tag and zero value are present.
  EXPECT_NE(encoded->find(std::string("\x10\x00", 2)), std::string::npos);
}

TEST(Builders, ReactionEditAndRequests) {
  const types::JID chat{"15550009", 0, 0, 0, "s.whatsapp.net"};
  // An empty reaction text must still be a present field, hence has_text is checked as well as the
  // value.
  const auto reaction = BuildReaction(kMe, chat, {}, "ID1", "", 1234);
  EXPECT_TRUE(reaction.reactionmessage().has_text());
  EXPECT_EQ(reaction.reactionmessage().text(), "");
  EXPECT_EQ(reaction.reactionmessage().sendertimestampms(), 1234);

  e2e::Message content;
  content.set_conversation("new");
  const auto edit = BuildEdit(chat, "ID1", content, 99);
  const auto& pm = edit.editedmessage().message().protocolmessage();
  EXPECT_EQ(pm.type(), e2e::ProtocolMessage::MESSAGE_EDIT);
  EXPECT_TRUE(pm.key().fromme());
  // Unlike the other keys, this one is filled by BuildEdit itself, so its fields are checked here
  // and not in the key table.
  EXPECT_FALSE(pm.key().has_participant());
  EXPECT_EQ(pm.key().remotejid(), chat.String());
  EXPECT_EQ(pm.editedmessage().conversation(), "new");
  EXPECT_EQ(pm.timestampms(), 99);

  // The empty sender takes the "from me" path of BuildMessageKey.
  const auto unavailable = BuildUnavailableMessageRequest(kMe, chat, {}, "ID1");
  const auto& req = unavailable.protocolmessage().peerdataoperationrequestmessage();
  EXPECT_EQ(unavailable.protocolmessage().type(), e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  EXPECT_EQ(req.peerdataoperationrequesttype(), e2e::PLACEHOLDER_MESSAGE_RESEND);
  ASSERT_EQ(req.placeholdermessageresendrequest_size(), 1);
  EXPECT_EQ(req.placeholdermessageresendrequest(0).messagekey().id(), "ID1");

  types::MessageInfo info;
  info.Chat = chat;
  info.ID = "OLD";
  info.IsFromMe = true;
  info.Timestamp = base::Time::Unix(1704110400);  // 2024-01-01T12:00:00Z
  const auto history = BuildHistorySyncRequest(info, 50);
  const auto& h = history.protocolmessage().peerdataoperationrequestmessage().historysyncondemandrequest();
  // The value stays in seconds, 1704110400, and is not multiplied by 1000.
  EXPECT_EQ(h.oldestmsgtimestampms(), 1704110400);
  EXPECT_EQ(h.ondemandmsgcount(), 50);
  EXPECT_EQ(h.chatjid(), chat.String());
  EXPECT_TRUE(h.oldestmsgfromme());

  // 1900 ms is not a whole number of seconds, so the expected 1 shows that the timer is cut down
  // and not rounded to 2.
  const auto timer = BuildEphemeralSetting(std::chrono::milliseconds(1900), base::Time::Unix(1700000000));
  EXPECT_EQ(timer.protocolmessage().type(), e2e::ProtocolMessage::EPHEMERAL_SETTING);
  EXPECT_EQ(timer.protocolmessage().ephemeralexpiration(), 1u);
  EXPECT_EQ(timer.protocolmessage().ephemeralsettingtimestamp(), 1700000000);
}

}  // namespace
}  // namespace pellix::send
