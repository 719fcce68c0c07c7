// Request decoding and validation through a live server: statuses, codes, messages and details as the client sees them.
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/pkg/validation/decode.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

using base::json::Field;

// Sends requests to a live server and compares what comes back with what the decoder should make
// of them. Each record lists its members in Fields(), giving the key, the source and the rules,
// and Echo<T> decodes a request into the record and answers with it as JSON or with the error.
// DecodeTest mounts these handlers before each test. Expected errors name a field by its .name,
// while bodies and echoed records use its .key.
struct SendTextRequest {
  std::string ChannelID;
  std::string Text;
  std::string OwnerID;
  // A field without .from is read from the JSON body. OwnerID comes from a header, so the echoed
  // record leaves it out. The order of this tuple is also the order in which failed fields are
  // listed.
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &SendTextRequest::ChannelID, .rules = "required,uuid"},
        Field{.name = "Text", .key = "text", .member = &SendTextRequest::Text, .rules = "required,max=10"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &SendTextRequest::OwnerID, .from = "header",
              .rules = "required,uuid"},
    };
  }
};

// Every member comes from the query string, so this record echoes as an empty object whatever was
// sent.
struct ListRequest {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Platform;
  bool Archived = false;
  // omitempty skips the rules after it when the value is zero: limit=0 passes although min is 1,
  // while -5 fails on min and 101 on max. Archived has no rules, so it cannot fail validation.
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Limit", .key = "limit", .member = &ListRequest::Limit, .from = "query",
              .rules = "omitempty,min=1,max=100"},
        Field{.name = "Offset", .key = "offset", .member = &ListRequest::Offset, .from = "query",
              .rules = "omitempty,min=0"},
        Field{.name = "Platform", .key = "platform", .member = &ListRequest::Platform, .from = "query",
              .rules = "required,oneof=WHATSAPP"},
        Field{.name = "Archived", .key = "archived", .member = &ListRequest::Archived, .from = "query"},
    };
  }
};

// Used only inside other records, where its keys are matched without regard to case. Phone has no
// rules: left out of the request, it is echoed as an empty string.
struct Contact {
  std::string FullName;
  std::string Phone;
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "FullName", .key = "fullName", .member = &Contact::FullName, .rules = "required"},
        Field{.name = "Phone", .key = "phone", .member = &Contact::Phone},
    };
  }
};

// Contacts is optional so that a list that was not sent (fails on required) can be told from an
// empty one (passes required, fails on min).
struct SendContactRequest {
  std::optional<std::vector<Contact>> Contacts;
  std::string Caption;
  std::string MediaURL;
  std::string Base64;
  std::string Session;
  // MediaURL and Base64 exclude each other. With neither, MediaURL fails on required_without; with
  // both, Base64 fails on excluded_with. The rules name the other field by .name, not by key. The
  // omitempty after required_without keeps url from being checked on an empty MediaURL when Base64
  // is given.
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Contacts", .key = "contacts", .member = &SendContactRequest::Contacts,
              .rules = "required,min=1,dive"},
        Field{.name = "Caption", .key = "caption", .member = &SendContactRequest::Caption,
              .rules = "omitempty,email"},
        Field{.name = "MediaURL", .key = "mediaUrl", .member = &SendContactRequest::MediaURL,
              .rules = "required_without=Base64,omitempty,url"},
        Field{.name = "Base64", .key = "base64", .member = &SendContactRequest::Base64,
              .rules = "excluded_with=MediaURL"},
        Field{.name = "Session", .key = "sid", .member = &SendContactRequest::Session, .from = "cookie"},
    };
  }
};

struct Place {
  double Latitude = 0;
  std::string Name;
  std::vector<Contact> Cards;
  // Omit::kEmpty drops an empty Cards from the echoed record, whereas an empty Name is still
  // written as "". Cards is not required, so dive has work only when elements were sent.
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Latitude", .key = "latitude", .member = &Place::Latitude, .rules = "required"},
        Field{.name = "Name", .key = "name", .member = &Place::Name},
        Field{.name = "Cards", .key = "cards", .member = &Place::Cards, .omit = base::json::Omit::kEmpty,
              .rules = "dive"},
    };
  }
};

// The key location is matched exactly, but the keys inside the record are not. A body with
// Location in its place therefore fails on this field itself, before anything about Latitude is
// reported first.
struct SendLocationRequest {
  Place Location;
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Location", .key = "location", .member = &SendLocationRequest::Location, .rules = "required"},
    };
  }
};

