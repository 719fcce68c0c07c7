// One connection: read a request, run its handler on a worker thread, write the answer, then read the next one.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <limits>

#include "base/log/logger.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/pkg/httpserver/peer_socket.h"
#include "gateway/core/pkg/httpserver/request_checks.h"
#include "gateway/core/pkg/httpserver/server_impl.h"
#include "gateway/core/pkg/httputil/request.h"

namespace tolm::gateway::core::httpserver {

Session::Session(std::shared_ptr<Server::Impl> server, tcp::socket socket)
    : server_(std::move(server)),
      stream_(std::move(socket)),
      budget_timer_(stream_.get_executor()),
      lease_timer_(stream_.get_executor()),
      peer_timer_(stream_.get_executor()) {
  beast::error_code ec;
  // WriteAnswer's direct send must return rather than wait when the send buffer is full.
  stream_.socket().non_blocking(true, ec);
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                   : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  server_->Register(this);
}

Session::~Session() {
  ReleaseBody();
  server_->Unregister(this);
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
}

namespace {

// The most one read of a body takes into memory.
constexpr size_t kReadUnit = 64u << 10;
constexpr size_t kAll = std::numeric_limits<size_t>::max();

// What a head test sees: the request as its handler would, without a body.
Request HeadOf(const http::request_header<>& head) {
  Request req;
  req.method = std::string(head.method_string());
  SetTarget(req, std::string(head.target()));
  for (const auto& field : head) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  req.body_unread = true;
  return req;
}

}  // namespace

void Session::DoRead() {
  // The answer before promised to keep the connection (it was made before the stop began): the connection is done,
  // and a next request that has begun to arrive is told so.
  parser_.reset();
  if (server_->closing) return RequestUnderway() ? CutWithAnswer() : Close();
  parser_.emplace();
  parser_->body_limit(server_->options.body_limit);
  parser_->header_limit(server_->options.header_limit);
  buffer_.max_size(kAll);
  reading_ = true;
  leased_ = false;
  lease_cut_ = false;
  cut_ = false;
  stream_.expires_after(server_->options.read_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (Cut()) return;
  if (ec) return OnRead(ec);
  const HeadVerdict verdict = CheckRequestHead(parser_->get());
  if (verdict.refuse_status != 0) return SendSimple(verdict.refuse_status, verdict.refuse_reason);
  if (verdict.target) {
    parser_->get().target(*verdict.target);
    parser_->get().set(http::field::host, *verdict.host);
  }
  send_continue_ = verdict.send_continue;
  if (!parser_->is_done() && server_->from_head && server_->from_head(HeadOf(parser_->get()))) {
    // Answered from its head: the body is never read, and nothing of the budget is claimed for it.
    reading_ = false;
    stream_.expires_never();
    // What the client may still send of it (a chunked body: at most the body limit), counted from the head's end.
    linger_left_ = static_cast<size_t>(parser_->content_length_remaining().value_or(server_->options.body_limit));
    return Dispatch(true);
  }
  const auto length = parser_->content_length();
  body_need_ = 0;
  if (parser_->is_done() || (length && *length < server_->options.large_body)) {
    body_free_ = kAll;  // a small body never waits
  } else if (length) {
    body_free_ = 0;
    body_length_ = static_cast<size_t>(*length);
    body_need_ = server_->budget.Share(body_length_);
  } else {
    body_free_ = server_->options.large_body;  // chunked: small until it grows past the mark
  }
  ReadBody();
}

size_t Session::Buffered() const { return parser_->get().body().size() + buffer_.size(); }

void Session::ReadBody() {
  if (!send_continue_ || parser_->is_done()) return BodyStep();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->BodyStep();
  });
}

void Session::BodyStep() {
  if (Cut()) return;
  if (parser_->is_done()) return OnRead({});
  const size_t held = budget_held_;
  size_t room = kReadUnit;
  if (body_need_ != 0) {
    // No more than the body's rest: the claim then covers what the request has in memory.
    const size_t buffered = Buffered();
    room = held < body_need_ ? 0 : body_length_ > buffered ? std::min(kReadUnit, body_length_ - buffered) : 1;
  } else if (body_free_ != kAll) {
    const size_t allowed = body_free_ + held;
    const size_t buffered = Buffered();
    room = allowed > buffered ? std::min(kReadUnit, allowed - buffered) : 0;
  }
  if (room == 0) return ClaimBody();
  // One read brings at most `room` bytes into the buffer, so what the request holds covers what it has in memory.
  read_cap_ = room;
  buffer_.max_size(buffer_.size() + room);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBodySome(ec); });
}

