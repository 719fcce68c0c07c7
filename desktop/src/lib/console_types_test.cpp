/*
 * Pins the JSON and debug texts of the console types by comparing them with literal strings, so a
 * changed key, order or spelling fails here. Further cases cover escaping, invalid UTF-8 and the
 * precondition id reader. The tests share no state and can run in any order.
 */
#include "desktop/src/lib/console_types.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tolm::desktop {
namespace {

// Table of finished texts against expected ones. The ports 0 and 65535 are the two ends of
// uint16_t, and the last case checks the comma between list elements.
TEST(ConsoleTypesTest, RecordsAndEnumerationsHaveTheirExactText) {
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {ToJson(HostPorts{47330, 47332}), R"({"apiPort":47330,"channelPort":47332})"},
      {ToJson(HostPorts{0, 65535}), R"({"apiPort":0,"channelPort":65535})"},
      {ToJson(SidecarService::Daemon), R"("daemon")"},
      {ToJson(SidecarService::Gateway), R"("gateway")"},
      {ToJson(SupervisionState::Healthy()), R"({"kind":"healthy"})"},
      {ToJson(SupervisionState::Degraded(SidecarService::Daemon)), R"({"kind":"degraded","sidecar":"daemon"})"},
      {ToJson(SupervisionChanged{SupervisionState::Down(SidecarService::Gateway)}),
       R"({"state":{"kind":"down","sidecar":"gateway"}})"},
      {ToJson(Remedy::ReleaseDataDirLock), R"("releaseDataDirLock")"},
      {ToJson(BootFailed{}), R"({"failures":[]})"},
      {ToJson(UpdateReady{"1.2.3"}), R"({"version":"1.2.3"})"},
      {ToJson(WindowChrome{TitleBar::Overlay}), R"({"titleBar":"overlay"})"},
      {ToJson(WindowChrome{TitleBar::Native}), R"({"titleBar":"native"})"},
      {ToJson(std::vector<SystemPreconditionStatus>{
           {SystemPreconditionId::FullDiskAccess, true, RepairAvailability::NoAppIdentity},
           {SystemPreconditionId::FullDiskAccess, false, RepairAvailability::Available}}),
       R"([{"id":"FULL_DISK_ACCESS","satisfied":true,"repair":"NO_APP_IDENTITY"},)"
       R"({"id":"FULL_DISK_ACCESS","satisfied":false,"repair":"AVAILABLE"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want);
}

// With only name and reason set, the empty list must appear as [] and both empty optionals as
// null, not be left out.
TEST(ConsoleTypesTest, FailureOfAServiceThatNeverStartedWritesEveryKey) {
  SidecarFailure f{.name = "tolm-daemon", .reason = "every candidate port is taken"};
  EXPECT_EQ(ToJson(f),
            R"({"name":"tolm-daemon","reason":"every candidate port is taken","output":[],"logPath":null,)"
            R"("remedy":null})");
}

TEST(ConsoleTypesTest, FailureEscapesOutputLinesAndKeepsTheirOrder) {
  SidecarFailure f{.name = "tolm-gateway",
                   .reason = "r",
                   .output = {"say \"hi\"", "C:\\dir", std::string("tab\there\x01\x1f", 10), "<ok>&é"},
                   .logPath = "/logs/tolm-gateway-1.log",
                   .remedy = Remedy::ReleaseDataDirLock};
  EXPECT_EQ(ToJson(BootFailed{{f}}),
            R"({"failures":[{"name":"tolm-gateway","reason":"r","output":["say \"hi\"","C:\\dir",)"
            R"("tab\there\u0001\u001f","<ok>&é"],"logPath":"/logs/tolm-gateway-1.log",)"
            R"("remedy":"releaseDataDirLock"}]})");
}

TEST(ConsoleTypesTest, InvalidUtf8BecomesReplacementCharacterSoTheTextParses) {
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one.
  // The single byte 0xff must turn into the three bytes of U+FFFD.
  const std::string json = ToJson(UpdateReady{"a\xff" "b"});
  EXPECT_EQ(json, "{\"version\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_NO_THROW(boost::json::parse(json));
}

// Guards the reuse of the state's own text inside the event, so the pulled and the pushed state
// cannot drift apart.
TEST(ConsoleTypesTest, StateTextIsTheSameAloneAndInsideTheChangeEvent) {
  const auto s = SupervisionState::Down(SidecarService::Daemon);
  EXPECT_EQ(ToJson(SupervisionChanged{s}), "{\"state\":" + ToJson(s) + "}");
}

TEST(ConsoleTypesTest, DebugTexts) {
  EXPECT_EQ(DebugText(SupervisionState::Healthy()), "Healthy");
  EXPECT_EQ(DebugText(SupervisionState::Down(SidecarService::Daemon)), "Down { sidecar: Daemon }");
  EXPECT_EQ(DebugText(SupervisionState::Degraded(SidecarService::Gateway)), "Degraded { sidecar: Gateway }");
}

// The first two texts are strings and fail the comparison, by case and by a trailing space; the
// number, null and the array fail the type check before it. The null pointer at the end stands for
// a missing argument, which is not the same as JSON null.
TEST(ConsoleTypesTest, PreconditionIdReaderAcceptsOnlyTheExactString) {
  const boost::json::value good = "FULL_DISK_ACCESS";
  ASSERT_TRUE(ReadSystemPreconditionId(&good).has_value());
  for (const char* text : {R"("full_disk_access")", R"("FULL_DISK_ACCESS ")", "0", "null", R"(["FULL_DISK_ACCESS"])"}) {
    const boost::json::value v = boost::json::parse(text);
    EXPECT_FALSE(ReadSystemPreconditionId(&v).has_value()) << text;
  }
  EXPECT_FALSE(ReadSystemPreconditionId(nullptr).has_value());
}

}  // namespace
}  // namespace tolm::desktop
