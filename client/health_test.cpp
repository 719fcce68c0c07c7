/*
 * Pins down which health and error bodies the decoders accept, and which texts count as a daemon
 * error code. The bodies are fed in as strings, so no service or HTTP exchange is involved. The
 * daemon and gateway tables share several shapes, and the difference between them is the treatment
 * of unknown keys and unfamiliar status words.
 */
#include "client/health.h"

#include <gtest/gtest.h>

#include "client/daemon_error_code.h"

namespace tolm::client {
namespace {

// Each rejected body departs from an accepted one in a single respect where it can: an extra key,
// a missing gate, wrong letter case, a repeated key, a wrong type or trailing text. One accepted
// body uses an ordinary literal so that its newline and tab are real characters.
TEST(HealthDecodeTest, DaemonRecordIsStrict) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"status":"ok","components":{}})", true},
      {R"({"components":{},"status":"not_ready"})", true},
      {R"({"status":"ok","components":{"db":{"status":"up","gate":true,"detail":null}}})", true},
      {R"({"status":"ok","components":{"db":{"status":"down","gate":false,"detail":"x"}}})", true},
      {R"({"status":"ok","components":{},"extra":1})", false},
      {R"({"status":"ok","components":{"db":{"status":"UP","gate":true}}})", false},
      {R"({"status":"ok","components":{"db":{"status":"up"}}})", false},
      {R"({"status":"ok","components":{"db":{"status":"up","gate":true,"more":1}}})", false},
      {R"({"status":"ok","status":"ok","components":{}})", false},
      {R"({"status":"OK","components":{}})", false},
      {R"({"status":"ok"})", false},
      {R"({"status":"ok","components":[]})", false},
      {R"({"status":"ok","components":{"db":{"status":"up","gate":"yes"}}})", false},
      {R"({"status":"ok","components":{}} x)", false},
      {"{\"status\":\"ok\",\"components\":{}} \n\t", true},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHealthResponse(c.body).has_value(), c.ok) << c.body;
  // Component names are map keys, not record fields, so the repeat is accepted and the later
  // "down" wins over "up".
  auto dup = DecodeHealthResponse(
      R"({"status":"ok","components":{"db":{"status":"up","gate":true},"db":{"status":"down","gate":false}}})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->components.at("db").status, HealthResponseComponentStatus::Down);
  auto detail = DecodeHealthResponse(R"({"status":"ok","components":{"db":{"status":"up","gate":true,"detail":null}}})");
  EXPECT_EQ(detail->components.at("db").detail, std::nullopt);
}

// Leniency covers unknown keys and the wording of status only. A missing required key, a repeated
// known key, a number as status and trailing text still fail.
TEST(HealthDecodeTest, GatewayRecordSkipsUnknownKeys) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"status":"ok","components":{"db":{"status":"up","gate":true}},"extra":1})", true},
      {R"({"status":"anything","components":{"db":{"status":"weird","gate":false,"x":[1]}}})", true},
      {R"({"status":"ok","components":{"db":{"gate":true}}})", false},
      {R"({"status":"ok","status":"ok","components":{}})", false},
      {R"({"components":{}})", false},
      {R"({"status":1,"components":{}})", false},
      {"{}x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHealthOutput(c.body).has_value(), c.ok) << c.body;
}

TEST(HealthDecodeTest, ErrorBodyNeedsCodeAndMessage) {
  auto e = DecodeErrorResponse(R"({"code":"X","message":"m","details":{"a":1},"more":true})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "X");
  ASSERT_TRUE(e->details.has_value());
  EXPECT_EQ(DecodeErrorResponse(R"({"code":"X","message":"m","details":null})")->details, std::nullopt);
  // A health record sent in place of an error body has neither code nor message, so it must not
  // pass as an error response.
  EXPECT_FALSE(DecodeErrorResponse(R"({"status":"not_ready","components":{}})").has_value());
  EXPECT_FALSE(DecodeErrorResponse(R"({"code":"X","code":"Y","message":"m"})").has_value());
}

TEST(DaemonErrorCodeTest, ParsesExactNamesOnly) {
  auto code = ParseDaemonErrorCode("DATA_DIR_LOCKED");
  ASSERT_TRUE(code.has_value());
  // Positions count from 0, so the 103 codes run from 0 to 102; the two checks below hold the ends
  // of the list. Adding a name that sorts earlier shifts these numbers.
  EXPECT_EQ(static_cast<int>(*code), 20);
  EXPECT_EQ(static_cast<int>(*ParseDaemonErrorCode("AGENT_ENTRY_FORBIDS_SENDER")), 0);
  EXPECT_EQ(static_cast<int>(*ParseDaemonErrorCode("WORKSPACE_NOT_FOUND")), 102);
  // Neither case folding, trimming nor prefix matching may creep in: each text is a near miss of
  // the real name, apart from the empty one.
  for (const char* bad : {"data_dir_locked", " DATA_DIR_LOCKED", "DATA_DIR_LOCKEDX", "DATA_DIR", ""}) {
    auto r = ParseDaemonErrorCode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid value");
  }
}

}  // namespace
}  // namespace tolm::client
