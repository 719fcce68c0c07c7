/*
 * Checks record encoding and decoding end to end against one wide record. FullSample and kFull are
 * the same data as a value and as canonical JSON, and most round-trip checks compare one with the
 * other, so a change to a field must be made in the struct, its table, the sample and the text
 * together. Further tests cover nulls, mismatches, syntax errors, escapes, maps, walking the field
 * table and decoding from a parsed document.
 */
#include "base/json/record.h"

#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace base::json {
namespace {

// Declares one field with designated initialisers and one through MakeField, so both forms are
// exercised. Rank is left out of the JSON when it is 0.
struct Inner {
  std::string Name;
  int32_t Rank = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Name", .key = "name", .member = &Inner::Name},
        MakeField("Rank", "rank", &Inner::Rank, Omit::kEmpty),
    };
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Mixes member types with both Omit settings. Content and Payload share a type but differ in Omit:
// when empty, the first is left out and the second is written as null.
struct Sample {
  base::Uuid ChannelID;
  std::string Text;
  bool Flag = false;
  int32_t Count = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  base::Time At;
  std::optional<int64_t> Timestamp;
  std::optional<std::string> Note;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Labels;
  RawJson Content;
  RawJson Payload;
  Inner Child;
  std::vector<Inner> Children;
  std::string Extra;
  bool Seen = false;
  std::string OwnerParam;

  // The order here is the order of the members in the output, so kFull has to follow it.
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &Sample::ChannelID, .rules = "required"},
        Field{.name = "Text", .key = "text", .member = &Sample::Text, .example = "hello"},
        Field{.name = "Flag", .key = "flag", .member = &Sample::Flag},
        Field{.name = "Count", .key = "count", .member = &Sample::Count},
        Field{.name = "Big", .key = "big", .member = &Sample::Big, .omit = Omit::kEmpty},
        Field{.name = "Ratio", .key = "ratio", .member = &Sample::Ratio, .omit = Omit::kEmpty},
        Field{.name = "At", .key = "at", .member = &Sample::At, .omit = Omit::kEmpty},
        Field{.name = "Timestamp", .key = "timestamp", .member = &Sample::Timestamp, .omit = Omit::kEmpty},
        Field{.name = "Note", .key = "note", .member = &Sample::Note},
        Field{.name = "Tags", .key = "tags", .member = &Sample::Tags},
        Field{.name = "Labels", .key = "labels", .member = &Sample::Labels},
        Field{.name = "Content", .key = "content", .member = &Sample::Content, .omit = Omit::kEmpty},
        Field{.name = "Payload", .key = "payload", .member = &Sample::Payload},
        Field{.name = "Child", .key = "child", .member = &Sample::Child},
        Field{.name = "Children", .key = "children", .member = &Sample::Children, .omit = Omit::kEmpty},
        Field{.name = "Extra", .key = "extra", .member = &Sample::Extra, .omit = Omit::kEmpty},
        Field{.name = "Seen", .key = "seen", .member = &Sample::Seen, .omit = Omit::kEmpty},
        Field{.name = "OwnerParam", .key = "owner", .member = &Sample::OwnerParam, .from = "param"},
    };
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr const char* kFull =
    R"({"channelId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","text":"a\u003cb","flag":true,"count":-7,)"
    R"("big":18446744073709551615,"ratio":0.25,"at":"2024-01-02T05:04:05.5+02:00","timestamp":1700000000,)"
    R"("note":"n","tags":["x","y"],"labels":[],"content":{"price":1.50,"q":"\u0026"},"payload":[1e3],)"
    R"("child":{"name":"c","rank":2},"children":[{"name":"d"}],"extra":"e","seen":true})";

// The value behind kFull, with two deliberate differences: Content has spaces and a bare &, to
// show that writing compacts it, and OwnerParam is set although it must not be written.
Sample FullSample() {
  Sample s;
  s.ChannelID = *base::Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  s.Text = "a<b";
  s.Flag = true;
  s.Count = -7;
  s.Big = 18446744073709551615u;
  s.Ratio = 0.25;
  // 1704164645 is 2024-01-02 03:04:05 UTC; the offset of 7200 seconds makes it 05:04:05.5+02:00 in
  // the text.
  s.At = base::Time::Unix(1704164645, 500'000'000).In(7200);
  s.Timestamp = 1700000000;
  s.Note = "n";
  s.Tags = {"x", "y"};
  // Present but empty, which is written as []; an absent optional would give null.
  s.Labels.emplace();
  s.Content.text = R"({ "price" : 1.50, "q": "&" })";
  s.Payload.text = "[1e3]";
  s.Child = {"c", 2};
  s.Children = {{"d", 0}};
  s.Extra = "e";
  s.Seen = true;
  s.OwnerParam = "not in the body";
  return s;
}

