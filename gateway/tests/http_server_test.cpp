// The server's own behaviour: keep-alive, limits, time-outs, streams, loopback listeners and shutdown.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/tests/frame_fixture.h"
#include "testkit/eventually.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

core::Handler Ok() {
  return [](core::ResponseWriter& w, core::Request& req) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write("ok " + std::to_string(req.body.size()));
  };
}

TEST_F(FrameTest, KeepsTheConnectionAliveUntilTheClientCloses) {
  Serve({Route("POST", "", "/echo", Ok())});
  testkit::HttpConnection c(port_);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do("POST", "/api/echo", {}, std::string(static_cast<size_t>(i) * 10, 'x'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok " + std::to_string(i * 10));
    EXPECT_EQ(r.Header("Connection"), std::nullopt);
  }
  auto last = c.Do("POST", "/api/echo", {{"Connection", "close"}}, "x");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(FrameTest, OversizedRequestsAndGarbageAreRefused) {
  core::httpserver::ServerOptions options;
  options.body_limit = 1024;
  options.header_limit = 2048;
  Serve({Route("POST", "", "/echo", Ok())}, {}, options);
  EXPECT_EQ(Do("POST", "/api/echo", {}, std::string(1024, 'x')).status, 200);
  EXPECT_EQ(Do("POST", "/api/echo", {}, std::string(1025, 'x')).status, 413);
  EXPECT_EQ(Do("GET", "/api/echo", {{"X-Big", std::string(4096, 'y')}}).status, 431);
  testkit::HttpConnection c(port_);
  c.SendRaw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Do("POST", "/api/echo", {}, "still serving").status, 200);
}

TEST_F(FrameTest, IdleAndSlowClientsAreCutOff) {
  core::httpserver::ServerOptions options;
  options.read_timeout = 200ms;
  Serve({Route("GET", "", "/x", Ok())}, {}, options);
  testkit::HttpConnection idle(port_);
  EXPECT_EQ(idle.Do("GET", "/api/x").status, 200);
  EXPECT_TRUE(idle.WaitClosed());  // no next request within the idle time
  testkit::HttpConnection slow(port_);
  slow.SendRaw("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the head never ends
  EXPECT_TRUE(slow.WaitClosed());
}

TEST_F(FrameTest, ListensOnLoopbackOnly) {
  Serve({Route("GET", "", "/x", Ok())});
  EXPECT_EQ(Do("GET", "/api/x").status, 200);
  testkit::HttpConnection v6(port_, "::1");
  if (v6.connected()) {
    EXPECT_EQ(v6.Do("GET", "/api/x").status, 200);
  }
  // Another address of this host does not answer.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) == 0) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      if (std::string_view(text).starts_with("127.")) continue;
      testkit::HttpConnection other(port_, text);
      EXPECT_FALSE(other.connected()) << text;
    }
    ::freeaddrinfo(res);
  }
  auto taken = core::httpserver::Server::Listen(std::to_string(port_));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().Text().find("bind"), std::string::npos) << taken.error().Text();
  EXPECT_FALSE(core::httpserver::Server::Listen("http").has_value());
}

TEST_F(FrameTest, AFlushedAnswerStreamsAndShutdownEndsIt) {
  std::atomic<int> streams{0};
  Serve({Route("GET", "", "/events", [&](core::ResponseWriter& w, core::Request& req) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    ++streams;
    int n = 0;
    while (!req.shutdown.WaitFor(20ms)) {
      (void)w.Write("data: " + std::to_string(n++) + "\n\n");
      if (!w.Flush()) return;
    }
  })});
  testkit::HttpConnection c(port_);
  c.SendRaw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.ReadLine().empty(), false);  // a chunk size
  EXPECT_EQ(c.ReadLine(), "data: 0\n\n");
  auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
  EXPECT_TRUE(server_->Shutdown(ctx).has_value());
  cancel();
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(FrameTest, ShutdownWaitsForActiveRequestsAndFailsAtTheDeadline) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  Serve({Route("GET", "", "/slow", [&](core::ResponseWriter& w, core::Request&) {
    ++entered;
    while (!release) std::this_thread::sleep_for(1ms);
    (void)w.Write("done");
    ++left;
  })});
  testkit::HttpConnection c(port_);
  c.SendRaw("GET /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testkit::Eventually([&] { return entered == 1; }));
  {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(50ms);
    auto r = server_->Shutdown(ctx);
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  }
  release = true;
  // A new listener may take the port once the old one is gone.
  EXPECT_EQ(testkit::HttpConnection(port_).connected(), false);
  // The handler outlived the shutdown; it must be done with this test's variables before they go.
  EXPECT_TRUE(testkit::Eventually([&] { return left == 1; }));
}

