/*
 * Checks child lookup, attribute reading, the text form and JSON input of nodes. Each test builds
 * small nodes in place and compares results and exact error texts, so a change of wording or order
 * in those texts fails here. The AttrUtility tests also fix that errors collect in the reader
 * while later reads go on.
 */
#include "pellix/binary/node.h"

#include <gtest/gtest.h>

namespace pellix::binary {
namespace {

using types::JID;

TEST(Node, ChildLookupStopsAtTheDeepestNodeFound) {
  Node b{"b", {}, {}};
  Node a{"a", {}, NodeList{Node{"x", {}, {}}}};
  // Two children share the tag a, and just the second holds b. The walk enters the first and stops
  // there, which shows that it does not try later siblings.
  Node root{"root", {}, NodeList{a, Node{"a", {}, NodeList{b}}}};
  EXPECT_EQ(root.GetChildByTag({"a", "b"}).Tag, "a");
  auto [reached, ok] = root.GetOptionalChildByTag({"a", "b"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(reached.Tag, "a");
  // Comparing addresses shows that the lookup returns the node itself and not a copy.
  EXPECT_EQ(&root.GetChildByTag({}), &root);
  EXPECT_EQ(root.GetChildByTag({"a", "x"}).Tag, "x");
  EXPECT_EQ(root.GetChildrenByTag("a").size(), 2u);
  Node bytes{"enc", {}, Bytes{1}};
  EXPECT_TRUE(bytes.GetChildren().empty());
  EXPECT_EQ(&bytes.GetChildByTag({"x"}), &bytes);
}

TEST(AttrUtility, CollectsErrorsAndKeepsReading) {
  Node n{"iq", {{"t", std::string("0")}, {"count", std::string("12a")}, {"jid", JID{"1", 0, 0, 0, "s.whatsapp.net"}}}, {}};
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("id"), "");
  // A missing optional attribute adds no error, so the one error counted below comes from the
  // required id.
  ag.OptionalString("missing");
  ASSERT_EQ(ag.Errors.size(), 1u);
  EXPECT_EQ(ag.Error()->Text(), "[didn't find required attribute 'id']");

  // A new reader starts with an empty error list, so the missing id above does not show up in its
  // text.
  auto ag2 = n.AttrGetter();
  auto [t, tok] = ag2.GetUnixTime("t", true);
  // The text 0 reads successfully as the zero time, so a caller can't take a zero time as a sign
  // of failure.
  EXPECT_TRUE(tok);
  EXPECT_TRUE(t.IsZero());
  auto [c, cok] = ag2.GetInt64("count", true);
  EXPECT_FALSE(cok);
  EXPECT_EQ(c, 0);
  // The wrong kind gives an empty value and an error, and the reads after it still run. The text
  // below lists the errors in the order of the calls.
  EXPECT_EQ(ag2.String("jid"), "");
  EXPECT_EQ(ag2.JID("count"), JID{});
  EXPECT_EQ(ag2.JID("nothere"), JID{});
  ASSERT_FALSE(ag2.OK());
  EXPECT_EQ(ag2.Error()->Text(),
            "[failed to parse int in attribute 'count': strconv.ParseInt: parsing \"12a\": invalid syntax "
            "expected attribute 'jid' to be string, but was types.JID "
            "expected attribute 'count' to be JID, but was string "
            "didn't find required JID attribute 'nothere']");
}

TEST(AttrUtility, ParsingRules) {
  struct Case {
    // The cases cover a leading plus sign, the smallest int64, one above the largest, a hex
    // prefix, a leading blank and the empty text. Failed reads must return 0 and not a clamped or
    // partial number.
    std::string text;
    bool int_ok;
    int64_t value;
  } ints[] = {{"+5", true, 5},           {"-9223372036854775808", true, INT64_MIN}, {"9223372036854775808", false, 0},
              {"0x10", false, 0},        {" 1", false, 0},                         {"", false, 0}};
  for (const auto& c : ints) {
    Node n{"x", {{"k", c.text}}, {}};
    auto ag = n.AttrGetter();
    auto [v, ok] = ag.GetInt64("k", true);
    EXPECT_EQ(ok, c.int_ok && !c.text.empty()) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Node n{"x", {{"k", t}}, {}};
    EXPECT_TRUE(n.AttrGetter().Bool("k")) << t;
  }
  Node bad{"x", {{"k", std::string("yes")}, {"u", std::string("-1")}, {"n", int64_t{3}}}, {}};
  auto ag = bad.AttrGetter();
  EXPECT_FALSE(ag.GetBool("k", true).second);
  EXPECT_FALSE(ag.GetUint64("u", true).second);
  EXPECT_FALSE(ag.GetInt64("n", true).second);  // a number object is read through GetString: wrong kind
  ASSERT_EQ(ag.Errors.size(), 3u);
  EXPECT_EQ(ag.Errors[0].Text(), "failed to parse bool in attribute 'k': strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(ag.Errors[2].Text(), "expected attribute 'n' to be string, but was int64");
  Node ms{"x", {{"t", std::string("1500")}}, {}};
  // The same text is read in two units: 1500 milliseconds here and 1500 seconds in the next check.
  EXPECT_EQ(base::Millis(ms.AttrGetter().UnixMilli("t")), 1500);
  EXPECT_EQ(ms.AttrGetter().UnixTime("t").Unix(), 1500);
}

TEST(Node, TextForm) {
  Node iq{"iq", {{"type", std::string("get")}, {"id", std::string("1.2-3")}}, NodeList{Node{"ping", {}, {}}}};
  // The attributes come out sorted, with id before type, although the node lists type first.
  EXPECT_EQ(iq.String(), R"(<iq id="1.2-3" type="get"><ping/></iq>)");
  EXPECT_EQ((Node{"a", {}, Bytes{1, 2}}).String(), "<a>0102</a>");
  EXPECT_EQ((Node{"a", {}, Bytes{}}).String(), "<a></a>");
  // Parentheses make 129 zero bytes, one more than MaxBytesToPrintAsHex; braces would make a list
  // of two bytes.
  EXPECT_EQ((Node{"a", {}, Bytes(129, 0)}).String(), "<a><!-- 129 bytes --></a>");
  EXPECT_EQ((Node{"a", {}, ToBytes("hello")}).String(), "<a>hello</a>");
  EXPECT_EQ((Node{"a", {}, ToBytes("h\xc3\xa9")}).String(), "<a>h\xc3\xa9</a>");
  // The line feed makes the bytes unprintable, so they appear as hex. The same character in a
  // string is escaped instead, as checked below.
  EXPECT_EQ((Node{"a", {}, ToBytes("a\nb")}).String(), "<a>" + Hex(ToBytes("a\nb")) + "</a>");
  EXPECT_EQ((Node{"a", {}, NodeList{}}).String(), "<a/>");
  EXPECT_EQ((Node{"a", {}, {}}).String(), "<a/>");
  EXPECT_EQ((Node{"a", {}, std::string("x\ny")}).String(), "<a>x\\ny</a>");
  // The third field of the address is its device, printed after the colon: 1:2.
  EXPECT_EQ((Node{"a", {{"to", JID{"1", 0, 2, 0, "s.whatsapp.net"}}, {"n", int64_t{5}}, {"b", true}}, {}}).String(),
            R"(<a b="true" n="5" to="1:2@s.whatsapp.net"/>)");
}

TEST(Node, FromJSON) {
  Node n;
  // Mixed key case must be accepted. The address with the server lid stays text, and AQI= is
  // base64 for the bytes 1 and 2.
  auto s = n.UnmarshalJSON(R"({"tag":"iq","ATTRS":{"to":"123@s.whatsapp.net","n":4.9,"x":"abc","l":"1@lid"},)"
                           R"("content":[{"Tag":"a","Content":"AQI="}]})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(n.Tag, "iq");
  EXPECT_EQ(std::get<JID>(n.Attrs.at("to")), (JID{"123", 0, 0, 0, "s.whatsapp.net"}));
  EXPECT_EQ(std::get<int64_t>(n.Attrs.at("n")), 4);
  EXPECT_EQ(std::get<std::string>(n.Attrs.at("x")), "abc");
  EXPECT_EQ(std::get<std::string>(n.Attrs.at("l")), "1@lid");
  ASSERT_EQ(n.GetChildren().size(), 1u);
  EXPECT_EQ(std::get<Bytes>(n.GetChildren()[0].Content), (Bytes{1, 2}));
  Node bad;
  EXPECT_EQ(bad.UnmarshalJSON(R"({"Tag":"x","Content":5})").error().Text(),
            "node content must be an array of nodes or a base64 string");
  // Valid JSON that is not an object at the top level is rejected too.
  EXPECT_FALSE(bad.UnmarshalJSON("[1]").has_value());
}

}  // namespace
}  // namespace pellix::binary
