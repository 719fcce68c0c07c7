// DecodeRequest on bodies whose nested records carry many keys: what a record is read from, and a decode whose
// request has ended.
#include "gateway/core/pkg/validation/decode.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/pkg/httputil/response_recorder.h"

namespace tolm::gateway::core::validation {

// A nested record that keeps the very text it is read from.
struct SeenCard {
  std::string FullName;
  std::string Phone;
  std::string text;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "FullName", .key = "fullName", .member = &SeenCard::FullName},
        Field{.name = "Phone", .key = "phone", .member = &SeenCard::Phone},
    };
  }
};

}  // namespace tolm::gateway::core::validation

template <>
struct base::json::Codec<tolm::gateway::core::validation::SeenCard> {
  static Status Read(const Input& in, tolm::gateway::core::validation::SeenCard& v) {
    v.text = std::string(in.Text());
    return Ok();
  }
  static Status Write(Writer&, const tolm::gateway::core::validation::SeenCard&) { return Ok(); }
  static bool IsEmpty(const tolm::gateway::core::validation::SeenCard&) { return false; }
};

namespace tolm::gateway::core::validation {
namespace {

struct CardsRequest {
  std::optional<std::vector<SeenCard>> Cards;
  std::string Note;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Cards", .key = "cards", .member = &CardsRequest::Cards},
        Field{.name = "Note", .key = "note", .member = &CardsRequest::Note},
    };
  }
};

// `n` members of no field, each after a comma.
std::string UnknownMembers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += ",\"k" + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]}";
  return out;
}

Request WithBody(std::string body) {
  Request req;
  req.body = std::move(body);
  return req;
}

TEST(DecodeNestedRecords, ARecordIsReadFromTheMembersOfItsOwnFieldsOnly) {
  struct Case {
    std::string contact;  // the members of the one card, without braces
    std::string seen;     // the text the card is read from
  };
  const Case cases[] = {
      {R"("FULLNAME":"a","junk":1,"fullName":"b","x":{"y":[1,2]})", R"({"fullName":"a","fullName":"b"})"},
      {R"("phone":"1","Fullname":"c","PHONE":"2")", R"({"phone":"1","fullName":"c","phone":"2"})"},
      {R"("fullname":"d")" + UnknownMembers(20000) + R"(,"Phone":"3")", R"({"fullName":"d","phone":"3"})"},
      {R"("k":1)" + UnknownMembers(20000), "{}"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRequest<CardsRequest>(WithBody(R"({"cards":[{)" + c.contact + R"(}],"note":"n"})"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    ASSERT_TRUE(decoded->Cards.has_value());
    ASSERT_EQ(decoded->Cards->size(), 1u);
    const std::string& seen = decoded->Cards->front().text;
    EXPECT_TRUE(seen == c.seen) << c.contact.substr(0, 80) << "\nread from: " << seen.substr(0, 200);
    EXPECT_EQ(decoded->Note, "n");
  }
}

struct PlainCard {
  std::string FullName;
  std::string Phone;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "FullName", .key = "fullName", .member = &PlainCard::FullName},
        Field{.name = "Phone", .key = "phone", .member = &PlainCard::Phone},
    };
  }
};

struct PlainRequest {
  std::optional<std::vector<PlainCard>> Cards;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Cards", .key = "cards", .member = &PlainRequest::Cards}};
  }
};

// A nested record reads its members, whatever their case, the way the record reader reads its own keys: in order,
// a null leaving what came before, a value of the wrong type failing even when a later one is right.
TEST(DecodeNestedRecords, RepeatedMembersAreReadInTurnAsTheRecordReaderReadsThem) {
  std::string repeated;
  for (int i = 0; i <= 100000; ++i) repeated += R"("PHONE":")" + std::to_string(i) + R"(",)";
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  struct Case {
    std::string card;    // the one card's members, without braces
    std::string result;  // "fullName|phone", or the error's beginning
  };
  const Case cases[] = {
      {R"("fullName":"Mira","FULLNAME":null)", "Mira|"},
      {R"("phone":"1","Phone":"2","PHONE":null)", "|2"},
      {R"("fullName":7,"fullname":"ok")", "BAD_REQUEST: invalid field cards: "},
      {repeated + R"("fullName":"r")", "r|100000"},
      {R"("full\u004eame":"escaped")", "escaped|"},
      // Non-ASCII letters fold to nothing: a fullwidth P and a dotless i name no field.
      {"\"\xef\xbc\xb0hone\":\"x\",\"fullNam\xc4\xb1\":\"y\",\"fullName\":\"u\"", "u|"},
      {R"("x":)" + deep + R"(,"fullName":"deep")", "deep|"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRequest<PlainRequest>(WithBody(R"({"cards":[{)" + c.card + "}]}"));
    std::string result;
    if (!decoded) {
      result = decoded.error().Text();
    } else if (decoded->Cards && decoded->Cards->size() == 1) {
      result = decoded->Cards->front().FullName + "|" + decoded->Cards->front().Phone;
    }
    EXPECT_TRUE(result.starts_with(c.result)) << c.card.substr(0, 60) << "\ngot: " << result;
  }
}

TEST(DecodeNestedRecords, ADecodeWhoseRequestHasEndedStopsWithTheCancellation) {
  const std::string many = UnknownMembers(20000);
  const std::string bodies[] = {
      R"({"cards":[{"fullName":"a")" + many + "}]}",  // one card of many keys
      R"({"note":"n")" + many + "}",                  // the body's own keys
  };
  for (const std::string& body : bodies) {
    Request req = WithBody(body);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    req.ctx = ctx;
    cancel();
    auto decoded = DecodeRequest<CardsRequest>(req);
    ASSERT_FALSE(decoded.has_value()) << body.substr(0, 40);
    EXPECT_TRUE(decoded.error().Is(base::kCanceled)) << decoded.error().Text();

    // The controllers answer it as any request that ended before it was served.
    ResponseRecorder w;
    RespondError(w, req, decoded.error());
    EXPECT_EQ(w.Code(), 503);
    EXPECT_EQ(boost::json::parse(w.Body()).at("code"), "SERVICE_UNAVAILABLE");

    // The same body for a request still wanted decodes.
    EXPECT_TRUE(DecodeRequest<CardsRequest>(WithBody(body)).has_value());
  }
}

}  // namespace
}  // namespace tolm::gateway::core::validation