// Builds a handler for one record type. The status is captured by value because the handler runs
// long after this call has returned, and it is used only when decoding succeeds.
template <class T>
core::Handler Echo(int status) {
  return [status](core::ResponseWriter& w, core::Request& req) {
    auto rec = core::validation::DecodeRequest<T>(req);
    // Must return here: without a record there is nothing to dereference below, and a second
    // answer would follow the error.
    if (!rec) return core::RespondError(w, rec.error());
    core::RespondJSON(w, status, *rec);
  };
}

class DecodeTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The second argument of Route is the path segment after /api, so "messaging" with
    // "/messages/text" is reached as /api/messaging/messages/text.
    Serve({Route("POST", "messaging", "/messages/text", Echo<SendTextRequest>(201)),
           Route("GET", "channel", "/channels", Echo<ListRequest>(200)),
           Route("POST", "messaging", "/messages/contact", Echo<SendContactRequest>(201)),
           Route("POST", "messaging", "/messages/location", Echo<SendLocationRequest>(201)),
           Route("PUT", "channel", "/channels/{id}/presence",
                 [](core::ResponseWriter& w, core::Request&) { core::RespondJSON(w, 204); })});
  }
  // Sends a valid owner header by default, so that a failure in a test comes from the body alone.
  // With owner false the header is left out altogether, not sent empty.
  testkit::HttpResponse PostText(std::string body, bool owner = true) {
    std::vector<std::pair<std::string, std::string>> h;
    if (owner) h.emplace_back("X-Owner-Id", kOwner);
    return Do("POST", "/api/messaging/messages/text", h, body);
  }
  static constexpr char kOwner[] = "0b6f1a62-3f7e-4a59-9d8e-1f2a3b4c5d6e";
  static constexpr char kChannel[] = "11111111-2222-3333-4444-555555555555";
};

// Builds the message expected for one failed rule. The path starts at the record and carries list
// indexes, as in SendContactRequest.Contacts[1].FullName, while field is just the last name, here
// FullName.
std::string Msg(std::string_view path, std::string_view field, std::string_view tag) {
  return "Key: '" + std::string(path) + "' Error:Field validation for '" + std::string(field) + "' failed on the '" +
         std::string(tag) + "' tag";
}

// Covers bodies that never get as far as the rules: they are answered with BAD_REQUEST and no
// details, unlike the VALIDATION_FAILED answers of the next test.
TEST_F(DecodeTest, BodyFaultsAnswerBadRequest) {
  struct Case {
    std::string body;
    // Only the start is compared in the loop, since the rest is the parser's own wording.
    std::string message_prefix;
  };
  // The last row is well-formed JSON with a number where a string belongs, so its message names
  // the key at fault rather than the whole body.
  const Case cases[] = {
      {"", "invalid request body: EOF"},
      {"[1,2]", "invalid request body: "},
      {"\"text\"", "invalid request body: "},
      {"{\"channelId\":", "invalid request body: "},
      {"{\"text\":5}", "invalid field text: "},
  };
  for (const Case& c : cases) {
    auto r = PostText(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(body["code"], "BAD_REQUEST") << c.body;
    EXPECT_TRUE(std::string(body["message"].as_string()).starts_with(c.message_prefix)) << body["message"];
    // Asked with contains() because operator[] on a JSON object would insert a null member for a
    // missing key.
    EXPECT_FALSE(body.contains("details"));
  }
  // For the empty body the whole message is fixed, not just its beginning.
  EXPECT_EQ(boost::json::parse(PostText("").body).at("message"), "invalid request body: EOF");
}

TEST_F(DecodeTest, EmptyObjectAndNullListEveryRequiredBodyField) {
  // The keys of the third body differ from channelId and text only in case. At the top level that
  // makes them unknown keys, so both fields still count as missing.
  for (std::string body : {"{}", "null", "{\"ChannelId\":\"x\",\"TEXT\":\"y\"}"}) {
    auto r = PostText(body);
    EXPECT_EQ(r.status, 400);
    // Compared byte for byte, so the order of members and the closing newline count too. OwnerID
    // is not listed because PostText sent its header.
    EXPECT_EQ(r.body,
              R"({"code":"VALIDATION_FAILED","message":"validation failed","details":[)"
              R"({"field":"ChannelID","tag":"required","message":")" +
                  Msg("SendTextRequest.ChannelID", "ChannelID", "required") +
                  R"("},{"field":"Text","tag":"required","message":")" +
                  Msg("SendTextRequest.Text", "Text", "required") + "\"}]}\n")
        << body;
  }
}

