// The router and the middlewares against a live server: matching, the router's own answers, CORS, recovery,
// request logging and the order in which middlewares run.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/pkg/httputil/response_recorder.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

// Checks the router and its middlewares, mostly through a live server and in the last tests by
// calling a router directly. Text answers with a fixed word, followed by a colon and the first
// path value if the route has one, so a body such as by-id:abc tells both which route matched and
// what it captured. RouterTest and SPATest mount their routes before each test; what the
// middlewares did is read from the response headers and from the captured log.
core::Handler Text(std::string text) {
  return [text](core::ResponseWriter& w, core::Request& req) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write(text + (req.path_values.empty() ? "" : ":" + req.path_values.begin()->second));
  };
}

class RouterTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The by-id route is registered before the literal one on purpose: resolve must win because it
    // is more specific, not because it came first. A trailing true makes a route public, which
    // leaves it without recovery and without a request log line.
    Serve({Route("GET", "channel", "/channels/{id}", Text("by-id")),
           Route("GET", "channel", "/channels/resolve", Text("resolve")),
           Route("POST", "messaging", "/messages/text", Text("sent")),
           Route("GET", "", "/health", Text("public"), true),
           Route("GET", "", "/boom", [](core::ResponseWriter&, core::Request&) { throw std::runtime_error("kaput"); }),
           Route("GET", "", "/public-boom",
                 [](core::ResponseWriter&, core::Request&) { throw std::runtime_error("kaput"); }, true),
           Route("GET", "", "/half",
                 [](core::ResponseWriter& w, core::Request&) {
                   // The status and some of the body are written before the throw, so recovery
                   // finds an answer already begun.
                   w.WriteHeader(202);
                   (void)w.Write("partial");
                   throw std::runtime_error("late");
                 }),
           Route("GET", "", "/unprocessable",
                 [](core::ResponseWriter& w, core::Request&) {
                   core::RespondError(w, core::NewBaseError("INVALID_ID", "bad"));
                 }),
           Route("GET", "", "/twice",
                 [](core::ResponseWriter& w, core::Request&) {
                   // Two codes in a row: the client gets the first, 201, while the request log
                   // records the last, 418.
                   w.WriteHeader(201);
                   w.WriteHeader(418);
                 })},
          {"https://console.example", "http://localhost:1420"});
  }
};

