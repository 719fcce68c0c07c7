// A loopback HTTPS host for tests, with a certificate of the test CA: answers GET requests from a table of paths
// and remembers which paths were asked for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class HttpsHost {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  HttpsHost();
  ~HttpsHost();
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;

  // "https://localhost:{port}" followed by `path`.
  std::string Url(const std::string& path) const;
  // An unknown path answers 404.
  void Set(const std::string& path, Answer answer);
  std::vector<std::string> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