TEST_F(DecodeTest, ValidBodyIsEchoedAsOneJsonLineAndTrailingTextIsIgnored) {
  // One body with three oddities: text appears twice and the later "hi" replaces "a<b", the
  // unknown key x is dropped, and what follows the closing brace is not treated as an error.
  auto r = PostText(std::string(R"({"channelId":")") + kChannel + R"(","text":"a<b","text":"hi","x":1} garbage)");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, std::string(R"({"channelId":")") + kChannel + R"(","text":"hi"})" + "\n");
}

TEST_F(DecodeTest, OwnerHeaderIsRequiredAndMustBeAUuid) {
  const std::string body = std::string(R"({"channelId":")") + kChannel + R"(","text":"hi"})";
  auto missing = boost::json::parse(PostText(body, false).body);
  // The detail carries the field name OwnerID, not the header name X-Owner-Id.
  EXPECT_EQ(missing.at("details").at(0).at("field"), "OwnerID");
  EXPECT_EQ(missing.at("details").at(0).at("tag"), "required");
  // The header name is in lower case on purpose. If it were not found, the tag would be required;
  // uuid shows that the value was read and then rejected.
  auto bad = Do("POST", "/api/messaging/messages/text", {{"x-owner-id", "nope"}}, body);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(boost::json::parse(bad.body).at("details").at(0).at("tag"), "uuid");
}

// A query value that does not convert is treated as not sent: limit=abc leaves Limit at 0, which
// omitempty then lets through.
TEST_F(DecodeTest, QueryValuesConvertOrCountAsAbsent) {
  struct Case {
    std::string query;
    int status;
    std::string tag;
    // The parameter of the failed rule, such as 100 for max=100. Empty means that the rule has
    // none and the answer must have no value member.
    std::string value;
  };
  // Escapes are decoded before the rules run: WHATS%41PP becomes WHATSAPP and satisfies oneof,
  // which does compare case, as the whatsapp row shows.
  const Case cases[] = {
      {"?platform=WHATSAPP&limit=abc", 200, "", ""},
      {"?platform=WHATSAPP&limit=0", 200, "", ""},
      {"?platform=WHATSAPP&limit=101", 400, "max", "100"},
      {"?platform=WHATSAPP&limit=-5", 400, "min", "1"},
      {"?platform=whatsapp", 400, "oneof", "WHATSAPP"},
      {"?limit=5", 400, "required", ""},
      {"?platform=WHATS%41PP&limit=%2B7&archived=T", 200, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Do("GET", "/api/channel/channels" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    // Accepted requests have no details to look into.
    if (c.status != 400) continue;
    auto detail = boost::json::parse(r.body).at("details").at(0).as_object();
    EXPECT_EQ(detail["tag"].as_string(), c.tag) << c.query;
    if (c.value.empty()) {
      EXPECT_FALSE(detail.contains("value")) << c.query;
    } else {
      EXPECT_EQ(detail["value"].as_string(), c.value) << c.query;
    }
  }
  EXPECT_EQ(Do("GET", "/api/channel/channels?platform=WHATS%41PP&limit=%2B7&archived=T").body,
            "{}\n");  // query fields are not body members
}

// Apart from the last row, each body breaks a single rule. The base64 in the first three rows is
// there only to satisfy the rule on MediaURL.
TEST_F(DecodeTest, ListsAndTheirElements) {
  struct Case {
    std::string body;
    std::string details;
  };
  // In the third row element 0 has its name and element 1 has only a phone, so the path points to
  // Contacts[1]. The last row fails twice and lists Caption before MediaURL, in the order of
  // Fields().
  const Case cases[] = {
      {R"({"contacts":[],"base64":"x"})",
       R"([{"field":"Contacts","tag":"min","value":"1","message":")" +
           Msg("SendContactRequest.Contacts", "Contacts", "min") + "\"}]"},
      {R"({"base64":"x"})",
       R"([{"field":"Contacts","tag":"required","message":")" +
           Msg("SendContactRequest.Contacts", "Contacts", "required") + "\"}]"},
      {R"({"contacts":[{"fullName":"a"},{"phone":"1"}],"base64":"x"})",
       R"([{"field":"FullName","tag":"required","message":")" +
           Msg("SendContactRequest.Contacts[1].FullName", "FullName", "required") + "\"}]"},
      {R"({"contacts":[{"fullName":"a"}]})",
       R"([{"field":"MediaURL","tag":"required_without","value":"Base64","message":")" +
           Msg("SendContactRequest.MediaURL", "MediaURL", "required_without") + "\"}]"},
      {R"({"contacts":[{"fullName":"a"}],"mediaUrl":"https://h/x","base64":"x"})",
       R"([{"field":"Base64","tag":"excluded_with","value":"MediaURL","message":")" +
           Msg("SendContactRequest.Base64", "Base64", "excluded_with") + "\"}]"},
      {R"({"contacts":[{"fullName":"a"}],"mediaUrl":"not a url","caption":"no-at"})",
       R"([{"field":"Caption","tag":"email","message":")" + Msg("SendContactRequest.Caption", "Caption", "email") +
           R"("},{"field":"MediaURL","tag":"url","message":")" +
           Msg("SendContactRequest.MediaURL", "MediaURL", "url") + "\"}]"},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/messaging/messages/contact", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Parsing and serializing both sides evens out the spacing but keeps the order of members, so
    // that order is still checked.
    EXPECT_EQ(boost::json::serialize(boost::json::parse(r.body).at("details")),
              boost::json::serialize(boost::json::parse(c.details)))
        << c.body;
  }
  // A request that must pass despite a quoted cookie value, a file URL with an empty host, and a
  // name given twice under keys that differ only in case.
  auto ok = Do("POST", "/api/messaging/messages/contact", {{"Cookie", "sid=\"abc\"; other=1"}},
               R"({"contacts":[{"fullName":"a","FULLNAME":"b"}],"mediaUrl":"file:///x","caption":"a@b.io"})");
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_F(DecodeTest, KeysOfNestedRecordsIgnoreCaseButTheBodysOwnKeysDoNot) {
  struct Case {
    // path is the last segment of the route, contact or location, and so picks the record that is
    // decoded.
    std::string path, body;
    int status;
    std::string answer;  // the echoed record, or for 400 the first failing field or the message
  };
  const Case cases[] = {
      // A list of records.
      {"contact", R"({"contacts":[{"FullName":"x"}],"base64":"b"})", 201,
       R"({"contacts":[{"fullName":"x","phone":""}],"caption":"","mediaUrl":"","base64":"b"})"},
      {"contact", R"({"contacts":[{"fullname":"x","PHONE":"1"}],"base64":"b"})", 201,
       R"({"contacts":[{"fullName":"x","phone":"1"}],"caption":"","mediaUrl":"","base64":"b"})"},
      {"contact", R"({"Contacts":[{"fullName":"x"}],"base64":"b"})", 400, "Contacts"},
      // A record, and a list of records inside it.
      {"location", R"({"location":{"LATITUDE":1.5,"Name":"n","CARDS":[{"fullNAME":"c"}]}})", 201,
       R"({"location":{"latitude":1.5,"name":"n","cards":[{"fullName":"c","phone":""}]}})"},
      {"location", R"({"location":{"latitude":1.5}})", 201, R"({"location":{"latitude":1.5,"name":""}})"},
      {"location", R"({"Location":{"latitude":1.5}})", 400, "Location"},
      // Keys that fold to the same field count in order: the last one wins.
      {"location", R"({"location":{"latitude":1,"Latitude":2}})", 201, R"({"location":{"latitude":2,"name":""}})"},
      {"location", R"({"location":{"Latitude":2,"latitude":1}})", 201, R"({"location":{"latitude":1,"name":""}})"},
      {"location", R"({"location":{"Latitude":"north"}})", 400, "invalid field location: "},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/messaging/messages/" + c.path, {}, c.body);
    // Stops the test on a wrong status, because the status decides how the answer is read below.
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    auto body = boost::json::parse(r.body);
    if (c.status == 201) {
      // Objects compare equal here whatever the order of their members; only keys and values
      // matter.
      EXPECT_EQ(body, boost::json::parse(c.answer)) << c.body;
    } else if (body.at("code") == "VALIDATION_FAILED") {
      EXPECT_EQ(body.at("details").at(0).at("field").as_string(), c.answer) << c.body;
      EXPECT_EQ(body.at("details").at(0).at("tag"), "required") << c.body;
    } else {
      EXPECT_TRUE(std::string(body.at("message").as_string()).starts_with(c.answer)) << r.body;
    }
  }
}

TEST_F(DecodeTest, NoContentAnswerCarriesTheTypeAndNoBody) {
  auto r = Do("PUT", "/api/channel/channels/x/presence", {}, "ignored");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // An absent header reads as nullopt. Even a length of 0 would fail this check.
  EXPECT_EQ(r.Header("Content-Length"), std::nullopt);
  // The connection is still good for the next request.
  testkit::HttpConnection c(port_);
  // Two requests share this connection. A stray byte sent after the first 204 would be taken for
  // the start of the second answer.
  EXPECT_EQ(c.Do("PUT", "/api/channel/channels/x/presence").status, 204);
  EXPECT_EQ(c.Do("PUT", "/api/channel/channels/y/presence").status, 204);
}

}  // namespace
}  // namespace tolm::gateway::testing