TEST(RecordTest, MarshalsEveryCodecInDeclarationOrder) {
  Result<std::string> full = Marshal(FullSample());
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(*full, kFull);

  // Empty values: kEmpty members left out, the rest written with their empty forms.
  Result<std::string> empty = Marshal(Sample{});
  ASSERT_TRUE(empty);
  // Count and Flag are written as 0 and false because their fields never omit. Child is written
  // too, since a record never counts as empty, but its own zero rank is dropped.
  EXPECT_EQ(*empty,
            R"({"channelId":"00000000-0000-0000-0000-000000000000","text":"","flag":false,"count":0,)"
            R"("at":"0001-01-01T00:00:00Z","note":null,"tags":[],"labels":null,"payload":null,"child":{"name":""}})");
}

TEST(RecordTest, MapsAreObjectsWithSortedKeys) {
  std::map<std::string, int64_t> m{{"db", 1}, {"channel", 2}};
  EXPECT_EQ(*Marshal(m), R"({"channel":2,"db":1})");
  // The old entry must be gone afterwards: reading a map replaces its contents rather than merging
  // into them.
  std::map<std::string, int64_t> back{{"stale", 9}};
  ASSERT_TRUE(Unmarshal(R"({"z":1,"a":3})", back));
  EXPECT_EQ(back, (std::map<std::string, int64_t>{{"a", 3}, {"z", 1}}));
  EXPECT_FALSE(Unmarshal("[1]", back));
  EXPECT_EQ(*Marshal(std::map<std::string, int64_t>{}), "{}");
}

TEST(RecordTest, MarshalFailsOnInvalidRawFragment) {
  Sample s;
  s.Content.text = "{not json";
  EXPECT_FALSE(Marshal(s));
  // Emptied so that the year 10000 is the one thing left that can fail.
  s.Content.text.clear();
  s.At = *base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(Marshal(s));
}

TEST(RecordTest, UnmarshalReadsBackWhatWasWritten) {
  Sample s;
  ASSERT_TRUE(Unmarshal(kFull, s));
  Sample want = FullSample();
  want.Content.text = R"({"price":1.50,"q":"\u0026"})";  // compacted, numbers as written
  want.OwnerParam.clear();                                   // not a body member
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.At.OffsetSeconds(), 7200);
  // Writing the decoded record again must give the same bytes, offset of the time included.
  EXPECT_EQ(*Marshal(s), kFull);
}

TEST(RecordTest, NullAbsentAndUnknownMembers) {
  Sample s = FullSample();
  const Sample before = s;
  // Each member's codec decides what null means: plain strings, numbers, times, ids and nested
  // records keep their value, while lists and optionals are cleared. The starting record is full
  // so that the two can be told apart.
  ASSERT_TRUE(Unmarshal(R"( { "text" : null, "count": null, "at": null, "channelId": null, "child": null,
      "unknown": {"deep": [1, {"x": null}]}, "Flag": false, "timestamp": null, "tags": null,
      "labels": null, "content": null } )",
                        s));
  EXPECT_EQ(s.Text, before.Text);
  EXPECT_EQ(s.Count, before.Count);
  EXPECT_EQ(s.At, before.At);
  EXPECT_EQ(s.ChannelID, before.ChannelID);
  EXPECT_EQ(s.Child, before.Child);
  // The text sends "Flag": false, but the key is "flag", so it counts as an unknown member.
  EXPECT_TRUE(s.Flag);  // keys match exactly
  EXPECT_EQ(s.Ratio, before.Ratio);
  EXPECT_EQ(s.Timestamp, std::nullopt);  // null clears what may be absent
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_EQ(s.Labels, std::nullopt);
  EXPECT_EQ(s.Content.text, "null");  // a raw member keeps the member's text

  // Null for the whole record succeeds before any field is looked at.
  Sample t;
  ASSERT_TRUE(Unmarshal("null", t));
  EXPECT_EQ(t, Sample{});
}

