/*
 * Checks the JSON writer and Compact by comparing the text they produce with literal expected
 * text. A Writer is built on a caller's string and appends to it, so a test issues calls in
 * document order and then compares that string; Quoted and Compact return their result instead.
 * Tables of input and expected output drive much of this, and some tests slide each entry through
 * filler letters so that it meets many offsets within a scanned block. Refusals are checked by the
 * false result and, for Compact, by the exact error text.
 */
#include "base/json/writer.h"

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace base::json {
namespace {

// An input and the text expected for it: the quoted form, the body without quotes or, for rejected
// input, the error message. Both members are views of string literals, which live as long as the
// program, so nothing here owns memory.
struct Case {
  std::string_view in;
  std::string_view out;
};

TEST(JsonWriterTest, QuotesWithCanonicalEscapes) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
      {"\x01", R"("\u0001")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {"\0"sv, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},  // truncated three-byte sequence: one per byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.out;
  // The same characters at every position of the 8- and 16-byte blocks that long strings are scanned in.
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 20; ++at) {
      // The filler is 40 letters in total whatever the offset, so the string stays long while the
      // case starts at 0 to 20, which reaches past a first 16-byte block. The letter after a
      // truncated sequence is no continuation byte, so the expected replacements stay the same as
      // at the end of a string.
      const std::string before(at, 'x'), after(40 - at, 'y');
      std::string want = "\"" + before;
      want.append(c.out.substr(1, c.out.size() - 2));
      want += after + "\"";
      EXPECT_EQ(Quoted(before + std::string(c.in) + after), want) << c.out << " at " << at;
    }
  }
  // And in strings shorter than a block or ending inside one.
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 17; ++at) {
      // A tail of 0 ends the string with the case itself, so a cut-off multi-byte character has no
      // byte after it. With at = 3, a one-byte case and a tail of 5 the string has 9 bytes, one
      // more than an 8-byte block.
      for (size_t tail : {0, 1, 5, 14}) {
        const std::string before(at, 'x'), after(tail, 'y');
        std::string want = "\"" + before;
        want.append(c.out.substr(1, c.out.size() - 2));
        want += after + "\"";
        EXPECT_EQ(Quoted(before + std::string(c.in) + after), want) << c.out << " at " << at << "+" << tail;
      }
    }
  }
}

// Strings shorter than a block are read as two overlapping words (or byte by byte below four bytes): every
// length up to a block, with the character at every position, as a value and as a key.
TEST(JsonWriterTest, ShortStringsAtEveryLengthAndPosition) {
  // Here the expected text is the body without quotes, so that it can be placed in a value and in
  // a key alike.
  const Case cases[] = {
      {"<", R"(\u003c)"},       {"\x01", R"(\u0001)"},         {"\"", R"(\")"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", R"(\ufffd)"},         {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xc3", R"(\ufffd)"},    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    for (size_t length = c.in.size(); length <= 17; ++length) {
      // The bound keeps the case inside the string, so the length of the trailing filler cannot
      // wrap below zero. A four-byte character in a string of length 5 is tried at 0 and 1, with
      // one and then no letter after it.
      for (size_t at = 0; at + c.in.size() <= length; ++at) {
        const std::string before(at, 'x'), after(length - at - c.in.size(), 'y');
        const std::string in = before + std::string(c.in) + after;
        const std::string body = before + std::string(c.out) + after;
        EXPECT_EQ(Quoted(in), "\"" + body + "\"") << c.out << " " << at << "/" << length;
        std::string out;
        Writer w(out);
        w.BeginObject();
        w.Key("k");
        w.Int(1);
        // The key under test comes second, so the comma before it and the colon after it are
        // checked together with its escapes.
        w.Key(in);
        w.Int(2);
        w.EndObject();
        EXPECT_EQ(out, "{\"k\":1,\"" + body + "\":2}") << c.out << " " << at << "/" << length;
      }
    }
  }
}

TEST(JsonWriterTest, PlacesCommasAndColons) {
  std::string out;
  Writer w(out);
  // No call here asks for a comma or a colon: the writer has to place them from the order of the
  // calls, with a Key before each value of an object.
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("b<");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  // The largest unsigned value does not fit a signed 64-bit integer, so it would come out negative
  // if it were written through one.
  w.Uint(std::numeric_limits<uint64_t>::max());
  // Empty containers as array elements need a comma before them but none inside, and the outer
  // array must go on correctly after each one closes.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("c");
  w.String("x");
  w.Key("d");
  // Raw takes finished JSON text and drops its spaces, so the value arrives as [1,2]; it follows a
  // key like any other value.
  ASSERT_TRUE(w.Raw(" [ 1 , 2 ] "));
  w.EndObject();
  EXPECT_EQ(out, R"({"a":-1,"b\u003c":[true,null,18446744073709551615,{},[]],"c":"x","d":[1,2]})");
}