void Session::OnBodySome(beast::error_code ec) {
  read_cap_ = 0;
  buffer_.max_size(kAll);
  if (Cut()) return;
  // The lease ended the read (OnLeaseTick): nothing was read, and the body goes on once its claim is back.
  if (std::exchange(lease_cut_, false) && ec == asio::error::operation_aborted && stream_.socket().is_open()) ec = {};
  if (ec) return OnRead(ec);
  if (!leased_) TrimHeld();
  BodyStep();
}

void Session::TrimHeld() {
  if (body_free_ == kAll) return;
  const size_t in_memory = Buffered() + read_cap_;
  const size_t keep = in_memory > body_free_ ? in_memory - body_free_ : 0;
  const size_t held = budget_held_;
  if (held > keep) {
    budget_held_ = keep;
    server_->budget.Give(held - keep);
  }
}

void Session::AwaitBody() {
  // Nothing is claimed for bytes that have not come: a request that sends no more holds only what it has.
  awaiting_body_ = true;
  auto self = shared_from_this();
  budget_timer_.expires_after(server_->options.read_timeout);
  budget_timer_.async_wait([self](beast::error_code ec) {
    if (ec || !self->awaiting_body_) return;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  stream_.socket().async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
    self->awaiting_body_ = false;
    self->budget_timer_.cancel();
    if (self->Cut()) return;
    if (ec) return self->Close();
    char byte;
    const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return self->ClaimBody();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->AwaitBody();
    self->Close();  // the client closed its side before its body was whole
  });
}

void Session::ClaimBody() {
  if (buffer_.size() == 0) {
    char byte;
    if (::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return AwaitBody();
  }
  const size_t held = budget_held_;
  size_t want = 0;
  if (body_need_ != 0) {
    want = body_need_ - held;
  } else {
    // Chunked: steps that grow with the body, within the whole budget.
    const size_t capacity = server_->options.large_bodies;
    const size_t step = std::max(server_->options.body_lease_bytes, body_free_ + held);
    want = std::min(step, capacity > held ? capacity - held : 0);
    if (want == 0) return SendSimple(413, "Request Entity Too Large");
  }
  auto self = shared_from_this();
  // A body that holds bytes already claims its rest before a new body that waits for those bytes.
  const BodyBudget::Ticket ticket = server_->budget.Take(
      want, [self, want] { asio::post(self->stream_.get_executor(), [self, want] { self->OnBodyAdmitted(want); }); },
      held);
  if (ticket == 0) {
    budget_held_ += want;
    StartLease();
    return BodyStep();
  }
  budget_wait_ = ticket;
  budget_timer_.expires_after(server_->options.read_timeout);
  budget_timer_.async_wait([self](beast::error_code ec) {
    if (ec || self->budget_wait_ == 0) return;
    // Admitted just now: the admission is on its way to the strand.
    if (!self->server_->budget.Withdraw(self->budget_wait_)) return;
    self->budget_wait_ = 0;
    self->SendBusy();
  });
}

void Session::OnBodyAdmitted(size_t bytes) {
  budget_held_ += bytes;
  budget_wait_ = 0;
  budget_timer_.cancel();
  if (!stream_.socket().is_open()) return Close();
  // The wait does not count against the time the client has to send its body.
  stream_.expires_after(server_->options.read_timeout);
  StartLease();
  BodyStep();
}

void Session::StartLease() {
  leased_ = true;
  lease_base_ = Buffered();
  lease_timer_.expires_after(server_->options.body_lease);
  lease_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->OnLeaseTick();
  });
}

void Session::OnLeaseTick() {
  if (!leased_ || !reading_ || !parser_ || !stream_.socket().is_open()) return;
  const size_t buffered = Buffered();
  const size_t remaining = body_need_ > buffered ? body_need_ - buffered : body_need_ != 0 ? 0 : kAll;
  const size_t arrived = buffered > lease_base_ ? buffered - lease_base_ : 0;
  if (arrived >= std::min(server_->options.body_lease_bytes, remaining)) {
    lease_base_ = buffered;
    lease_timer_.expires_after(server_->options.body_lease);
    lease_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->OnLeaseTick();
    });
    return;
  }
  // Too slow to fill its claim: the others go first, and it claims the rest again when its next bytes come. The
  // pending read could still bring what the claim covers: it is ended first (OnBodySome gives the claim back).
  leased_ = false;
  if (read_cap_ == 0) return TrimHeld();
  lease_cut_ = true;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::ReleaseBody() {
  if (const size_t held = budget_held_.exchange(0); held != 0) server_->budget.Give(held);
}

