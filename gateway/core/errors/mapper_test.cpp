/*
 * Checks the path from an error value to the HTTP answer: the search for an AppError in the chain,
 * the status lookup, the JSON body and the log record. Answers are written to a ResponseRecorder,
 * and the AppErrorMapping fixture catches the default logger's output, so a test can tell an
 * expected error from an unhandled one. The remaining tests need no log and cover the server's own
 * answer, the status table and the error text. That table is shared by the whole process, so a
 * code registered in one test stays for those that follow.
 */
#include "gateway/core/errors/mapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log/capture_sink.h"
#include "base/log/logger.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/pkg/httputil/response_recorder.h"

namespace tolm::gateway::core {
namespace {

// Routes the process-wide logger into memory for one test.
class AppErrorMapping : public ::testing::Test {
 protected:
  void SetUp() override { base::log::SetDefault(base::log::Logger(capture_)); }
  void TearDown() override { base::log::SetDefault(previous_); }

  std::shared_ptr<base::log::CaptureSink> capture_ = std::make_shared<base::log::CaptureSink>();
  // Initialised while the fixture is constructed, before SetUp swaps the logger, so it holds the
  // one that TearDown must put back.
  base::log::Logger previous_ = base::log::Default();
};

// NewBaseError takes no details, so the record is built by hand. The details are passed as raw
// text and may be invalid JSON.
base::Error WithDetails(const char* code, const char* message, const char* details) {
  return AppError{.Code = code, .Message = message, .Details = {details}}.AsError();
}

// The expected body is given without the final line feed, which is added at the comparison.
struct MappingCase {
  const char* name;
  base::Error err;
  int status;
  std::string body;
};

TEST_F(AppErrorMapping, AnswersTheFirstAppErrorInTheChain) {
  const base::Error notFound = NewBaseError(CodeNotFound, "channel not found");
  // The chain is searched from the outside in. In the fourth case the EXTERNAL_SERVICE_ERROR
  // record is met before the NOT_FOUND behind it, giving 502 and not 404, and its cause stays out
  // of the body.
  const std::vector<MappingCase> cases = {
      {"plain not found", notFound, 404, R"({"code":"NOT_FOUND","message":"channel not found"})"},
      {"details last, compacted", WithDetails(CodeValidationFailed, "validation failed",
                                              R"([ {"field":"ChannelID","tag":"required"}, {"field":"Text"} ])"),
       400,
       R"({"code":"VALIDATION_FAILED","message":"validation failed","details":[{"field":"ChannelID","tag":"required"},{"field":"Text"}]})"},
      {"wrapped with a prefix", base::Error::Wrap("load channel", base::Error::Wrap("use case", notFound)), 404,
       R"({"code":"NOT_FOUND","message":"channel not found"})"},
      {"outer AppError wins over the one behind its cause",
       NewBaseErrorWithCause(CodeExternalServiceError, "failed to send", notFound), 502,
       R"({"code":"EXTERNAL_SERVICE_ERROR","message":"failed to send"})"},
      {"AppError behind an AppError's cause, under a prefix",
       base::Error::Wrap("handler", NewBaseErrorWithCause(CodeForbidden, "nope", base::Error::New("io"))), 403,
       R"({"code":"FORBIDDEN","message":"nope"})"},
      {"second of several wrapped errors", base::Error::Join({base::Error::New("first"), notFound}), 404,
       R"({"code":"NOT_FOUND","message":"channel not found"})"},
      {"unregistered code", NewBaseError(CodePanic, "internal server error"), 500,
       R"({"code":"PANIC","message":"internal server error"})"},
      {"markup characters escaped", NewBaseError(CodeBadRequest, "a<b>&c"), 400,
       R"({"code":"BAD_REQUEST","message":"a\u003cb\u003e\u0026c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    // Set beforehand in another letter case, to show that the mapper replaces an earlier content
    // type.
    w.SetHeader("content-type", "text/plain; charset=utf-8");
    MapErrorToHTTP(w, c.err);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), c.body + "\n");
  }
  // An error with an AppError in its chain counts as handled and is not logged, not even when it
  // answers 500 as PANIC does.
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(AppErrorMapping, PlainErrorIsLoggedAndAnsweredWithTheFixedBody) {
  const base::Error plain = base::Error::Wrap("sqlite store", base::Error::New("disk I/O error"));
  ResponseRecorder w;
  MapErrorToHTTP(w, plain);

  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  // The disk error's text must not reach the client; it appears only in the log record checked
  // below.
  EXPECT_EQ(w.Body(), "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n");

  const auto records = capture_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kError);
  EXPECT_EQ(records[0].message, "unhandled error in HTTP mapper");
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "error");
  // The attribute holds the error value itself, not its text, so a log sink can still inspect the
  // chain.
  const auto* logged = std::get_if<base::Error>(&records[0].attrs[0].value);
  ASSERT_NE(logged, nullptr);
  EXPECT_TRUE(logged->SameAs(plain));
}