TEST_F(RouterTest, MatchesRoutesAndAnswersMissesItself) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A path parameter takes exactly one segment that is not empty, so channels/ and channels/a/b
  // both miss. Escapes are decoded after the path is split: a%20b%2Fc is one segment and arrives
  // as "a b/c".
  const Case cases[] = {
      {"GET", "/api/channel/channels/resolve", 200, "resolve"},
      {"GET", "/api/channel/channels/abc", 200, "by-id:abc"},
      {"GET", "/api/channel/channels/a%20b%2Fc", 200, "by-id:a b/c"},
      {"GET", "/api/channel/channels/", 404, "404 page not found\n"},
      {"GET", "/api/channel/channels/a/b", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/api/health/", 404, "404 page not found\n"},
      {"POST", "/api/messaging/messages/text", 200, "sent"},
      {"GET", "/api/openapi.json", 200, "{\"openapi\":\"3.0.3\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The path exists under another method, so the answer is 405 with the methods it does have, not
  // 404.
  auto wrong = Do("GET", "/api/messaging/messages/text");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "POST");
  // Registering GET also allows HEAD, and Allow lists both.
  EXPECT_EQ(Do("DELETE", "/api/channel/channels/resolve").Header("Allow"), "GET, HEAD");

  // HEAD and GET share one connection, since any body bytes sent after the HEAD answer would spoil
  // the reading of the next one.
  testkit::HttpConnection c(port_);
  auto head = c.Do("HEAD", "/api/channel/channels/resolve");
  EXPECT_EQ(head.status, 200);
  // The length of "resolve", which a GET would have sent.
  EXPECT_EQ(head.Header("Content-Length"), "7");
  EXPECT_EQ(c.Do("GET", "/api/channel/channels/resolve").body, "resolve");  // nothing of the HEAD body was sent

  // The doubled slash and the dot segment are dropped and x/.. cancels out, which leaves
  // /api/channel/channels/resolve. The query is carried over unchanged.
  auto moved = Do("GET", "/api//channel/./channels/x/../resolve?a=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/api/channel/channels/resolve?a=1");
  // The client's path reaches the redirect page as text, never as markup.
  auto tricked = Do("GET", R"(/x//"><script>alert('&')</script>)");
  // The doubled slash is what causes the redirect. Location then holds the cleaned path as it is,
  // while the page has its quotes, angle brackets and ampersand escaped.
  EXPECT_EQ(tricked.status, 301);
  EXPECT_EQ(tricked.Header("Location"), R"(/x/"><script>alert('&')</script>)");
  EXPECT_EQ(tricked.body,
            "<a href=\"/x/&#34;&gt;&lt;script&gt;alert(&#39;&amp;&#39;)&lt;/script&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(Do("GET", "/api/docs").Header("Content-Type"), "text/html");
}

TEST_F(RouterTest, TheDocsPageLoadsOnlyAPinnedViewerWhoseBytesTheBrowserChecks) {
  auto page = Do("GET", "/api/docs");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>API Reference</title>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta charset="utf-8" />)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1" />)"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(<script id="api-reference" data-url="/api/openapi.json"></script>)"),
            std::string::npos);
  // One release of the viewer, the SHA-384 of that release's browser bundle, and no credentials sent for it; when
  // it cannot load, the hidden note comes up.
  EXPECT_NE(page.body.find(R"(<script src="https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js"
            integrity="sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h"
            crossorigin="anonymous"
            onerror="document.getElementById('viewer-unavailable').hidden = false"></script>)"),
            std::string::npos)
      << page.body;
  // The note: why the page is empty, and where the document is.
  const size_t note = page.body.find(R"(<p id="viewer-unavailable" hidden>)");
  // Must stop here on a miss, because substr throws when it is given npos as its start.
  ASSERT_NE(note, std::string::npos) << page.body;
  // Cut out up to the closing tag, so that the words and the link must stand in the note itself
  // and not elsewhere on the page.
  const std::string text = page.body.substr(note, page.body.find("</p>", note) - note);
  EXPECT_NE(text.find("needs network access"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(<a href="/api/openapi.json">/api/openapi.json</a>)"), std::string::npos) << text;
  size_t scripts = 0;
  // Counts opening tags only, since a closing tag has a slash after the bracket. Starting again at
  // at + 1 steps past the tag just found.
  for (size_t at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) {
    ++scripts;
  }
  // One element holds the address of the document and one loads the viewer; another script on the
  // page would fail this.
  EXPECT_EQ(scripts, 2u);
}

class SPATest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The files are keyed without a leading slash: a request for /assets/app.js is served from
    // "assets/app.js".
    router_.RegisterSPA({{"index.html", "<!doctype html><p>app</p>"},
                         {"assets/app.js", "run()"},
                         {"notes", "plain words"}});
    Serve({Route("GET", "", "/health", Text("public"), true)});
  }
};

TEST_F(SPATest, ServesItsFilesAndTheIndexForEveryOtherPathButAPIOnes) {
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  };
  // An unknown path gets the index with status 200, even one that looks like a file, such as
  // /assets/missing.js. Below /api/ there is no such fallback, so a wrong API path is a plain 404
  // and not a page. The target is decoded before the lookup, which is why app%2Ejs finds app.js.
  const Case cases[] = {
      {"/", 200, "text/html", "<!doctype html><p>app</p>"},
      {"/index.html", 200, "text/html", "<!doctype html><p>app</p>"},
      {"/assets/app.js", 200, "text/javascript", "run()"},
      {"/assets/app%2Ejs", 200, "text/javascript", "run()"},
      {"/notes", 200, "text/plain", "plain words"},  // no extension: told by its bytes
      {"/settings/profile", 200, "text/html", "<!doctype html><p>app</p>"},
      {"/assets/missing.js", 200, "text/html", "<!doctype html><p>app</p>"},
      {"/api/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/health", 200, "text/plain", "public"},  // a route of its own wins
  };
  for (const Case& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The fallback to the index is not for POST, which gets 405 instead of the page.
  EXPECT_EQ(Do("POST", "/settings").status, 405);
  EXPECT_EQ(logs_->WithMessage("registered SPA (embedded)").size(), 1u);
}

TEST(Router, PrintRoutesWritesItsFixedLines) {
  ::testing::internal::CaptureStdout();
  // Called on the class, without any router: the lines do not depend on what has been registered.
  core::HttpRouter::PrintRoutes();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Registered routes:\n  GET /api/openapi.json\n  GET /api/docs\n  GET / (SPA)\n");
}

