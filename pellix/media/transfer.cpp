#include "pellix/media/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "pellix/http/host_port.h"
#include "pellix/media/errors.h"

namespace pellix::media {

namespace {

// Error pages of the hosts are small; anything past this is not kept.
constexpr size_t kMaxKeptBody = 1 << 20;

struct Exchange {
  const base::Context* ctx = nullptr;
  const TransferOptions* opts = nullptr;
  CURL* curl = nullptr;
  HTTPResponse res;
  Reader* body = nullptr;
  uint64_t body_left = 0;
  uint64_t received = 0;
  bool checked_length = false;
  bool told_length = false;
  std::optional<base::Error> stop;  // why a callback ended the transfer
  // The dial of a caller's dialer, by host name.
  std::shared_ptr<http::ContextDialer> dialer;
  std::string dial_address;
};

int Status(Exchange& x) {
  long code = 0;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) x.res.RetryAfter.clear();  // a new answer starts
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = base::AsciiLower(line.substr(0, colon));
    if (name == "retry-after") x.res.RetryAfter = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  const uint64_t max = x.opts->MaxBodyBytes;
  const bool ok = Status(x) == 200;
  if (ok && max > 0 && !x.checked_length) {
    x.checked_length = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<uint64_t>(announced) > max) {
      x.stop = ErrMediaTooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  x.received += len;
  if (ok && max > 0 && x.received > max) {
    x.stop = ErrMediaTooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ok && x.opts->OnLength && !x.told_length) {
    x.told_length = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) x.opts->OnLength(static_cast<uint64_t>(announced));
  }
  if (ok && x.opts->OnBody) {
    if (auto s = x.opts->OnBody(ByteView(reinterpret_cast<const uint8_t*>(data), len)); !s) {
      x.stop = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (x.res.Body.size() < kMaxKeptBody) x.res.Body.append(data, std::min(len, kMaxKeptBody - x.res.Body.size()));
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, x.body_left));
  if (want == 0) return 0;
  // A body that throws fails the read: the throw must not unwind through curl's frames.
  auto got = ReadCaught(*x.body, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), want));
  if (!got) {
    x.stop = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    x.stop = base::Error::New("upload body ended early");
    return CURL_READFUNC_ABORT;
  }
  x.body_left -= *got;
  return *got;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.ctx->Done()) {
    x.stop = *x.ctx->Err();
    return 1;
  }
  return 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto& x = *static_cast<Exchange*>(user);
  auto fd = x.dialer->DialContext(*x.ctx, "tcp", x.dial_address);
  if (!fd) {
    x.stop = MakeNetworkError(fmt::format("failed to dial media host: {}", fd.error().Text()));
    return CURL_SOCKET_BAD;
  }
  return fd->Release();
}

int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The easy handle of one transfer: from the pool when the transfer may reuse a kept connection, back to it when the
// transfer completed (a failed or cancelled transfer's handle is closed with whatever connection it holds).
class Lease {
 public:
  explicit Lease(HandlePool* pool) : pool_(pool), handle_(pool ? static_cast<CURL*>(pool->Take()) : curl_easy_init()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (handle_ == nullptr) return;
    if (pool_ != nullptr && completed_) {
      pool_->Give(handle_);
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  CURL* get() const { return handle_; }
  void Completed() { completed_ = true; }

 private:
  HandlePool* pool_;
  CURL* handle_;
  bool completed_ = false;
};

}  // namespace

HandlePool::~HandlePool() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HandlePool::Give(void* handle) {
  // Options point into the finished transfer's frame; the connection and TLS session caches stay.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

base::Result<HTTPResponse> Perform(const base::Context& ctx, const HTTPRequest& req, const TransferOptions& opts) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto url = boost::urls::parse_uri(req.URL);
  if (!url || url->scheme() != "https") return base::Fail(base::Error::New("failed to prepare request: not an https URL"));
  Lease handle(opts.Transport.DialContext ? nullptr : opts.Handles.get());
  if (!handle.get()) return base::Fail(base::Error::New("failed to prepare request: no HTTP handle"));
  CURL* h = handle.get();
  Exchange x;
  x.ctx = &ctx;
  x.opts = &opts;
  x.curl = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // curl's own buffer sizes stay: a TLS read gives one 16 KB record whatever the buffer, and buffers of 512 KB made
  // 1 MB transfers slower (fresh pages per transfer) without speeding up large ones.
  // A stalled host is a network failure: under 1 byte/s for a minute ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_blob anchor{const_cast<char*>(opts.TrustAnchorPEM.data()), opts.TrustAnchorPEM.size(), CURL_BLOB_COPY};
  if (!opts.TrustAnchorPEM.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &anchor);
    // An https proxy answers to the same trust anchors as the media host; curl keeps the two apart.
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &anchor);
  }

  // Connections: the dialer's, a proxy's, or direct.
  std::string proxy;
  std::string resolve_line;
  Slist resolve;
  if (opts.Transport.DialContext) {
    std::string host(url->host_address());
    std::string port = url->has_port() ? std::string(url->port()) : "443";
    x.dialer = opts.Transport.DialContext;
    x.dial_address = http::JoinHostPort(host, port);
    // The dialer connects by name; curl's own lookup is skipped.
    resolve.Add(fmt::format("{}:{}:127.0.0.1", host, port));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
  } else if (opts.Transport.Proxy) {
    auto p = opts.Transport.Proxy(http::ProxyRequest{req.URL});
    if (!p) return base::Fail(base::Error::Wrap("failed to prepare request", p.error()));
    if (*p) proxy = **p;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // empty: no proxy, not even from the environment

  Slist headers;
  for (const auto& [name, value] : req.Headers) headers.Add(name + ": " + value);
  // Only the headers we name: no curl defaults.
  headers.Add("Accept:");
  if (req.Method == "POST") {
    headers.Add("Content-Type:");
    headers.Add("Expect:");
    x.body = req.Body;
    x.body_left = req.BodySize;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodySize));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
  } else if (req.Method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode code = curl_easy_perform(h);
  if (x.stop) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(*x.stop);
  }
  if (code != CURLE_OK) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // The error buffer names hosts and causes, never the URL's query.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    return base::Fail(MakeNetworkError(fmt::format("{} {}: {}", req.Method, url->host_address(), detail)));
  }
  x.res.Status = Status(x);
  handle.Completed();
  return std::move(x.res);
}

}  // namespace pellix::media
