// A loopback HTTPS media host for Pellix tests, with a certificate of the test CA. It takes uploads (bodies streamed
// to files, so large blobs cost no memory), serves them back under the direct path it answers with, deletes on
// request, and plays scripted faults per path: a status with an optional "Retry-After", a body cut short, a flipped
// byte. Every request is recorded. A connection stays open for the next request when the client keeps it (never
// after a body cut short); each connection is served by a thread of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/util/bytes.h"

namespace testkit {

class MediaHost {
 public:
  // One scripted answer. A status other than 200 answers with that status (and a small body); at 200 the stored blob
  // is served, cut after `cut_after` bytes (the announced length stays whole) or with the byte at `flip` inverted.
  struct Fault {
    int status = 200;
    std::string retry_after;
    std::optional<uint64_t> cut_after;
    std::optional<uint64_t> flip;
    bool chunked = false;  // no announced length: the body comes in chunks
    bool held = false;     // nothing is answered until Release, or until the host goes away
    // With `cut_after`: called once the bytes before the cut have left, before the connection is cut, so that a
    // test can wait there for the client to have done something with them.
    std::function<void()> before_cut;
  };
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    uint64_t body_size = 0;
    uint64_t connection = 0;  // the connection it came on, numbered from 1 in accept order
  };

  MediaHost();
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  // "localhost:<port>": what a media connection's "hostname" names.
  std::string Hostname() const;
  // Serves `data` at `path` (no query).
  void Put(const std::string& path, pellix::ByteView data);
  // The answers to the next requests of `path` (no query), one each, in order; afterwards the host behaves normally.
  void Script(const std::string& path, std::vector<Fault> faults);
  // Lets every held answer go on, now and later.
  void Release();
  // Called for every request as it arrives, on the connection's thread, before the host acts on it.
  void SetOnRequest(std::function<void(const Request&)> observe);
  // Every request, in arrival order.
  std::vector<Request> Requests() const;
  // Paths of the blobs stored by uploads, in upload order, and a stored blob's bytes.
  std::vector<std::string> Stored() const;
  std::optional<pellix::Bytes> Blob(const std::string& path) const;
  // Forgets the blob at `path` and deletes its file: a benchmark that moves hundreds of megabytes per round keeps
  // only the blobs it still needs.
  void Remove(const std::string& path);
  // An upload answers with this status (and no JSON) when set.
  void SetUploadStatus(int status);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