void Session::OnRead(beast::error_code ec) {
  reading_ = false;
  leased_ = false;
  lease_timer_.cancel();
  if (ec) {
    if (ec == http::error::body_limit) return SendSimple(413, "Request Entity Too Large");
    if (ec == http::error::header_limit) return SendSimple(431, "Request Header Fields Too Large");
    const bool gone = ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
                      ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::eof ||
                      ec == http::error::partial_message;
    if (gone || parser_->got_some() == false) return Close();
    return SendSimple(400, "Bad Request");
  }
  stream_.expires_never();
  TrimHeld();  // the body is whole: the request holds what it has
  Dispatch(false);
}

void Session::Dispatch(bool body_unread) {
  auto message = parser_->release();
  Request req;
  req.method = std::string(message.method_string());
  SetTarget(req, std::string(message.target()));
  for (const auto& field : message) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  req.body_unread = body_unread;
  if (!body_unread) req.body = std::move(message.body());
  req.remote_addr = remote_;
  req.shutdown = server_->shutdown_ctx;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  req.ctx = ctx;
  body_unread_ = body_unread;
  const bool keep_alive = message.keep_alive() && !body_unread;
  const unsigned version = message.version();
  if (server_->may_block && !server_->may_block(req)) return RunInline(std::move(req), cancel, keep_alive, version);
  cancel_request_ = cancel;
  answer_started_ = false;
  peer_gone_ = false;
  peer_wait_ = std::min(std::max(server_->options.peer_check / 64, std::chrono::milliseconds(1)),
                        server_->options.peer_check);
  WatchPeer();
  server_->pool->Post([self = shared_from_this(), req = std::move(req), cancel, keep_alive, version]() mutable {
    self->RunHandler(std::move(req), std::move(cancel), keep_alive, version);
  });
}

void Session::WatchPeer() {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](beast::error_code ec) { self->OnPeerReadable(ec); });
}

void Session::OnPeerReadable(beast::error_code ec) {
  if (!watching_ || ec == asio::error::operation_aborted) return;
  if (ec) return PeerGone();
  char byte;
  const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WatchPeer();
  if (n < 0) return PeerGone();
  // The end of what the client sends (it still reads the answer, or it is gone), or its next request, sent early
  // (it may still close before this answer): the socket stays readable from here on, so the watch goes on by asking.
  CheckPeer();
}

void Session::CheckPeer() {
  char byte;
  const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  const bool broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  const PeerSocket peer = broken ? PeerSocket::kReleased : PeerSocketOf(stream_.socket().native_handle());
  if (peer == PeerSocket::kReleased) return PeerGone();
  if (peer == PeerSocket::kUnknown && n == 0 && answer_started_) {
    // Where the table cannot tell, an end of stream once the answer has begun ends the request, as a client that
    // went away sends it; what the handler still writes goes out.
    watching_ = false;
    return cancel_request_();
  }
  // A client that closes its socket later may send nothing more (its FIN is out): only asking again tells. Soon at
  // first: a client's close often comes right behind its end of stream (a close that lingers sends the FIN while
  // the socket is still held), then less often, up to peer_check.
  peer_timer_.expires_after(peer_wait_);
  peer_wait_ = std::min(peer_wait_ * 2, server_->options.peer_check);
  peer_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->watching_) self->CheckPeer();
  });
}

void Session::PeerGone() {
  watching_ = false;
  peer_gone_ = true;
  cancel_request_();
}

bool Session::CallHandler(ResponseWriter& w, Request& req) {
  try {
    server_->handler(w, req);
    return true;
  } catch (const std::exception& e) {
    // Outside any recovery middleware (public and documentation routes): this request's connection is dropped.
    base::log::Default().Error("http: panic serving " + remote_, {{"panic", e.what()}});
  } catch (...) {
    base::log::Default().Error("http: panic serving " + remote_, {{"panic", "unknown exception"}});
  }
  return false;
}

