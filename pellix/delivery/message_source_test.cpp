// Who sent a stanza and in which chat, read from its addressing attributes: a table over the kinds of chat.
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;

// Takes the parsed value without checking for an error, so it is only for well-formed text. The
// malformed case in the table passes a plain string as its attribute instead.
JID J(std::string_view text) { return types::ParseJID(text).value(); }

// Runs each node through parseMessageSource on one client that has both a phone-number and a LID
// address of its own, then compares every field of the result with the expected text.
TEST_F(ClientTest, MessageSourceTable) {
  testkit::ScriptedService service;
  auto c = MakeClient(service);
  // Without an own LID the nodes from 100000000000001@lid could not be recognised as the client's
  // own. The own phone-number address, 15550001 in the cases below, comes from the fixture.
  c->Store->UpdateIdentity([](store::DeviceIdentity& id) { id.LID = J("100000000000001@lid"); });
  Core& core = Internals(*c).core();

  // The table fills this by position, so a new member belongs at the end; one put in the middle
  // would shift the values of the existing cases. Members a case leaves out keep their defaults
  // and are still compared, so those fields must come out unset.
  struct Want {
    std::string chat{}, sender{}, sender_alt{}, recipient_alt{}, owner{};
    // In the table a single trailing true is from_me alone, while "false, true" marks a group
    // message from someone else.
    bool from_me = false, group = false;
    std::vector<std::pair<std::string, std::string>> recipients{};  // LID, PN
  };
  struct Case {
    std::string name;
    Node node;
    // Decides the case of a group node without a participant: with true it is an error, with false
    // it is accepted and the sender stays empty.
    bool require_participant;
    std::optional<Want> want;  // none: an error
    // Only a part of the error text, looked up by substring.
    std::string error{};
  };
  const std::vector<Case> cases = {
      {"group member with phone-number alternate, device copied",
       Node{"message", {{"from", J("120363000000000001@g.us")}, {"participant", J("200000000000005:2@lid")},
                        {"participant_pn", J("15550005@s.whatsapp.net")}, {"addressing_mode", "lid"}}, {}},
       true,
       Want{"120363000000000001@g.us", "200000000000005:2@lid", "15550005:2@s.whatsapp.net", "", "", false, true}},
      {"group in LID mode ignores participant_lid",
       Node{"message", {{"from", J("120363000000000001@g.us")}, {"participant", J("15550005@s.whatsapp.net")},
                        {"participant_lid", J("200000000000005@lid")}, {"addressing_mode", "lid"}}, {}},
       true, Want{"120363000000000001@g.us", "15550005@s.whatsapp.net", "", "", "", false, true}},
      {"group in PN mode takes participant_lid",
       Node{"message", {{"from", J("120363000000000001@g.us")}, {"participant", J("15550005@s.whatsapp.net")},
                        {"participant_lid", J("200000000000005@lid")}}, {}},
       true, Want{"120363000000000001@g.us", "15550005@s.whatsapp.net", "200000000000005@lid", "", "", false, true}},
      {"group without participant, optional",
       Node{"receipt", {{"from", J("120363000000000001@g.us")}}, {}},
       false, Want{"120363000000000001@g.us", "", "", "", "", false, true}},
      {"group without participant, required",
       Node{"message", {{"from", J("120363000000000001@g.us")}}, {}},
       true, std::nullopt, "didn't find required JID attribute 'participant'"},
      {"own LID device in a group",
       Node{"message", {{"from", J("120363000000000001@g.us")}, {"participant", J("100000000000001:4@lid")}}, {}},
       true, Want{"120363000000000001@g.us", "100000000000001:4@lid", "", "", "", true, true}},
      {"own broadcast with its recipients",
       Node{"message", {{"from", J("1234@broadcast")}, {"participant", J("15550001:3@s.whatsapp.net")},
                        {"recipient", J("15550001@s.whatsapp.net")}},
            NodeList{Node{"participants", {},
                          NodeList{Node{"to", {{"jid", J("200000000000007@lid")},
                                                {"peer_recipient_pn", J("15550007@s.whatsapp.net")}}, {}},
                                   Node{"to", {{"jid", J("15550008@s.whatsapp.net")},
                                                {"peer_recipient_lid", J("200000000000008@lid")}}, {}},
                                   Node{"other", {{"jid", J("15550009@s.whatsapp.net")}}, {}}}}}},
       true,
       Want{"1234@broadcast", "15550001:3@s.whatsapp.net", "", "", "15550001@s.whatsapp.net", true, true,
            {{"200000000000007@lid", "15550007@s.whatsapp.net"}, {"200000000000008@lid", "15550008@s.whatsapp.net"}}}},
      {"newsletter",
       Node{"message", {{"from", J("120363000000000002@newsletter")}}, {}},
       false, Want{"120363000000000002@newsletter", "120363000000000002@newsletter"}},
      {"own device to a peer by phone number",
       Node{"message", {{"from", J("15550001:5@s.whatsapp.net")}, {"recipient", J("15550002:1@s.whatsapp.net")},
                        {"peer_recipient_lid", J("200000000000002@lid")}}, {}},
       false, Want{"15550002@s.whatsapp.net", "15550001:5@s.whatsapp.net", "", "200000000000002@lid", "", true}},
      {"own LID device to a LID peer",
       Node{"message", {{"from", J("100000000000001:5@lid")}, {"recipient", J("200000000000002@lid")},
                        {"peer_recipient_pn", J("15550002@s.whatsapp.net")}}, {}},
       false, Want{"200000000000002@lid", "100000000000001:5@lid", "", "15550002@s.whatsapp.net", "", true}},
      {"own device without recipient",
       Node{"message", {{"from", J("15550001:5@s.whatsapp.net")}}, {}},
       false, Want{"15550001@s.whatsapp.net", "15550001:5@s.whatsapp.net", "", "", "", true}},
      {"peer by LID with phone-number alternate",
       Node{"message", {{"from", J("200000000000002:3@lid")}, {"sender_pn", J("15550002@s.whatsapp.net")}}, {}},
       false, Want{"200000000000002@lid", "200000000000002:3@lid", "15550002:3@s.whatsapp.net"}},
      {"peer by phone number with LID alternate",
       Node{"message", {{"from", J("15550002@s.whatsapp.net")}, {"sender_lid", J("200000000000002@lid")}}, {}},
       false, Want{"15550002@s.whatsapp.net", "15550002@s.whatsapp.net", "200000000000002@lid"}},
      {"hosted peer read as the user server",
       Node{"message", {{"from", J("15550002:99@hosted")}}, {}},
       false, Want{"15550002@s.whatsapp.net", "15550002:99@s.whatsapp.net"}},
      {"hosted LID peer read as the LID server",
       Node{"message", {{"from", J("200000000000002:99@hosted.lid")}}, {}},
       false, Want{"200000000000002@lid", "200000000000002:99@lid"}},
      {"bot naming its chat in meta",
       Node{"message", {{"from", J("1807055946647697@bot")}},
            NodeList{Node{"meta", {{"target_chat_jid", J("200000000000002:4@lid")}}, {}}}},
       false, Want{"200000000000002@lid", "1807055946647697@bot"}},
      {"bot without meta",
       Node{"message", {{"from", J("1807055946647697@bot")}}, {}},
       false, Want{"1807055946647697@bot", "1807055946647697@bot"}},
      {"malformed sender",
       Node{"message", {{"from", "a.b.c@s.whatsapp.net"}}, {}},
       false, std::nullopt, "[expected attribute 'from' to be JID, but was string]"},
  };
  for (const auto& tc : cases) {
    auto got = core.parseMessageSource(tc.node, tc.require_participant);
    if (!tc.want) {
      // An ASSERT ends the whole test at once, which is needed because error() is read on the next
      // line. The EXPECT checks let the remaining fields and cases still be reported.
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_NE(got.error().Text().find(tc.error), std::string::npos) << tc.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    const auto& w = *tc.want;
    // The chat carries no device number. For a node from an own device it is the recipient, so
    // 15550002:1 becomes 15550002, or the own address when there is no recipient. A bot's chat is
    // the target_chat_jid of its meta child if it has one, else the bot itself.
    EXPECT_EQ(got->Chat.String(), w.chat) << tc.name;
    EXPECT_EQ(got->Sender.String(), w.sender) << tc.name;
    EXPECT_EQ(got->SenderAlt.String(), w.sender_alt) << tc.name;
    // Filled only for nodes from an own device, from the peer_recipient attribute of the other
    // address kind: a phone-number recipient gets its LID here, and a LID recipient its phone
    // number.
    EXPECT_EQ(got->RecipientAlt.String(), w.recipient_alt) << tc.name;
    EXPECT_EQ(got->BroadcastListOwner.String(), w.owner) << tc.name;
    // Own devices are recognised by either address whatever the device number: both 15550001:5 and
    // 100000000000001:4@lid count as the client itself.
    EXPECT_EQ(got->IsFromMe, w.from_me) << tc.name;
    // Also true for the broadcast list, not just for chats on the group server.
    EXPECT_EQ(got->IsGroup, w.group) << tc.name;
    std::vector<std::pair<std::string, std::string>> recipients;
    // Each recipient must come out as a LID and phone-number pair whichever of the two its jid
    // attribute held. Only the "to" children count, so the "other" child with 15550009 must be
    // missing, and the order has to follow the node.
    for (const auto& r : got->BroadcastRecipients) recipients.emplace_back(r.LID.String(), r.PN.String());
    EXPECT_EQ(recipients, w.recipients) << tc.name;
  }

  // Before pairing there is no own address to compare with.
  auto unpaired = Client::NewClient(Device(false), nullptr, endings_);
  // The same node parsed well in the loop, so the failure expected here comes from the unpaired
  // device and not from the node.
  auto r = Internals(*unpaired).core().parseMessageSource(cases[0].node, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotLoggedIn));
}

}  // namespace
}  // namespace pellix::testing