TEST_F(FrameTest, ShutdownLetsTheActiveRequestFinish) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  Serve({Route("GET", "", "/slow", [&](core::ResponseWriter& w, core::Request&) {
    ++entered;
    while (!release) std::this_thread::sleep_for(1ms);
    (void)w.Write("done");
  })});
  testkit::HttpConnection idle(port_);
  EXPECT_EQ(idle.connected(), true);
  testkit::HttpConnection c(port_);
  c.SendRaw("GET /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testkit::Eventually([&] { return entered == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
  EXPECT_TRUE(server_->Shutdown(ctx).has_value());
  cancel();
  releaser.join();
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(idle.WaitClosed());
}

// A connection whose next request had begun to arrive when the stop began is not waited for: a sender may never
// finish, and the stop must not outlast it. The request is answered 503 at once and the stop completes.
TEST_F(FrameTest, ShutdownCutsARequestThatHadBegunToArrive) {
  Serve({Route("GET", "", "/echo", Ok())});
  testkit::HttpConnection head(port_);
  testkit::HttpConnection body(port_);
  // Both connections are the server's (accepted, between requests) before the stop.
  ASSERT_EQ(head.Do("GET", "/api/echo").status, 200);
  ASSERT_EQ(body.Do("GET", "/api/echo").status, 200);
  head.SendRaw("GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  body.SendRaw("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
  auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
  EXPECT_TRUE(server_->Shutdown(ctx).has_value());
  EXPECT_FALSE(ctx.Done());
  cancel();
  for (testkit::HttpConnection* c : {&head, &body}) {
    auto r = c->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"code\":\"SERVICE_UNAVAILABLE\",\"message\":\"the request ended before it was served\"}\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
}

// When the stop's grace runs out, a request the server took in and has not answered is answered 503 before its
// connection closes, with the JSON error body of a request that ended before it was served, whether its handler is
// still running or its bytes are still arriving; the handler's own answer, however it ends, never follows.
TEST_F(FrameTest, ARequestStillOpenWhenTheGraceEndsIsAnswered503) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  Serve({Route("GET", "", "/hold", [&](core::ResponseWriter& w, core::Request&) {
    ++entered;
    while (!release) std::this_thread::sleep_for(1ms);
    core::MapErrorToHTTP(w, base::Error::New("too late"));
    ++left;
  }), Route("GET", "", "/echo", Ok())});
  testkit::HttpConnection running(port_);
  testkit::HttpConnection arriving(port_);
  ASSERT_EQ(arriving.Do("GET", "/api/echo").status, 200);  // accepted, between requests
  running.SendRaw("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testkit::Eventually([&] { return entered == 1; }));
  arriving.SendRaw("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(50ms);
    auto r = server_->Shutdown(ctx);
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  }
  release = true;
  for (testkit::HttpConnection* c : {&running, &arriving}) {
    auto r = c->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"code\":\"SERVICE_UNAVAILABLE\",\"message\":\"the request ended before it was served\"}\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_TRUE(testkit::Eventually([&] { return left == 1; }));
  EXPECT_EQ(entered, 1);
}

TEST_F(FrameTest, AClientThatGoesAwayEndsItsRequestsContext) {
  std::atomic<int> ended{0};
  std::atomic<bool> entered{false};
  Serve({Route("GET", "", "/hold", [&](core::ResponseWriter& w, core::Request& req) {
    w.WriteHeader(200);
    (void)w.Flush();
    entered = true;
    if (req.ctx.WaitFor(10s)) ++ended;
  })});
  {
    testkit::HttpConnection c(port_);
    c.SendRaw("GET /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.Read(true).status, 200);
    ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  }  // the client closes its connection
  EXPECT_TRUE(testkit::Eventually([&] { return ended == 1; }));
}

// A client that closes its sending side once the request is out sends the same FIN whether it still reads the
// answer or has closed its socket: one that keeps its socket is answered, one that closes it (at once, or a while
// later) ends its request's context. On both loopback listeners.
TEST_F(FrameTest, AHalfClosedClientIsAnsweredAndOneThatClosesItsSocketEndsItsRequest) {
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  core::httpserver::ServerOptions options;
  options.peer_check = 20ms;  // several checks while a kept client waits
  Serve({Route("GET", "", "/wait",
               [&](core::ResponseWriter& w, core::Request& req) {
                 ++entered;
                 (void)w.Write(req.ctx.WaitFor(300ms) ? "ended" : "alive");
               }),
         Route("GET", "", "/hold",
               [&](core::ResponseWriter& w, core::Request& req) {
                 ++entered;
                 if (req.ctx.WaitFor(10s)) ++ended;
                 (void)w.Write("done");
               })},
        {}, options);
  enum class Then { kRead, kClose, kCloseOnceServed };
  struct Case {
    const char* host;
    Then then;
  };
  const Case cases[] = {{"127.0.0.1", Then::kRead}, {"127.0.0.1", Then::kClose}, {"127.0.0.1", Then::kCloseOnceServed},
                        {"::1", Then::kRead},       {"::1", Then::kClose},       {"::1", Then::kCloseOnceServed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(static_cast<int>(c.then)));
    const int ended_before = ended;
    const int entered_before = entered;
    {
      testkit::HttpConnection conn(port_, c.host);
      if (!conn.connected()) continue;  // no IPv6 loopback on this host
      conn.SendRaw(std::string("GET ") + (c.then == Then::kRead ? "/api/wait" : "/api/hold") +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
      if (c.then == Then::kRead) {
        const testkit::HttpResponse r = conn.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "alive");
        continue;
      }
      if (c.then == Then::kCloseOnceServed) {
        ASSERT_TRUE(testkit::Eventually([&] { return entered > entered_before; }));
      }
    }  // the client closes its socket
    EXPECT_TRUE(testkit::Eventually([&] { return ended > ended_before; }));
  }
}

TEST_F(FrameTest, APipelinedRequestDoesNotEndTheRunningOne) {
  Serve({Route("GET", "", "/wait", [&](core::ResponseWriter& w, core::Request& req) {
    const bool ended = req.ctx.WaitFor(100ms);
    (void)w.Write(ended ? "ended" : "alive");
  })});
  testkit::HttpConnection c(port_);
  c.SendRaw(
      "GET /api/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.Read().body, "alive");
  EXPECT_EQ(c.Read().body, "alive");
}

TEST_F(FrameTest, APanicOutsideRecoveryDropsOnlyThatConnection) {
  Serve({Route("GET", "", "/boom", [](core::ResponseWriter&, core::Request&) { throw std::runtime_error("boom"); },
               /*is_public=*/true),
         Route("GET", "", "/fine", Ok(), /*is_public=*/true)});
  for (int i = 0; i < 3; ++i) {
    testkit::HttpConnection c(port_);
    EXPECT_EQ(c.Do("GET", "/api/boom").status, 0);  // no answer: the connection is dropped
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(Do("GET", "/api/fine").status, 200);
  bool logged = false;
  for (const auto& r : logs_->Records()) logged |= r.message.starts_with("http: panic serving") && AttrText(r, "panic") == "boom";
  EXPECT_TRUE(logged);
}

TEST_F(FrameTest, AnswersServedOnTheIOThreadArriveWholeAndAPanicDropsTheirConnection) {
  auto listened = core::httpserver::Server::Listen("0");
  ASSERT_TRUE(listened.has_value());
  server_ = std::move(*listened);
  port_ = server_->Port();
  server_->Serve(
      [](core::ResponseWriter& w, core::Request& req) {
        if (req.raw_path == "/boom") throw std::runtime_error("boom");
        w.SetHeader("Content-Type", "text/plain");
        (void)w.Write("first,");
        if (req.raw_path == "/flushed") (void)w.Flush();  // kept back, then sent with the rest
        (void)w.Write("second");
      },
      [](const core::Request&) { return false; });
  testkit::HttpConnection c(port_);
  struct Case {
    std::string path;
    std::optional<std::string> transfer_encoding;
  };
  for (const Case& k : {Case{"/plain", std::nullopt}, Case{"/flushed", "chunked"}, Case{"/plain", std::nullopt}}) {
    auto r = c.Do("GET", k.path);
    EXPECT_EQ(r.status, 200) << k.path;
    EXPECT_EQ(r.body, "first,second") << k.path;
    EXPECT_EQ(r.Header("Transfer-Encoding"), k.transfer_encoding) << k.path;
  }
  testkit::HttpConnection dropped(port_);
  EXPECT_EQ(dropped.Do("GET", "/boom").status, 0);
  EXPECT_TRUE(dropped.WaitClosed());
  EXPECT_EQ(c.Do("GET", "/plain").body, "first,second");
}


TEST_F(FrameTest, AnAnswerLargerThanTheSendBufferArrivesWholeAndTheConnectionGoesOn) {
  // Far more than the socket buffers of both ends hold: the answer cannot go out in one write, so what is left
  // after the first is written as the client reads. Counting bytes catch loss or repetition, the pattern catches
  // reordering.
  std::string big(32u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto large = [&big](core::ResponseWriter& w, core::Request&) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write(big);
  };
  auto listened = core::httpserver::Server::Listen("0");
  ASSERT_TRUE(listened.has_value());
  server_ = std::move(*listened);
  port_ = server_->Port();
  server_->Serve(
      [&](core::ResponseWriter& w, core::Request& req) {
        if (req.raw_path == "/small") return (void)w.Write("small");
        large(w, req);
      },
      [](const core::Request& req) { return req.raw_path != "/inline"; });  // "/inline" runs on the I/O thread
  testkit::HttpConnection c(port_);
  for (const std::string path : {"/worker", "/inline", "/small"}) {
    auto r = c.Do("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    if (path == "/small") {
      EXPECT_EQ(r.body, "small");
      continue;
    }
    EXPECT_EQ(r.body.size(), big.size()) << path;
    EXPECT_TRUE(r.body == big) << path;
  }
}

}  // namespace
}  // namespace tolm::gateway::testing