void Session::RunHandler(Request req, base::CancelFunc cancel, bool keep_alive, unsigned version) {
  ConnectionWriter w(*this, req.method == "HEAD", version, keep_alive);
  const bool ok = CallHandler(w, req);
  cancel();
  std::optional<std::string> answer;
  if (ok) answer = w.Finish();
  { const Request done = std::move(req); }  // its body goes before its budget is given back
  ReleaseBody();
  Complete(std::move(answer), keep_alive);
}

void Session::RunInline(Request req, base::CancelFunc cancel, bool keep_alive, unsigned version) {
  ConnectionWriter w(*this, req.method == "HEAD", version, keep_alive, /*inline_answer=*/true);
  const bool ok = CallHandler(w, req);
  cancel();
  std::optional<std::string> answer;
  if (ok) answer = w.Finish();
  { const Request done = std::move(req); }
  ReleaseBody();
  if (!answer) return Close();
  WriteAnswer(std::move(*answer), keep_alive);
}

void Session::Complete(std::optional<std::string> answer, bool keep_alive) {
  if (server_->loop_ended) {
    // A handler that outlived a shutdown past its deadline: nothing would run a posted step, and a step left in the
    // loop's queue would keep this session (and the server's state it holds) alive for good. The loop's threads
    // are gone, so this thread may close the socket itself.
    cancel_request_ = nullptr;
    return Close();
  }
  // One hand-off: the worker returns at once, and the strand writes the answer and goes on with the connection.
  asio::post(stream_.get_executor(), [self = shared_from_this(), answer = std::move(answer), keep_alive]() mutable {
    if (self->watching_) {
      self->watching_ = false;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);  // only the watch is pending: the handler is done
      self->peer_timer_.cancel();
    }
    self->cancel_request_ = nullptr;
    // Nobody reads the answer, and a request sent behind it is not served.
    if (!answer || self->peer_gone_) return self->Close();
    self->WriteAnswer(std::move(*answer), keep_alive);
  });
}

void Session::WriteAnswer(std::string bytes, bool keep_alive) {
  if (bytes.empty()) return AfterAnswer(keep_alive);
  // An answer nearly always fits the socket's send buffer: written here at once, it needs neither the write timer
  // nor a second trip through the loop for the completion. The socket is non-blocking, so this never waits; what
  // does not fit goes out asynchronously under the write time-out.
  beast::error_code ec;
  const size_t sent = stream_.socket().send(asio::buffer(bytes), 0, ec);
  if (!ec && sent == bytes.size()) return AfterAnswer(keep_alive);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
  answer_ = std::move(bytes);
  stream_.expires_after(server_->options.write_timeout);
  asio::async_write(stream_, asio::buffer(answer_) + (ec ? 0 : sent),
                    [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
    self->stream_.expires_never();
    self->answer_.clear();
    if (ec) return self->Close();
    self->AfterAnswer(keep_alive);
  });
}

void Session::AfterAnswer(bool keep_alive) {
  if (keep_alive) return DoRead();
  if (body_unread_) return Linger();
  Close();
}

void Session::Linger() {
  body_unread_ = false;
  lingering_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger_left_ -= std::min(buffer_.size(), linger_left_);  // already in: the body's first bytes, dropped here
  buffer_.clear();
  buffer_.max_size(kAll);
  stream_.expires_after(server_->options.read_timeout);
  DropIncoming();
}

void Session::DropIncoming() {
  stream_.async_read_some(buffer_.prepare(kReadUnit), [self = shared_from_this()](beast::error_code ec, size_t n) {
    // Past the announced body the client sends something else, and nothing obliges the server to drain it.
    self->linger_left_ -= std::min(n, self->linger_left_);
    if (ec || !self->lingering_ || self->linger_left_ == 0) return self->Close();
    self->DropIncoming();
  });
}

base::Status Session::Send(std::string data) {
  if (server_->loop_ended) return base::Fail(base::Error::New("http: server stopped"));
  answer_started_ = true;
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto bytes = std::make_shared<std::string>(std::move(data));
  auto result = done->get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), done, bytes] {
    self->stream_.expires_after(self->server_->options.write_timeout);
    asio::async_write(self->stream_, asio::buffer(*bytes), [self, done, bytes](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      done->set_value(ec);
    });
  });
  // The write has its own time-out; the loop may also end for good under it (a shutdown that passed its deadline),
  // and then the write never runs.
  const auto give_up = std::chrono::steady_clock::now() + server_->options.write_timeout + std::chrono::seconds(5);
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (server_->loop_ended || std::chrono::steady_clock::now() >= give_up) {
      return base::Fail(base::Error::New("http: write timed out"));
    }
  }
  if (beast::error_code ec = result.get()) return base::Fail(base::Error::New("http: write: " + ec.message()));
  return base::Ok();
}