// A cancellation is answered 503 SERVICE_UNAVAILABLE, never 500, when it is the request's own: the request's context
// has ended (its client went away, or the stop's grace ran out) or the server has begun to stop; wherever it sits in
// the chain. Any other cancellation, or one met with no request at hand, is a fault like any other error.
TEST_F(AppErrorMapping, ACancellationIsUnavailableOnlyWhenTheRequestItselfEnded) {
  // Names which context is cancelled before the call; kNoRequest instead selects the overload that
  // takes no request.
  enum class Ended { kNothing, kRequest, kServerStop, kNoRequest };
  struct Case {
    const char* name;
    base::Error err;
    Ended ended;
    int status;
  };
  const base::Error deep = base::Error::Wrap("list channels", base::Error::Wrap("query", base::kCanceled));
  // Both conditions must hold for 503. In "another context's, the request still live" the chain
  // holds kCanceled but neither of the request's contexts is done, so it answers 500; in the last
  // case the request has ended but the chain holds no cancellation, again 500.
  const Case cases[] = {
      {"the request's own, bare", base::kCanceled, Ended::kRequest, 503},
      {"the request's own, wrapped", base::Error::Wrap("interrupted", base::kCanceled), Ended::kRequest, 503},
      {"the request's own, deep in the chain", deep, Ended::kRequest, 503},
      {"during the server's stop", deep, Ended::kServerStop, 503},
      {"another context's, the request still live", deep, Ended::kNothing, 500},
      {"another context's, bare", base::kCanceled, Ended::kNothing, 500},
      {"no request at hand", base::kCanceled, Ended::kNoRequest, 500},
      {"the request ended, yet no cancellation", base::Error::New("disk full"), Ended::kRequest, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sink; without this the counts of exactly one record below would fail
    // from the second case that logs the same message.
    capture_->Clear();
    Request r;
    // Two independent contexts, so each case can end the request or the server without touching
    // the other.
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    auto [stop, stopping] = base::Context::Background().WithCancel();
    r.ctx = ctx;
    r.shutdown = stop;
    if (c.ended == Ended::kRequest) cancel();
    if (c.ended == Ended::kServerStop) stopping();
    ResponseRecorder w;
    if (c.ended == Ended::kNoRequest) {
      MapErrorToHTTP(w, c.err);
    } else {
      MapErrorToHTTP(w, r, c.err);
    }
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    if (c.status == 503) {
      EXPECT_EQ(w.Body(), "{\"code\":\"SERVICE_UNAVAILABLE\",\"message\":\"the request ended before it was served\"}\n");
      // Each case logs one of the two messages: the warning for an ended request, the error for a
      // fault.
      EXPECT_TRUE(capture_->WithMessage("unhandled error in HTTP mapper").empty());
      EXPECT_EQ(capture_->WithMessage("request ended before it was served").size(), 1u);
    } else {
      EXPECT_EQ(w.Body(), "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n");
      EXPECT_EQ(capture_->WithMessage("unhandled error in HTTP mapper").size(), 1u);
    }
    // Ends the contexts of the cases that left them live; where one was cancelled above, this is a
    // repeated call.
    cancel();
    stopping();
  }
}

// The server's own answer to a request it cuts off is the same answer, with its status from the table.
TEST(AppErrorAnswer, TheEndedRequestsAnswerIsTheMappersOwn) {
  const ErrorAnswer ended = ErrorAnswerFor(RequestEndedError());
  EXPECT_EQ(ended.status, 503);
  EXPECT_EQ(ended.body, "{\"code\":\"SERVICE_UNAVAILABLE\",\"message\":\"the request ended before it was served\"}\n");
  ResponseRecorder w;
  // Sends the same record through the mapper, so a change to only one of the two ways of answering
  // is noticed.
  MapErrorToHTTP(w, RequestEndedError().AsError());
  EXPECT_EQ(w.Code(), ended.status);
  EXPECT_EQ(w.Body(), ended.body);
  EXPECT_EQ(ErrorAnswerFor(AppError{.Code = "NOT_FOUND", .Message = "a<b"}).body,
            "{\"code\":\"NOT_FOUND\",\"message\":\"a\\u003cb\"}\n");
}

TEST_F(AppErrorMapping, AbsentErrorAnswersTheFixedBody) {
  ResponseRecorder w;
  // No error at all is treated as a fault too: it answers 500 and still leaves a log record.
  MapErrorToHTTP(w, std::nullopt);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n");
  ASSERT_EQ(capture_->WithMessage("unhandled error in HTTP mapper").size(), 1u);
}

TEST_F(AppErrorMapping, DetailsWithoutJsonFormLeaveTheBodyEmpty) {
  ResponseRecorder w;
  // The status and header go out before the body is used, so the 404 stands although the details
  // cannot be written. The whole body is dropped, code and message included.
  MapErrorToHTTP(w, WithDetails(CodeNotFound, "x", "{not json"));
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(AppErrorMapping, ClientGoneIsIgnored) {
  ResponseRecorder w;
  // The status is set before the write fails, and the write's result is discarded, hence 401, an
  // empty body and no log record.
  w.FailWritesWith(base::Error::New("broken pipe"));
  MapErrorToHTTP(w, NewBaseError(CodeUnauthorized, "missing api key"));
  EXPECT_EQ(w.Code(), 401);
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(capture_->Records().empty());
}

TEST(AppErrorStatus, CoreCodesAndUnregisteredOnes) {
  // The last four have no entry and fall back to 500. DATABASE_ERROR is registered with 500, which
  // this lookup cannot tell from a missing entry, so the checks on the tables themselves follow
  // below.
  const std::vector<std::pair<std::string, int>> expected = {
      {"INVALID_ID", 422},          {"BUSINESS_RULE_VIOLATION", 422},
      {"INVALID_ENTITY", 422},      {"NOT_FOUND", 404},
      {"ENTITY_CONFLICT", 409},     {"VALIDATION_FAILED", 400},
      {"UNAUTHORIZED", 401},        {"FORBIDDEN", 403},
      {"BAD_REQUEST", 400},         {"METHOD_NOT_ALLOWED", 405},
      {"DATABASE_ERROR", 500},      {"EXTERNAL_SERVICE_ERROR", 502},
      {"MISSING_ENVIRONMENT_VARIABLE", 500}, {"OPTIMISTIC_LOCK_CONFLICT", 409},
      {"SERVICE_UNAVAILABLE", 503},
      {"PANIC", 500},               {"INTERNAL_ERROR", 500},
      {"", 500},                    {"NO_SUCH_CODE", 500},
  };
  for (const auto& [code, status] : expected) EXPECT_EQ(StatusForCode(code), status) << code;
  EXPECT_EQ(CoreErrorCodes().size(), 14u);
  EXPECT_EQ(KernelErrorCodes().size(), 15u);
  EXPECT_EQ(CoreErrorCodes().count("SERVICE_UNAVAILABLE"), 0u);
  // Counts cannot be negative, so a sum of 0 means that neither code is in the table.
  EXPECT_EQ(CoreErrorCodes().count("PANIC") + CoreErrorCodes().count("INTERNAL_ERROR"), 0u);
}

TEST(AppErrorStatus, LaterRegistrationReplaces) {
  // Registrations can be replaced but not removed, so the test uses codes of its own and leaves
  // the kernel's statuses alone.
  EXPECT_EQ(StatusForCode("KERNEL_TEST_TEAPOT"), 500);
  RegisterErrorCodes({{"KERNEL_TEST_TEAPOT", 418}, {"KERNEL_TEST_GONE", 410}});
  EXPECT_EQ(StatusForCode("KERNEL_TEST_TEAPOT"), 418);
  RegisterErrorCodes({{"KERNEL_TEST_TEAPOT", 451}});
  // An empty map changes nothing: the merge touches only the codes it is given, so 451 and 410
  // both stay.
  RegisterErrorCodes({});
  EXPECT_EQ(StatusForCode("KERNEL_TEST_TEAPOT"), 451);
  EXPECT_EQ(StatusForCode("KERNEL_TEST_GONE"), 410);
  EXPECT_EQ(StatusForCode("NOT_FOUND"), 404);

  ResponseRecorder w;
  // The mapper looks the status up on each call, so the latest registration, 451, applies at once.
  MapErrorToHTTP(w, NewBaseError("KERNEL_TEST_TEAPOT", "short and stout"));
  EXPECT_EQ(w.Code(), 451);
}

TEST(AppErrorText, CodeMessageAndCause) {
  const base::Error cause = base::Error::New("boom");
  const base::Error plain = NewBaseError(CodeNotFound, "x");
  const base::Error caused = NewBaseErrorWithCause(CodeNotFound, "x", cause);

  EXPECT_EQ(plain.Text(), "NOT_FOUND: x");
  EXPECT_EQ(caused.Text(), "NOT_FOUND: x (caused by: boom)");

  const AppError* app = caused.As<AppError>();
  ASSERT_NE(app, nullptr);
  // The record found in the chain still has its own cause, so it renders the same text as the
  // error that carries it.
  EXPECT_EQ(app->Error(), "NOT_FOUND: x (caused by: boom)");
  ASSERT_NE(app->Unwrap(), nullptr);
  // The cause is the same error value, not a new one made from its text.
  EXPECT_TRUE(app->Unwrap()->SameAs(cause));
  EXPECT_EQ(plain.As<AppError>()->Unwrap(), nullptr);
  // The cause is the next link of the error chain, so sentinel searches look behind the application error.
  EXPECT_TRUE(caused.Is(cause));
  ASSERT_NE(caused.Cause(), nullptr);
  EXPECT_TRUE(caused.Cause()->SameAs(cause));
}

}  // namespace
}  // namespace tolm::gateway::core
