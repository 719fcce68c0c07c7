// A loopback HTTPS host for tests, with a certificate of the test CA: answers GET requests from a table of paths,
// takes POST uploads and serves what was uploaded to a path back to a GET of that path, and remembers every request.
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
  // One POST as it arrived.
  struct Upload {
    std::string target;  // path and query
    std::string content_type;
    std::string body;
  };

  HttpsHost();
  ~HttpsHost();
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;

  // "https://localhost:{port}" followed by `path`.
  std::string Url(const std::string& path) const;
  // The answer to a GET of the path (the query is part of it), or to a POST to the path without its query. A GET
  // of a path that was neither set nor uploaded to answers 404.
  void Set(const std::string& path, Answer answer);
  // The targets of every request, in arrival order.
  std::vector<std::string> Requests() const;
  // A POST stores its body under its path without the query, for later GETs of that path, and is answered with
  // the answer set for that path, else 200 with an empty body.
  std::vector<Upload> Uploads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
