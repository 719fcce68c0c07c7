/*
 * Checks the two code groups from outside, through the tables and through the HTTP answers they
 * lead to. The fixture registers both groups, and the tests then compare table sizes, map errors
 * onto a response recorder, and inspect status and body. Expected codes are mostly written as
 * literal texts, so changing a constant's text in the header makes a test fail.
 */
#include "gateway/internal/channel/errors/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/pkg/httputil/response_recorder.h"

namespace tolm::gateway::channel::errors {
namespace {

class ChannelErrorCodes_ : public ::testing::Test {
 protected:
  // Runs before each test. When all tests share one process, the same entries are registered again
  // each time, so the tests rely on repeated registration being harmless.
  void SetUp() override {
    RegisterChannelErrorCodes();
    RegisterMessagingErrorCodes();
  }
};

TEST_F(ChannelErrorCodes_, GroupsHoldTwentyAndTwentyOneCodesDistinctFromTheCoreOnes) {
  // A set drops duplicates, so a code shared between any two groups would make the total smaller
  // than the sum of the groups.
  std::set<std::string> all;
  for (const auto& [code, status] : ChannelErrorCodes()) all.emplace(code);
  for (const auto& [code, status] : MessagingErrorCodes()) all.emplace(code);
  for (const auto& [code, status] : core::CoreErrorCodes()) all.emplace(code);
  EXPECT_EQ(ChannelErrorCodes().size(), 20u);
  EXPECT_EQ(MessagingErrorCodes().size(), 21u);
  // 20 channel codes plus 21 messaging codes leave 14 that only the core table supplies. Adding a
  // core code changes this number too.
  EXPECT_EQ(all.size(), 55u);
  EXPECT_EQ(ChannelErrorCodes().front().first, "INTEGRATION_NOT_FOUND");
  EXPECT_EQ(MessagingErrorCodes().back().first, "MEDIA_PATH_NOT_ALLOWED");
}

TEST_F(ChannelErrorCodes_, AnswerWithTheirStatusAndShortMessage) {
  // One expected answer. The message "x" marks rows where the wording is irrelevant and only has
  // to come back unchanged.
  struct Case {
    const char* code;
    const char* message;
    int status;
  };
  const Case cases[] = {
      {"INTEGRATION_NOT_FOUND", "channel not found", 404},
      {"INTEGRATION_NOT_CONNECTED", "channel not available", 400},
      {"INTEGRATION_NAME_ALREADY_EXISTS", "channel name already exists", 409},
      {"INTEGRATION_ALREADY_CONNECTED", "x", 409},
      {"INVALID_PLATFORM", "x", 400},
      {"PROXY_PORT_REQUIRED_WHEN_ENABLED", "x", 400},
      {"CHANNEL_DEVICE_INVALIDATED", "channel session was invalidated by the platform; reconnect via QR pairing", 410},
      {"REMOTE_INVALID_PARAMS", "channel name is required", 400},
      {"REMOTE_DELETED", "cannot pin a deleted remote", 422},
      {"REMOTE_ALREADY_PINNED", "remote is already pinned", 409},
      {"REMOTE_NOT_PINNED", "remote is not pinned", 400},
      {"REMOTE_ALREADY_ARCHIVED", "remote is already archived", 409},
      {"REMOTE_NOT_ARCHIVED", "remote is not archived", 400},
      {"REMOTE_ALREADY_DELETED", "remote is already deleted", 409},
      {"MESSAGE_DELETED", "cannot edit a deleted message", 422},
      {"MESSAGE_ALREADY_DELETED", "message is already deleted", 409},
      {"MESSAGE_TOO_LONG", "x", 422},
      {"MESSAGE_NOT_FOUND", "x", 404},
      {"TOO_FEW_POLL_OPTIONS", "poll must have at least 2 options", 422},
      {"TOO_MANY_BUTTONS", "buttons cannot exceed 3 items", 422},
      {"CANNOT_EDIT_OTHERS_MESSAGE", "x", 403},
      {"EMPTY_NUMBER_LIST", "identifiers list cannot be empty", 400},
      {"AUDIO_CONVERSION_FAILED", "x", 500},
      {"INVALID_COORDINATES", "x", 422},
      {"INVALID_REMOTE_ID", "invalid remote identifier", 422},
      {"MESSAGE_SEND_FAILED", "failed to send text message", 502},
      {"MEDIA_PATH_NOT_ALLOWED", "media path not allowed", 400},
  };
  for (const auto& c : cases) {
    // Names the code in a failure report, since all rows share the same two expectations.
    SCOPED_TRACE(c.code);
    core::ResponseRecorder w;
    core::MapErrorToHTTP(w, core::NewBaseError(c.code, c.message));
    EXPECT_EQ(w.Code(), c.status);
    // Compares the exact bytes: code before message, no spaces, and a closing newline. Messages
    // are pasted in unescaped, so a row containing a quote or backslash would need its expected
    // text escaped.
    EXPECT_EQ(w.Body(), std::string(R"({"code":")") + c.code + R"(","message":")" + c.message + "\"}\n");
  }
}

TEST_F(ChannelErrorCodes_, SendFailureKeepsItsCauseOutOfTheBody) {
  core::ResponseRecorder w;
  // The cause carries internal detail. The exact body comparison below fails if any part of it
  // reaches the client.
  const base::Error cause = base::Error::New("failed to send message: websocket closed: node 0x7f3a secret frame");
  core::MapErrorToHTTP(w, core::NewBaseErrorWithCause(CodeMessageSendFailed, "failed to send image message", cause));
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(w.Body(), "{\"code\":\"MESSAGE_SEND_FAILED\",\"message\":\"failed to send image message\"}\n");
}

}  // namespace
}  // namespace tolm::gateway::channel::errors
