// The real program's event pipeline: the order of its start and stop actions around the HTTP server, and the event
// stream behind the owner identity middleware.
#include <gtest/gtest.h>
#include <signal.h>

#include "gateway/tests/gateway_process.h"
#include "testkit/http_client.h"
#include "testkit/sse_client.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;
using namespace std::chrono_literals;

// The stream is opened before the signal and stays in scope to the end of the test, so the
// shutdown has to finish with a client still connected.
TEST(EventPipelineProcess, HooksStartAndStopInTheirOrderWhileAStreamIsOpen) {
  TempDir dir;
  GatewayProcess gw(dir);
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  testkit::SseClient stream(port, "/api/events");
  EXPECT_NE(stream.Head().find("Content-Type: text/event-stream"), std::string::npos) << stream.Head();
  ASSERT_TRUE(stream.ReadUntil(": connected\n\n"));

  // Reading to the end before waiting keeps the pipe drained while the process shuts down, and
  // collects the last log lines that the order check needs.
  gw.proc().Kill(SIGTERM);
  gw.ReadToEnd();
  EXPECT_EQ(gw.proc().Wait(10s), 0);
  const std::vector<std::string> order{
      "INF internal mediator started",
      "INF sql external mediator: started",
      "INF external mediator started",
      "INF sqlite outbox dispatcher: started",
      "INF sqlite outbox dispatcher started",
      "INF http server started",
      "INF http server shutting down",
      "INF disconnecting all instances...",
      "INF sqlite outbox dispatcher: stopped",
      "INF sqlite outbox dispatcher stopped",
      "INF sql external mediator: stopped",
      "INF mediators stopped",
      "INF sqlite store closing",
  };
  // Starting at -1 lets the first text sit at index 0. A text that is absent gives a negative
  // index and fails its own check, but it also resets the bound: the text after it then passes at
  // any position.
  int previous = -1;
  for (const auto& text : order) {
    const int at = gw.IndexOf(text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
}

TEST(EventPipelineProcess, AConfiguredKeyGuardsTheStream) {
  TempDir dir;
  GatewayProcess gw(dir, {"GLOBAL_API_KEY=sekrit"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  // The same path is asked for twice, so the `apikey` header alone separates the refusal from the
  // open stream.
  EXPECT_EQ(testkit::HttpDo(port, "GET", "/api/events").status, 401);
  testkit::SseClient stream(port, "/api/events", {{"apikey", "sekrit"}});
  EXPECT_TRUE(stream.ReadUntil(": connected\n\n"));
}

}  // namespace
}  // namespace tolm::gateway::testing
