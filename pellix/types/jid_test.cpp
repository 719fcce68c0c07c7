/*
 * Checks addresses from several sides: parsing and printing text, agent rules, Signal and numeric
 * forms, broadcast and bot checks, equality and hashing, and the JSON and database forms. The
 * longer case lists sit in tables that a loop walks, with SCOPED_TRACE naming the case that
 * failed. Results are often compared as whole JID values, so a stray change in a part that is
 * never printed, such as the integrator, shows as well. The steps of the text and database test
 * share one address and depend on their order, because each refused or NULL read is checked
 * against the value the step before it left.
 */
#include "pellix/types/jid.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"

namespace pellix::types {
namespace {

struct ParseCase {
  std::string text;
  JID want;
  // Kept apart from the input because printing normalises: "123:0@x" comes back as "123@x".
  std::string printed;  // String() of the result
};

// Numbers too big for their field are cut to its width, not refused: 70000 - 65536 = 4464 for the
// 16-bit device and 300 - 256 = 44 for the 8-bit agent. In the same way -1 becomes 65535 or 255. A
// second "@" ends the server, so "a@b@c" loses its "c".
TEST(ParseJIDTest, ParsesEveryTextForm) {
  const ParseCase cases[] = {
      {"", JID{}, ""},
      {"lid", JID{"", 0, 0, 0, "lid"}, "lid"},
      {"@x", JID{"", 0, 0, 0, "x"}, "x"},
      {"a@b@c", JID{"a", 0, 0, 0, "b"}, "a@b"},
      {"123@s.whatsapp.net", JID{"123", 0, 0, 0, "s.whatsapp.net"}, "123@s.whatsapp.net"},
      {"123.1:2@lid", JID{"123", 1, 2, 0, "lid"}, "123.1:2@lid"},
      {"123.1@lid", JID{"123", 1, 0, 0, "lid"}, "123.1:0@lid"},
      {"123:7@x", JID{"123", 0, 7, 0, "x"}, "123:7@x"},
      {"123:70000@x", JID{"123", 0, 4464, 0, "x"}, "123:4464@x"},
      {"123.300@x", JID{"123", 44, 0, 0, "x"}, "123.44:0@x"},
      {"123.-1@x", JID{"123", 255, 0, 0, "x"}, "123.255:0@x"},
      {"123.+2:-1@x", JID{"123", 2, 65535, 0, "x"}, "123.2:65535@x"},
      {"123:0@x", JID{"123", 0, 0, 0, "x"}, "123@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto jid = ParseJID(c.text);
    // Ends the test before *jid is read, since a failed result holds no value.
    ASSERT_TRUE(jid.has_value()) << jid.error().Text();
    EXPECT_EQ(*jid, c.want);
    // A non-zero agent brings the device into the text even at 0, so "123.1@lid" prints as
    // "123.1:0@lid".
    EXPECT_EQ(jid->String(), c.printed);
  }
}

// A bad agent number gives the same "failed to parse device" prefix as a bad device, as "1.a@lid"
// shows, so the message alone does not tell which one was wrong. In "a:b.c@x" the split at the dot
// leaves "c" as the agent text, and that is the part reported.
TEST(ParseJIDTest, ReportsTheThreeFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3@x", "unexpected number of dots in JID"},
      {"1.2:3:4@x", "unexpected number of colons in JID"},
      {"1:2:3@x", "unexpected number of colons in JID"},
      {"1.a@lid", "failed to parse device from JID: parsing \"a\": invalid syntax"},
      {"1:a@x", "failed to parse device from JID: parsing \"a\": invalid syntax"},
      {"1.@lid", "failed to parse device from JID: parsing \"\": invalid syntax"},
      {"1:@x", "failed to parse device from JID: parsing \"\": invalid syntax"},
      {"1.2:b@x", "failed to parse device from JID: parsing \"b\": invalid syntax"},
      {"1:99999999999999999999@x", "failed to parse device from JID: parsing \"99999999999999999999\": value out of range"},
      // The dot rule applies first, to the whole user.
      {"a:b.c@x", "failed to parse device from JID: parsing \"c\": invalid syntax"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto jid = ParseJID(text);
    ASSERT_FALSE(jid.has_value());
    EXPECT_EQ(jid.error().Text(), message);
  }
  // The number parser's error stays reachable as the cause.
  auto jid = ParseJID("1:a@x");
  // Must stop on a null cause, because the next check dereferences it.
  ASSERT_NE(jid.error().Cause(), nullptr);
  EXPECT_EQ(jid.error().Cause()->Text(), "parsing \"a\": invalid syntax");
}

TEST(JIDTest, PrintsEachForm) {
  EXPECT_EQ((JID{"", 0, 0, 0, "g.us"}).String(), "g.us");
  EXPECT_EQ((JID{"1", 0, 0, 5, "interop"}).String(), "1@interop");  // the integrator is never written
  // Even the empty address gives text here, so ADString() cannot be used to test for emptiness the
  // way String() can.
  EXPECT_EQ(JID{}.ADString(), ".0:0@");
  EXPECT_EQ((JID{"123", 0, 0, 0, "s.whatsapp.net"}).ADString(), "123.0:0@s.whatsapp.net");
  EXPECT_EQ((JID{"456", 0, 3, 0, "lid"}).String(), "456:3@lid");  // the effective agent plays no part
}

// The server decides first: user server addresses get 0 even with a raw agent of 5, and lid gets 1
// with a raw agent of 0. On msgr the raw 5 stands. A non-zero result is joined to the user with
// "_", giving "123_128" for hosted.
TEST(JIDTest, AgentsAndSignalAddresses) {
  struct Case {
    JID jid;
    uint8_t agent;
    std::string signal_user;
  };
  const Case cases[] = {
      {{"123", 0, 0, 0, "lid"}, 1, "123_1"},
      {{"123", 5, 0, 0, "s.whatsapp.net"}, 0, "123"},
      {{"123", 5, 0, 0, "msgr"}, 5, "123_5"},
      {{"123", 0, 0, 0, "hosted"}, 128, "123_128"},
      {{"123", 0, 0, 0, "hosted.lid"}, 129, "123_129"},
      {{"123", 0, 0, 0, "g.us"}, 0, "123"},
  };
  for (const auto& c : cases) {
    // ADString() is used as the label because it shows the raw agent, which the expected agent may
    // override.
    SCOPED_TRACE(c.jid.ADString());
    EXPECT_EQ(c.jid.ActualAgent(), c.agent);
    EXPECT_EQ(c.jid.SignalAddressUser(), c.signal_user);
  }
  // The agent ends up in the name and the device after the colon: user 123 on lid with device 5
  // gives "123_1:5".
  EXPECT_EQ((JID{"123", 0, 5, 0, "lid"}).SignalAddress().String(), "123_1:5");
  EXPECT_EQ((JID{"123", 0, 0, 0, "s.whatsapp.net"}).SignalAddress().String(), "123:0");
}

TEST(JIDTest, ToNonADKeepsUserServerAndIntegrator) {
  // All five parts are set, so the check shows that agent 3 and device 9 go while integrator 12
  // stays.
  JID interop{"77", 3, 9, 12, "interop"};
  EXPECT_EQ(interop.ToNonAD(), (JID{"77", 0, 0, 12, "interop"}));
}

TEST(JIDTest, UserInt) {
  EXPECT_EQ(NewJID("12345", DefaultUserServer).UserInt(), 12345u);
  EXPECT_EQ(NewJID("abc", DefaultUserServer).UserInt(), 0u);
  EXPECT_EQ(NewJID("", DefaultUserServer).UserInt(), 0u);
  // This 23-digit number is beyond 64 bits and is held at the largest value, unlike agent and
  // device numbers, which wrap when parsed.
  EXPECT_EQ(NewJID("99999999999999999999999", DefaultUserServer).UserInt(), UINT64_MAX);
}

TEST(JIDTest, Predicates) {
  // The status address lives on the broadcast server too, but it is not a list.
  EXPECT_FALSE(StatusBroadcastJID.IsBroadcastList());
  EXPECT_TRUE(NewJID("12345", BroadcastServer).IsBroadcastList());
  EXPECT_FALSE(NewJID("12345", GroupServer).IsBroadcastList());

  EXPECT_TRUE(NewJID("anything", BotServer).IsBot());
  EXPECT_TRUE(NewJID("13135550002", DefaultUserServer).IsBot());
  EXPECT_TRUE(NewJID("13165550064", DefaultUserServer).IsBot());
  // On the user server a bot number counts only without a device. The cases below fail for one
  // digit too many, for a prefix of 131655501 instead of 131655500, and for the wrong server.
  EXPECT_FALSE((JID{"13135550002", 0, 1, 0, std::string(DefaultUserServer)}).IsBot());
  EXPECT_FALSE(NewJID("131355500021", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("13165550164", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("13135550002", HiddenUserServer).IsBot());

  EXPECT_TRUE(JID{}.IsEmpty());
  // Only the server decides emptiness; the user, agent, device and integrator set here do not
  // count.
  EXPECT_TRUE((JID{"x", 1, 2, 3, ""}).IsZero());
  EXPECT_FALSE(ServerJID.IsEmpty());
}

TEST(JIDTest, NamedAddressesAndBotMap) {
  EXPECT_EQ(ServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(GroupServerJID.String(), "g.us");
  EXPECT_EQ(StatusBroadcastJID.String(), "status@broadcast");
  EXPECT_EQ(PSAJID.String(), "0@s.whatsapp.net");
  EXPECT_EQ(MuseJID.String(), "1807055946647697@bot");
  const auto& map = BotJIDMap();
  auto it = map.find(NewJID("24232338603080193", BotServer));
  // Ends the test before the iterator is dereferenced if the bot is not in the map.
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, NewJID("13135550033", DefaultUserServer));
  EXPECT_EQ(map.at(NewJID("491811473512352", BotServer)).User, "13165550064");
  EXPECT_EQ(map.count((JID{"24232338603080193", 0, 1, 0, "bot"})), 0u);  // looked up by the whole address
  // Each mapped phone address must itself pass the bot check, so a new map entry needs a number
  // that IsBotNumber accepts.
  for (const auto& [bot, phone] : map) EXPECT_TRUE(phone.IsBot()) << phone.String();
}

TEST(JIDTest, EqualityAndHashCoverAllFiveParts) {
  JID base{"1", 2, 3, 4, "x"};
  std::unordered_map<JID, int> seen{{base, 1}};
  // Each variant differs from base in exactly one part, so a part left out of the comparison makes
  // one of them match.
  for (JID other : {JID{"2", 2, 3, 4, "x"}, JID{"1", 9, 3, 4, "x"}, JID{"1", 2, 9, 4, "x"}, JID{"1", 2, 3, 9, "x"},
                    JID{"1", 2, 3, 4, "y"}}) {
    EXPECT_NE(other, base);
    EXPECT_EQ(seen.count(other), 0u);
  }
  // An equal address built separately must hash alike, or the lookup would miss it.
  EXPECT_EQ(seen.count(JID{"1", 2, 3, 4, "x"}), 1u);
}

TEST(JIDTest, TextAndDatabaseForms) {
  JID jid{"1", 0, 0, 0, "x"};
  EXPECT_FALSE(jid.UnmarshalText("1.2.3@x").has_value());
  EXPECT_EQ(jid, (JID{"1", 0, 0, 0, "x"}));
  ASSERT_TRUE(jid.UnmarshalText("5:6@lid").has_value());
  EXPECT_EQ(jid, (JID{"5", 0, 6, 0, "lid"}));

  EXPECT_TRUE(std::holds_alternative<std::monostate>(JID{}.Value()));
  EXPECT_EQ(std::get<std::string>(jid.Value()), "5:6@lid");

  // NULL succeeds but does not clear the address, so a caller reusing one JID across rows would
  // still see the previous row's value.
  ASSERT_TRUE(jid.Scan(std::monostate{}).has_value());
  EXPECT_EQ(jid.String(), "5:6@lid");
  auto scanned = jid.Scan(base::sqlite::Value{int64_t{7}});
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().Text(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(jid.String(), "5:6@lid");
  // A blob is read as text, byte for byte, while an integer is refused.
  ASSERT_TRUE(jid.Scan(base::sqlite::Value{base::sqlite::Blob{'9', '@', 'g', '.', 'u', 's'}}).has_value());
  EXPECT_EQ(jid.String(), "9@g.us");
  EXPECT_FALSE(jid.Scan(base::sqlite::Value{std::string("1:2:3@x")}).has_value());
  EXPECT_EQ(jid.String(), "9@g.us");
}

// The smallest record with a JID in it, which runs the address codec through the record code as
// real types do.
struct Holder {
  JID Who;
  static constexpr auto Fields() { return std::tuple{base::json::Field{.name = "Who", .key = "who", .member = &Holder::Who}}; }
};

TEST(JIDTest, JSONIsTheTextForm) {
  EXPECT_EQ(*base::json::Marshal(Holder{JID{"1", 0, 2, 0, "lid"}}), R"({"who":"1:2@lid"})");
  // The field has no omit rule, so an empty address is still written, as "".
  EXPECT_EQ(*base::json::Marshal(Holder{}), R"({"who":""})");
  // Starts from a filled address to prove that "" clears it; a JSON null would leave it alone.
  Holder h{JID{"x", 0, 0, 0, "y"}};
  ASSERT_TRUE(base::json::Unmarshal(R"({"who":""})", h).has_value());
  EXPECT_TRUE(h.Who.IsEmpty());
  ASSERT_TRUE(base::json::Unmarshal(R"({"who":"120363@newsletter"})", h).has_value());
  EXPECT_EQ(h.Who, NewJID("120363", NewsletterServer));
  EXPECT_FALSE(base::json::Unmarshal(R"({"who":"a.b.c@x"})", h).has_value());
}

// The integrator is 0 in each case because the text form drops it, and any other value would be
// lost. 255 and 65535 are the largest agent and device, so neither may wrap on the way back.
TEST(JIDTest, PrintThenParseGivesTheSameAddress) {
  for (const JID& jid : {JID{"123", 0, 0, 0, "s.whatsapp.net"}, JID{"123", 7, 0, 0, "lid"}, JID{"1", 0, 65535, 0, "x"},
                         JID{"1", 255, 65535, 0, "hosted"}, JID{"", 0, 0, 0, "g.us"}}) {
    auto back = ParseJID(jid.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, jid) << jid.String();
  }
}

}  // namespace
}  // namespace pellix::types