TEST(JsonWriterTest, DoublesInShortestForm) {
  // The entries stand on both sides of the two switches to exponent form: 1e20 is written out with
  // 21 digits but 1e21 is not, and 1e-6 is a plain decimal but 1e-7 is not. A positive exponent
  // carries a plus sign.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},       {1.5, "1.5"},   {-2.0, "-2"},      {0.1, "0.1"},
      {1e20, "100000000000000000000"},   {1e21, "1e+21"},   {1e-6, "0.000001"},
      {1e-7, "1e-7"},   {1.25e-10, "1.25e-10"},            {123456789.0, "123456789"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    ASSERT_TRUE(Writer(out).Double(v));
    EXPECT_EQ(out, text);
  }
  // JSON has no spelling for NaN or infinity, so Double returns false and must leave the string
  // empty.
  std::string out;
  EXPECT_FALSE(Writer(out).Double(std::nan("")));
  EXPECT_FALSE(Writer(out).Double(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
}

TEST(JsonWriterTest, TimesAsRFC3339WithinYearsZeroTo9999) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  // 1704164645 seconds after the epoch is 2024-01-02 03:04:05 UTC. The half second is written as
  // .5, without trailing zeros.
  ASSERT_TRUE(w.TimeValue(base::Time::Unix(1704164645, 500'000'000)));
  ASSERT_TRUE(w.TimeValue(base::Time()));
  // Years 10000 and -1 do not fit the four digits of RFC 3339. A refused time must not leave a
  // comma behind either, or the array would close on a dangling one.
  EXPECT_FALSE(w.TimeValue(*base::Time::Date(10000, 1, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(w.TimeValue(*base::Time::Date(-1, 12, 31, 0, 0, 0, 0)));
  w.EndArray();
  EXPECT_EQ(out, R"(["2024-01-02T03:04:05.5Z","0001-01-01T00:00:00Z"])");
}

TEST(JsonWriterTest, ParsedDocumentWrittenCanonically) {
  const boost::json::value doc = boost::json::parse(R"( {"k&": ["<\u2028>", 1, -2, 2.5, null, false, {}] } )");
  std::string out;
  Writer(out).Value(doc);
  EXPECT_EQ(out, R"({"k\u0026":["\u003c\u2028\u003e",1,-2,2.5,null,false,{}]})");
}

TEST(JsonCompactTest, RemovesSpaceKeepsNumbersAndEscapes) {
  const Case cases[] = {
      {" { \"a\" : [ 1.50 , 1e3 , -0 , 2E-2 , true , null ] ,\n\t\"b\" : \"x<y\" } ",
       R"({"a":[1.50,1e3,-0,2E-2,true,null],"b":"x\u003cy"})"},
      {R"("\u0041\/\n")", R"("\u0041\/\n")"},
      {"\"\xff\"", R"("\ufffd")"},
      {"\"\xe2\x80\xa8 &\"", R"("\u2028 \u0026")"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"\r\n 12 ", "12"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Compact(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out);
  }
}

// Strings are scanned sixteen bytes at a time, with escapes and multi-byte characters stepped over inside a block:
// each kind at every position of a block, across the end of one and near the end of the text.
TEST(JsonCompactTest, StringBodiesAtEveryBlockPosition) {
  const Case kept[] = {
      {R"(\u0041)", R"(\u0041)"}, {R"(\n)", R"(\n)"}, {R"(\\)", R"(\\)"}, {R"(\")", R"(\")"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x82\xac", "\xe2\x82\xac"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"<", R"(\u003c)"}, {"\xff", R"(\ufffd)"}, {"\xe2\x80\xa8", R"(\u2028)"}, {"\xc3", R"(\ufffd)"},
  };
  const Case rejected[] = {
      {R"(\x)", "invalid character 'x' in string escape code"},
      {R"(\u12g4)", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' in string literal"},
  };
  // At offset 15 a two-byte escape has its backslash at 15 and its letter at 16, so a block that
  // begins with the body splits it. Offsets up to 34 repeat this at the second boundary, and the
  // tails move the closing quote to either side of one.
  for (size_t at = 0; at <= 34; ++at) {
    for (size_t tail : {0, 1, 3, 15, 16, 17}) {
      const std::string before(at, 'a'), after(tail, 'b');
      for (const auto& c : kept) {
        const std::string in = "\"" + before + std::string(c.in) + after + "\"";
        Result<std::string> r = Compact(in);
        ASSERT_TRUE(r) << c.in << " at " << at << "+" << tail << ": " << r.error().Text();
        EXPECT_EQ(*r, "\"" + before + std::string(c.out) + after + "\"") << c.in << " at " << at << "+" << tail;
      }
      for (const auto& c : rejected) {
        Result<std::string> r = Compact("\"" + before + std::string(c.in) + after + "\"");
        ASSERT_FALSE(r) << c.in << " at " << at << "+" << tail;
        EXPECT_EQ(r.error().Text(), c.out) << c.in << " at " << at << "+" << tail;
      }
      // An escape cut off by the end of the text.
      Result<std::string> cut = Compact("\"" + before + R"(\u00)");
      // Two of the four hexadecimal digits are there and no closing quote follows, so this is the
      // end of the input and not an invalid character.
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().Text(), "unexpected end of JSON input");
    }
  }
}

TEST(JsonCompactTest, RejectsInvalidText) {
  // The message depends on what could have come next. A stray ']' is reported in three ways: after
  // a comma, inside an object, and after the outermost array has closed. In 01 the zero is already
  // a complete number, so the 1 is what follows the top-level value, while 1. and tru are merely
  // cut short.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"1.", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Compact(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.out) << c.in;
  }
}

TEST(JsonCompactTest, DeepNestingIsRefusedWithoutRecursion) {
  // The brackets match, so the text is well formed and its depth of 20000 is the one ground for
  // refusing it.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  Result<std::string> r = Compact(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth");
}

TEST(JsonWriterTest, InvalidRawLeavesOutputUntouched) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Int(1);
  // Raw has to reject bad or empty text before it writes, including the comma that a second
  // element would need. The array is still open when the string is compared, hence [1 without a
  // bracket at the end.
  EXPECT_FALSE(w.Raw("{oops"));
  EXPECT_FALSE(w.Raw(""));
  EXPECT_EQ(out, "[1");
}

}  // namespace
}  // namespace base::json