namespace {

// An answer of the connection itself, after which it closes.
std::string ClosingAnswer(int status, std::string_view reason, std::string_view content_type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " +
         std::string(content_type) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A bad or oversized request's answer: the status line's words as plain text.
std::string SimpleAnswer(int status, std::string_view text) {
  return ClosingAnswer(status, text, "text/plain; charset=utf-8", std::to_string(status) + " " + std::string(text));
}

}  // namespace

void Session::SendBusy() {
  reading_ = false;
  static const AppError kBusy{.Code = CodeServiceUnavailable,
                              .Message = "too many large request bodies at once; try again later"};
  const ErrorAnswer busy = ErrorAnswerFor(kBusy);
  auto bytes = std::make_shared<std::string>(ClosingAnswer(
      busy.status, http::obsolete_reason(static_cast<http::status>(busy.status)), "application/json", busy.body));
  stream_.expires_after(server_->options.write_timeout);
  asio::async_write(stream_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](beast::error_code, size_t) { self->Close(); });
}

void Session::SendSimple(int status, std::string_view text) {
  // A bad or oversized request: answered and the connection closed. Nothing more is read, so a cut-off at the
  // stop's deadline writes nothing over this answer.
  reading_ = false;
  auto bytes = std::make_shared<std::string>(SimpleAnswer(status, text));
  stream_.expires_after(server_->options.write_timeout);
  asio::async_write(stream_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](beast::error_code, size_t) { self->Close(); });
}

bool Session::RequestUnderway() {
  if (buffer_.size() > 0 || (parser_ && parser_->got_some())) return true;
  char byte;
  return ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Session::CutReading() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->lingering_) return self->Close();
    if (!self->reading_ || self->cut_ || !self->stream_.socket().is_open()) return;
    self->cut_ = true;
    // Waiting for the budget or for the body's next bytes: a request is under way.
    if (self->budget_wait_ != 0 || self->awaiting_body_) return self->CutWithAnswer();
    // Bytes the I/O loop has just taken from the socket reach the buffer through the pending read's completion:
    // the read is ended, and its completion, which sees them, decides (Cut). A read's cancellation could fall
    // between two steps of a composed read and be lost; the receiving side's end is not.
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

bool Session::Cut() {
  if (!cut_) return false;
  if (RequestUnderway()) {
    CutWithAnswer();
  } else {
    Close();
  }
  return true;
}

void Session::CutWithAnswer() {
  // The JSON error answer of a request that ended before it was served. Small enough for the socket's send buffer:
  // sent at once. The sending side closes behind it and what the client had sent is dropped, so that the close
  // does not reset the connection before the client has read the answer.
  reading_ = false;
  const ErrorAnswer ended = ErrorAnswerFor(RequestEndedError());
  const std::string bytes = ClosingAnswer(
      ended.status, http::obsolete_reason(static_cast<http::status>(ended.status)), "application/json", ended.body);
  beast::error_code ec;
  stream_.socket().send(asio::buffer(bytes), 0, ec);
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().cancel(ec);  // no read of the loop's own is under way while the rest is dropped here
  char sink[4096];
  while (::recv(stream_.socket().native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  Close();
}

void Session::ForceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    // A handler on a worker thread is running while its cancel is held; an inline one cannot be, this is the strand.
    const bool handling = self->cancel_request_ && !self->answer_started_;
    if (handling || (self->reading_ && self->RequestUnderway())) return self->CutWithAnswer();
    self->Close();
  });
}

void Session::Close() {
  if (cancel_request_) cancel_request_();  // a handler still running learns that its client is gone
  if (budget_wait_ != 0) {
    // Withdrawn, or admitted and on its way: that admission finds the socket closed and gives the budget back.
    if (server_->budget.Withdraw(budget_wait_)) budget_wait_ = 0;
  }
  budget_timer_.cancel();
  leased_ = false;
  awaiting_body_ = false;
  lingering_ = false;
  lease_timer_.cancel();
  peer_timer_.cancel();
  // A request still being read gives its budget back now; one whose handler runs gives it back when that ends.
  if (!cancel_request_) ReleaseBody();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace tolm::gateway::core::httpserver
