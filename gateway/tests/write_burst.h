// Writes sent to a running gateway all at once, one connection each, as many clients arriving together send them:
// every connection is open first, then every request is sent, then every answer read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {

struct BurstAnswers {
  int ok = 0;            // 2xx
  int server_errors = 0;  // 5xx
  int other = 0;          // any other status, or none (the connection ended first)
  std::string first_server_error;  // the body of the first 5xx
  double seconds = 0;     // from the first request sent to the last answer read
};

// One "DELETE /api/messaging/messages/delete" per connection on the connected channel; each stores one domain
// event. The message ids are `tag` followed by the request's number. The gateway's output is read meanwhile, so
// that its log never fills the pipe and stalls it; nothing else may read it until this returns.
inline BurstAnswers DeleteBurst(GatewayProcess& gw, int port, const std::string& channel, int n,
                                const std::string& tag) {
  std::vector<std::unique_ptr<testkit::HttpConnection>> conns;
  conns.reserve(n);
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<testkit::HttpConnection>(port));
  std::vector<std::string> requests;
  requests.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string body = R"({"channelId":")" + channel + R"(","remoteId":"5511@s.whatsapp.net","messageId":")" +
                             tag + std::to_string(i) + R"("})";
    requests.push_back("DELETE /api/messaging/messages/delete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nX-Owner-Id: " + kE2EOwner + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::jthread drain([&gw](std::stop_token stop) {
    while (!stop.stop_requested()) (void)gw.ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(20));
  });
  BurstAnswers answers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) conns[i]->SendRaw(requests[i]);
  for (auto& conn : conns) {
    const testkit::HttpResponse r = conn->Read();
    if (r.status >= 200 && r.status < 300) {
      ++answers.ok;
    } else if (r.status >= 500) {
      if (answers.server_errors++ == 0) answers.first_server_error = r.body;
    } else {
      ++answers.other;
    }
  }
  answers.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return answers;
}

}  // namespace tolm::gateway::testing