TEST_F(RouterTest, CorsGrantsListedOriginsOnlyAndAnswersEveryPreflight) {
  struct Case {
    std::string method, target, origin;
    int status;
    // nullopt means that the header must be missing, which is how an origin is turned down.
    std::optional<std::string> allow_origin;
  };
  // Origins are compared as exact text, so a trailing slash or a scheme in capitals is enough to
  // miss the list. Being turned down does not change the status: those rows still get their 204 or
  // 200. The answers for 404 and 405 carry the grant as well.
  const Case cases[] = {
      {"OPTIONS", "/api/channel/channels/x", "https://console.example", 204, "https://console.example"},
      {"OPTIONS", "/nowhere", "http://localhost:1420", 204, "http://localhost:1420"},
      {"OPTIONS", "/nowhere", "https://evil.example", 204, std::nullopt},
      {"GET", "/api/channel/channels/x", "https://console.example/", 200, std::nullopt},
      {"GET", "/api/channel/channels/x", "HTTPS://console.example", 200, std::nullopt},
      {"GET", "/api/channel/channels/x", "", 200, std::nullopt},
      {"GET", "/missing", "https://console.example", 404, "https://console.example"},
      {"PUT", "/api/channel/channels/x", "https://console.example", 405, "https://console.example"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // A row with an empty origin sends no Origin header at all, rather than an empty one.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto r = Do(c.method, c.target, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    // These four headers are the same on every row, including origins that were turned down and
    // requests without one.
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(r.Header("Vary"), std::nullopt);
  }
  // The three are the GET requests for channel x; the 405 for PUT leaves no line either.
  EXPECT_EQ(logs_->WithMessage("request").size(), 3u);  // preflights and misses reach no route
}

TEST_F(RouterTest, RecoveryTurnsAPanicIntoThePanicBody) {
  auto r = Do("GET", "/api/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"code\":\"PANIC\",\"message\":\"internal server error\"}\n");
  auto panics = logs_->WithMessage("panic recovered");
  // Stops the test before panics[0] would be read from an empty list.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(AttrText(panics[0], "panic"), "kaput");
  EXPECT_EQ(AttrText(panics[0], "path"), "/api/boom");
  EXPECT_EQ(AttrText(panics[0], "method"), "GET");
  // A handler that throws leaves only the panic line, no request line beside it.
  EXPECT_TRUE(logs_->WithMessage("request").empty());

  // Status already sent: it stays, and the error body follows what was written.
  auto half = Do("GET", "/api/half");
  EXPECT_EQ(half.status, 202);
  EXPECT_EQ(half.body, "partial{\"code\":\"PANIC\",\"message\":\"internal server error\"}\n");

  // A public route has no recovery: its connection is dropped and the server goes on.
  testkit::HttpConnection c(port_);
  // No answer arrives before the connection is dropped, and the client reports that as status 0.
  EXPECT_EQ(c.Do("GET", "/api/public-boom").status, 0);
  EXPECT_EQ(Do("GET", "/api/health").body, "public");
}

TEST_F(RouterTest, LoggingRecordsStatusAndDurationOfNonPublicRoutes) {
  Do("GET", "/api/channel/channels/a%20b");
  Do("GET", "/api/unprocessable");
  Do("GET", "/api/twice");
  Do("GET", "/api/health");
  Do("GET", "/api/openapi.json");
  auto lines = logs_->WithMessage("request");
  // Five requests, three lines: the public health route and the API document are not logged.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AttrText(lines[0], "method"), "GET");
  // The path is logged decoded, with a space where the request had %20.
  EXPECT_EQ(AttrText(lines[0], "path"), "/api/channel/channels/a b");
  EXPECT_EQ(AttrText(lines[0], "status"), "200");
  // The handler names only the error code INVALID_ID; RespondError turns it into 422, and the log
  // sees that status.
  EXPECT_EQ(AttrText(lines[1], "status"), "422");
  EXPECT_EQ(AttrText(lines[2], "status"), "418");
  const std::string d = AttrText(lines[0], "duration");
  // The duration varies from run to run, so only its closing unit letter is checked; it also
  // matches a unit such as ms.
  EXPECT_TRUE(d.ends_with("s")) << d;
  std::vector<std::string> keys;
  for (const auto& a : lines[0].attrs) keys.push_back(a.key);
  // Fixes the order of the attributes as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "status", "duration"}));
  EXPECT_EQ(Do("GET", "/api/twice").status, 201);  // the client got the first code
}

TEST(Router, MiddlewaresRunRouterFirstThenRouteOwnInListOrder) {
  std::vector<std::string> trace;
  // Makes a middleware that notes its name on the way in and the name with a slash on the way out.
  // The trace is shared by reference, but the name is copied, because the handlers outlive the
  // call that made them.
  auto mark = [&](std::string name) -> core::Middleware {
    return [&trace, name](core::Handler next) -> core::Handler {
      return [&trace, name, next](core::ResponseWriter& w, core::Request& req) {
        trace.push_back(name);
        next(w, req);
        trace.push_back("/" + name);
      };
    };
  };
  core::HttpRouter router;
  router.Use(mark("A"));
  router.Use(mark("B"));
  core::ControllerMetadata meta{.Context = "", .Path = "/x", .Method = "GET"};
  meta.Middlewares = {mark("X"), mark("Y")};
  auto c = std::make_shared<FuncController>(meta, [&](core::ResponseWriter&, core::Request&) { trace.push_back("C"); });
  router.RegisterControllers(std::vector<core::ControllerPtr>{c});
  // Added after the controller was registered, so it does not wrap that route: "late" must not
  // appear in the trace.
  router.Use(mark("late"));
  core::Request req;
  req.method = "GET";
  core::SetTarget(req, "/api/x");
  // Takes the place of a connection, so the handler chain can be run here without a server.
  core::ResponseRecorder w;
  router.GetHandler()(w, req);
  // The trace is nested like brackets: the router's A and B enclose the route's X and Y, the
  // handler runs innermost, and the way out is the exact reverse.
  EXPECT_EQ(trace, (std::vector<std::string>{"A", "B", "X", "Y", "C", "/Y", "/X", "/B", "/A"}));
}

TEST(Router, ConflictingPatternsFailRegistration) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // Two patterns conflict when some path fits both and neither is more specific; the name of the
  // parameter makes no difference. /channels/{id}/x and /channels/y/{id} both match /channels/y/x.
  // The literal resolve is narrower than {id} and may stand beside it, and channels and remotes
  // never meet.
  const Case cases[] = {
      {"/channels/{id}", "/channels/{id}", true},
      {"/channels/{id}", "/channels/{other}", true},
      {"/channels/{id}/x", "/channels/y/{id}", true},
      {"/channels/{id}", "/channels/resolve", false},
      {"/channels/{id}", "/remotes/{id}", false},
  };
  for (const Case& c : cases) {
    // A fresh router for each row, so that patterns from earlier rows cannot cause the conflict.
    core::HttpRouter router;
    auto a = Route("GET", "channel", c.first, Text("a"));
    auto b = Route("GET", "channel", c.second, Text("b"));
    router.RegisterControllers(std::vector<core::ControllerPtr>{a});
    if (c.conflict) {
      EXPECT_THROW(router.RegisterControllers(std::vector<core::ControllerPtr>{b}), std::logic_error) << c.second;
    } else {
      EXPECT_NO_THROW(router.RegisterControllers(std::vector<core::ControllerPtr>{b})) << c.second;
    }
  }
  core::HttpRouter router;
  // The method must be in capitals: "get" is refused at registration, not left as a route that
  // never matches.
  EXPECT_THROW(router.RegisterControllers(std::vector<core::ControllerPtr>{Route("get", "", "/x", Text(""))}),
               std::logic_error);
}

