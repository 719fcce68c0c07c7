// The corners of HTTP/1.1 framing a client may send: expectations, transfer codings, Content-Length beside them and
// absolute-form targets, over a real socket.
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

// Talks to a live server in raw bytes, so that each test decides exactly what is sent and when.
// Echo writes back the path, query, Host and body as the handler received them, and comparing that
// one line shows how the request was framed and which host it was given. Requests that are refused
// never reach it, so for them the tests look at the status and at whether the connection closes.
core::Handler Echo() {
  return [](core::ResponseWriter& w, core::Request& req) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write(req.path + "?" + req.raw_query + " host=" + req.headers.Get("Host") + " body=" + req.body);
  };
}

TEST_F(FrameTest, ExpectContinueGetsTheInterimAnswerBeforeTheBodyIsSent) {
  Serve({Route("POST", "", "/echo", Echo())});
  testkit::HttpConnection c(port_);
  // Announces seven bytes, the length of {"a":1}, and holds them back. A server that waited for
  // the body before answering would leave both sides waiting.
  c.SendRaw(
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
      "Expect: 100-continue\r\n\r\n");
  // Only the head has gone out: the server must speak first.
  auto interim = c.Read(true);
  EXPECT_EQ(interim.status, 100);
  c.SendRaw(R"({"a":1})");
  auto final_answer = c.Read();
  EXPECT_EQ(final_answer.status, 200);
  // The question mark comes from Echo itself; nothing after it means that the query was empty.
  EXPECT_EQ(final_answer.body, R"(/api/echo? host=127.0.0.1 body={"a":1})");
  // The connection goes on with the next request.
  EXPECT_EQ(c.Do("POST", "/api/echo", {}, "{}").status, 200);
}

TEST_F(FrameTest, ExpectContinueWithoutABodyOrFromHTTP10GetsOnlyTheFinalAnswer) {
  Serve({Route("POST", "", "/echo", Echo())});
  {
    testkit::HttpConnection c(port_);
    c.SendRaw("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
    // The first answer read must already be the final one. With a length of 0 there is no body to
    // ask for, so an interim 100 would show up here.
    EXPECT_EQ(c.Read().status, 200);
  }
  {
    testkit::HttpConnection c(port_);
    // The body goes out together with the head, since this client cannot expect an interim answer
    // to wait for.
    c.SendRaw(
        "POST /api/echo HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Expect: 100-continue\r\n\r\n{}");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);  // never a 100 to an HTTP/1.0 client
    EXPECT_EQ(r.body, "/api/echo? host=127.0.0.1 body={}");
  }
}

// One request to be refused. The body is sent as it stands, so for chunked rows it holds the chunk
// framing as well: "2", the two bytes {}, then the closing 0 chunk.
struct Refusal {
  std::string name;
  std::string head;  // after the request line and Host
  std::string body;
  int status;
};

TEST_F(FrameTest, RefusesExpectationsAndFramingsItCannotHonourAndClosesTheConnection) {
  Serve({Route("POST", "", "/echo", Echo()), Route("GET", "", "/echo", Echo())});
  // Three kinds of refusal: 417 for anything but a lone 100-continue, 501 for a coding other than
  // chunked, and 400 where the end of the body is contradictory or unknown. A Content-Length
  // beside any coding decides first: gzip alone gives 501, but gzip with a length gives 400.
  const Refusal cases[] = {
      {"unknown expectation", "Content-Length: 2\r\nExpect: 200-ok\r\n", "{}", 417},
      {"expectation list", "Content-Length: 2\r\nExpect: 100-continue, x\r\n", "{}", 417},
      {"expectation lines", "Content-Length: 2\r\nExpect: 100-continue\r\nExpect: y\r\n", "{}", 417},
      {"unknown coding alone", "Transfer-Encoding: gzip\r\n", "", 501},
      {"identity coding", "Transfer-Encoding: identity\r\n", "", 501},
      {"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 501},
      {"coding lines before chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "2\r\n{}\r\n0\r\n\r\n", 501},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      {"length and chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      {"unknown coding and length", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "{}", 400},
  };
  // Each row needs a connection of its own, because the refusal ends it.
  for (const Refusal& c : cases) {
    testkit::HttpConnection conn(port_);
    // A request smuggled behind the refused one must never be answered.
    conn.SendRaw("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.head + "\r\n" +
                 c.body + "GET /api/echo?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    // Echo writes the query into its answer, so the word would appear here if the second request
    // had been served in place of the first.
    EXPECT_EQ(r.body.find("smuggled"), std::string::npos) << c.name;
    // Closing matters as much as the status: on a connection left open, the bytes that follow
    // could still be read as a new request.
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  // HTTP/1.0 knows no transfer codings: its end of body is unknown.
  testkit::HttpConnection old(port_);
  old.SendRaw("POST /api/echo HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(old.Read().status, 400);
  // Plain chunked is read as ever.
  testkit::HttpConnection chunked(port_);
  // The coding is written with a capital C, and its name is matched without regard to case. The
  // echoed body is {} alone, with the chunk sizes taken out.
  chunked.SendRaw(
      "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().body, "/api/echo? host=127.0.0.1 body={}");
}

TEST_F(FrameTest, AnAbsoluteFormTargetIsServedAsItsPathWithItsAuthorityAsHost) {
  Serve({Route("GET", "", "/echo", Echo())});
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target;
    int status;
    // Empty means that the body is not compared, only the status.
    std::string body;
  };
  // The Host header sent is the same in each row and has no port, so localhost or a port in the
  // echoed host can only have come from the target. The scheme may be in capitals, the query keeps
  // its %20 undecoded, and a target without a path finds no route.
  const Case cases[] = {
      {"http://" + authority + "/api/echo?a=1&b=%20", 200, "/api/echo?a=1&b=%20 host=" + authority + " body="},
      {"HTTP://localhost/api/echo", 200, "/api/echo? host=localhost body="},
      {"https://[::1]:1/api/echo", 200, "/api/echo? host=[::1]:1 body="},
      {"http://" + authority, 404, "404 page not found\n"},
      // The target's authority replaces Host, so a foreign one is refused whatever Host says.
      {"http://attacker.example/api/echo", 400, ""},
  };
  for (const Case& c : cases) {
    testkit::HttpConnection conn(port_);
    conn.SendRaw("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

}  // namespace
}  // namespace tolm::gateway::testing
