// A small blocking HTTP/1.1 client over one TCP connection, for tests against a live server on loopback. It sends
// exactly the bytes asked for, so tests can also send what a well-behaved client would not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

// Header names compare without regard to case.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoringCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; every read waits at most 10 s.
  explicit HttpConnection(int port, const char* host = "127.0.0.1") {
    const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
    host_header_ = (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc = -1;
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host, &addr.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host, &addr.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }  // for a test that drives the socket itself

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One request as a well-behaved client sends it: Host (the address connected to), and when there is a body its
  // Content-Length and, unless `headers` name one, Content-Type application/json. A Host in `headers` replaces
  // the default one.
  HttpResponse Do(std::string_view method, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {},
                  bool send_length = true) {
    auto given = [&](std::string_view name) {
      return std::ranges::any_of(headers, [&](const auto& h) { return EqualsIgnoringCase(h.first, name); });
    };
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!given("Host")) req += "Host: " + host_header_ + "\r\n";
    if (!body.empty() && !given("Content-Type")) req += "Content-Type: application/json\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (send_length && (!body.empty() || method == "POST" || method == "PUT")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    SendRaw(req);
    return Read(method == "HEAD");
  }

  // Reads one answer; status 0 when the connection ended before a whole head arrived.
  HttpResponse Read(bool head_only = false) {
    HttpResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      line_end = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (head_only || r.status == 204 || r.status == 304) return r;
    if (auto te = r.Header("Transfer-Encoding"); te && *te == "chunked") {
      while (true) {
        std::string size_line = ReadLine();
        const size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          ReadLine();
          return r;
        }
        r.body += ReadExact(n);
        ReadLine();
      }
    }
    if (auto cl = r.Header("Content-Length")) {
      r.body = ReadExact(std::stoul(*cl));
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Reads what arrives until the server closes the connection (or the read time-out); true when it was closed.
  bool WaitClosed() {
    char tmp[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // One line of a chunked stream, without its line end ("" at a chunk's end).
  std::string ReadLine() {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection ended in a line");
    }
    std::string line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return line;
  }

 private:
  bool Fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::string ReadExact(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) throw std::runtime_error("connection ended in a body");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string host_header_;
  std::string buf_;
};

// One request on a fresh connection.
inline HttpResponse HttpDo(int port, std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {}) {
  HttpConnection c(port);
  return c.Do(method, target, headers, body);
}

}  // namespace testkit