TEST(Router, OnlyRequestsForRoutesThatMayBlockLeaveTheIOThread) {
  core::HttpRouter router;
  router.RegisterControllers(std::vector<core::ControllerPtr>{Route("GET", "channel", "/channels/{id}", Text("a")),
                                                              Route("POST", "messaging", "/messages/text", Text("b"))});
  router.RegisterDocsRoutes("{}");
  // Decides from the method and target alone, without running a handler, whether a request must
  // leave the IO thread. The router gives its own view, and the CORS wrapper adds preflights,
  // which it answers itself.
  const core::BlockingTest routed = router.GetBlockingTest();
  const core::BlockingTest served = core::CORSBlockingTest(routed);
  struct Case {
    std::string method, target;
    bool blocks;
  };
  // Only a request that will reach a controller counts as blocking. The router's own answers, such
  // as 404, 405, the redirect and the docs, are made on the spot, even when the path is close to
  // that of a real route.
  const Case cases[] = {
      {"GET", "/api/channel/channels/42", true},       // a controller
      {"HEAD", "/api/channel/channels/42?x=1", true},  // GET answers HEAD
      {"POST", "/api/messaging/messages/text", true},
      {"GET", "/api/nothing/here", false},              // 404
      {"DELETE", "/api/channel/channels/42", false},    // 405
      {"GET", "/api//channel/channels/42", false},      // redirect to the clean path
      {"GET", "/api/openapi.json", false},              // the document
      {"GET", "/api/docs", false},
      {"OPTIONS", "/api/messaging/messages/text", false},  // preflight, answered by CORS
  };
  for (const Case& c : cases) {
    core::Request req;
    req.method = c.method;
    core::SetTarget(req, c.target);
    EXPECT_EQ(served(req), c.blocks) << c.method << " " << c.target;
    // The expected value for the preflight holds only for the wrapped test, so the router's own
    // view of it is not checked.
    if (c.method != "OPTIONS") {
      EXPECT_EQ(routed(req), c.blocks) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace tolm::gateway::testing