TEST(RecordTest, WrongTypesAreReportedAfterTheRestIsRead) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Nested keys are joined with a dot and list positions are not given, hence children.rank. The
  // number's own text appears only where a numeric type refuses it, as with 1.5 for int32. A
  // mismatch of the whole document has no key and says "value".
  const Case cases[] = {
      {R"({"channelId":5})", "json: cannot unmarshal number into field channelId of type uuid"},
      {R"({"text":5,"flag":true})", "json: cannot unmarshal number into field text of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int32"},
      {R"({"count":3000000000})", "json: cannot unmarshal number 3000000000 into field count of type int32"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field big of type uint64"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":["x",1,"z"]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"child":{"name":[]}})", "json: cannot unmarshal array into field child.name of type string"},
      {R"({"children":[{"rank":"1"}]})", "json: cannot unmarshal string into field children.rank of type int32"},
      {R"({"at":1})", "json: cannot unmarshal number into field at of type time"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps earlier reads from showing through.
    Sample s;
    Status st = Unmarshal(c.json, s);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error) << c.json;
  }

  Sample s;
  // Two members mismatch here, yet flag and count, which come after the first, are still read.
  ASSERT_FALSE(Unmarshal(R"({"text":5,"flag":true,"tags":["x",1,"z"],"count":3})", s));
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Count, 3);
  // The refused element keeps its place as an empty string, so the later ones do not shift.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "", "z"}));
}

TEST(RecordTest, SyntaxAndValueErrors) {
  Sample s;
  Status st = Unmarshal("", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unexpected end of JSON input");
  // The object is never closed. Compacting fails before any codec runs, so even the complete
  // "text" member is not stored.
  EXPECT_FALSE(Unmarshal(R"({"text":"x")", s));
  // From here on the JSON is valid and the refusal comes from the member's value: a date without a
  // time, then a malformed id.
  EXPECT_FALSE(Unmarshal(R"({"at":"2024-01-02"})", s));
  EXPECT_FALSE(Unmarshal(R"({"channelId":"nope"})", s));
  EXPECT_EQ(s.Text, "");  // nothing applied from a text that is not JSON
}

TEST(RecordTest, StringsDecodeEscapes) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"text":"\u00e9\ud83d\ude00\ud800x\n\"","tags":[")" "\xff" R"("]})", s));
  EXPECT_EQ(s.Text, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\n\"");
  // An invalid UTF-8 byte also comes back as U+FFFD. Unquote copies unescaped bytes as they are,
  // so the replacement is not made there.
  EXPECT_EQ(s.Tags, std::vector<std::string>{"\xef\xbf\xbd"});
}

TEST(RecordTest, FieldTableIsReachable) {
  std::vector<std::string> keys;
  std::string rules;
  ForEachField<Sample>([&](const auto& f) {
    keys.emplace_back(f.key);
    if (f.name == "ChannelID") rules = f.rules;
  });
  // 17 body fields and the one from "param": walking the table does not filter by source.
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.front(), "channelId");
  EXPECT_EQ(keys.back(), "owner");
  EXPECT_EQ(rules, "required");

  Sample s = FullSample();
  std::string texts;
  ForEachField(s, [&](const auto& f, auto& value) {
    // The lambda is compiled for each member type, and the concatenation only works for strings,
    // so the test must be if constexpr. Note is an optional and is skipped.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
      texts += std::string(f.key) + "=" + value + ";";
    }
  });
  EXPECT_EQ(texts, "text=a<b;extra=e;owner=not in the body;");
}

TEST(RecordTest, CodecsAcceptAParsedDocument) {
  const boost::json::value doc = boost::json::parse(R"({"name":"p","rank":4})");
  Inner in;
  // The document converts to a temporary Input that writes it out as text, so the codec takes the
  // same path as for JSON input.
  ASSERT_TRUE(Codec<Inner>::Read(doc, in));
  EXPECT_EQ(in, (Inner{"p", 4}));
}

}  // namespace
}  // namespace base::json
