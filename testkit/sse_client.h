// A client of a server-sent event stream over a real socket: sends the request, reads the head, then decodes the
// chunked body as it arrives. Every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class SseClient {
 public:
  SseClient(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseClient() { Close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status line and headers, once they have arrived ("" when they do not come in time).
  std::string Head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (head_.empty()) {
      if (auto end = raw_.find("\r\n\r\n"); end != std::string::npos) {
        head_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        break;
      }
      if (!fill(deadline)) break;
    }
    return head_;
  }

  // Waits until the decoded body holds `text` after what earlier calls consumed; returns the body up to and
  // including it (and consumes that), or nullopt when it does not come in time or the stream ends.
  std::optional<std::string> ReadUntil(const std::string& text,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (Head(timeout).empty()) return std::nullopt;
    for (;;) {
      decode();
      if (auto at = body_.find(text); at != std::string::npos) {
        std::string out = body_.substr(0, at + text.size());
        body_.erase(0, at + text.size());
        return out;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything decoded so far and not yet consumed, after reading for at most `wait`.
  std::string Drain(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    decode();
    return std::exchange(body_, {});
  }

 private:
  // Reads what arrives before the deadline; false on time-out or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Moves complete chunks of the chunked body from raw_ to body_.
  void decode() {
    for (;;) {
      auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      const size_t size = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_ += raw_.substr(eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  std::string body_;
};

}  // namespace testkit
