// Inside the server: the shared state, one session per connection and the writer a handler answers through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/core/pkg/httpserver/body_budget.h"
#include "gateway/core/pkg/httpserver/server.h"
#include "gateway/core/pkg/httpserver/worker_pool.h"
#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class Session;

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerOptions options);

  void Accept(tcp::acceptor& acceptor);
  void Register(Session* s);
  void Unregister(Session* s);
  // Runs the I/O loop on the calling thread until stopped; an exception from one completion handler is logged and
  // the loop goes on, so one connection never takes the process down.
  void RunLoop();

  const ServerOptions options;
  BodyBudget budget;  // the large bodies held at once (options.large_bodies)
  asio::io_context ioc;
  // Keeps the loop running while a handler works on a worker thread and no socket operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> io_threads;
  WorkerPool* pool = nullptr;  // owned by the Server, which outlives every Post (they come from I/O threads)
  Handler handler;
  BlockingTest may_block;  // empty: every request may block
  HeadTest from_head;      // empty: every announced body is read
  std::atomic<bool> closing{false};
  // The I/O loop has ended for good: a write posted now would never run.
  std::atomic<bool> loop_ended{false};
  base::Context shutdown_ctx;
  base::CancelFunc end_streams;

  std::mutex mu;
  std::condition_variable drained;
  std::set<Session*> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, tcp::socket socket);
  ~Session();

  void Start();
  // Called when the stop begins, and again while it waits: a connection between requests closes; one whose
  // request is still arriving (head or body, or waiting for the body budget) is answered 503 and closes, so that
  // no sender keeps the stop waiting. A request in its handler is left to finish; its connection closes after the
  // answer.
  void CutReading();
  // Closes it whatever it does (called when the shutdown deadline passed). A request still being read, or whose
  // handler is still running and has sent nothing, is answered first with the JSON error of a request that ended
  // before it was served (503); the handler's own answer is dropped.
  void ForceClose();

  // Writes bytes to the client from a handler's thread; blocks that thread (never an I/O thread) until written.
  // Only a streaming answer uses it; a whole answer goes out through Complete.
  base::Status Send(std::string data);
  bool ServerClosing() const { return server_->closing; }

 private:
  void DoRead();
  // The head is in: the checks that need no body, then the body (after a "100 Continue" when asked for).
  void OnHeader(beast::error_code ec);
  // Reads the body, after a "100 Continue" when the client asked for one.
  void ReadBody();
  // One step of the body: reads what the request may hold, or claims more of the budget first.
  void BodyStep();
  void OnBodySome(beast::error_code ec);
  // Claims the budget the next bytes need, once they have begun to arrive.
  void ClaimBody();
  void OnBodyAdmitted(size_t bytes);
  // Waits for the next bytes of the body without reading them.
  void AwaitBody();
  // A claim's lease: renewed while the body arrives fast enough, otherwise the request keeps only what it holds.
  void StartLease();
  void OnLeaseTick();
  // Gives back the claimed bytes that nothing buffered (or a read under way) fills.
  void TrimHeld();
  // Bytes of this request in memory: its body so far and what is buffered unparsed.
  size_t Buffered() const;
  // Gives back the budget this request holds, once its body and what was decoded from it are gone.
  void ReleaseBody();
  void OnRead(beast::error_code ec);
  // Hands the request read so far to its handler: with its body, or judged from its head with the body unread.
  void Dispatch(bool body_unread);
  // Ends a connection whose request body was left unread: the answer is out; what the client still sends is read
  // and dropped until it stops (or the read time-out, or the stop), so that it gets to read the answer.
  void Linger();
  void DropIncoming();
  // After an answer: the next request, or the connection's end.
  void AfterAnswer(bool keep_alive);
  // While a handler runs, watches the connection: when the client is gone, the request's context ends, so that the
  // handler stops and long-lived answers end. Gone: the connection broke, or the client no longer holds its socket
  // (it closed it, or its process ended) once it closed its sending side or sent its next request early. A client
  // that closes only its sending side and keeps its socket is waiting to read the answer (a whole one or a stream):
  // that request runs to its end, and the connection closes after the answer. Bytes of a next request do not end
  // the context; that request is read once the answer is out.
  void WatchPeer();
  void OnPeerReadable(beast::error_code ec);
  // The socket stays readable (the client's end of stream, or its next request): ends the request's context when
  // the client is gone, otherwise asks again, soon at first and then every peer_check, until the handler is done.
  void CheckPeer();
  // Nobody reads what this connection sends: the request's context ends, and the connection closes once its
  // handler is done.
  void PeerGone();
  // On a worker thread: runs the handler, then hands the answer and what follows it to the connection's strand.
  void RunHandler(Request req, base::CancelFunc cancel, bool keep_alive, unsigned version);
  // On the strand: runs a handler that never blocks and writes its answer.
  void RunInline(Request req, base::CancelFunc cancel, bool keep_alive, unsigned version);
  // Runs the handler; false when it threw (the connection is then dropped).
  bool CallHandler(ResponseWriter& w, Request& req);
  // From a worker thread: the handler is done; answer (nullopt: the client is gone) is written on the strand.
  void Complete(std::optional<std::string> answer, bool keep_alive);
  // On the strand: writes the rest of the answer, then reads the next request or closes.
  void WriteAnswer(std::string bytes, bool keep_alive);
  void Close();
  void SendSimple(int status, std::string_view text);
  // The JSON answer to a large body that waited too long for the budget, after which the connection closes.
  void SendBusy();
  // Answers 503 at once (a request ended before it was served) and closes; what the client still sends is dropped.
  void CutWithAnswer();
  // After CutReading: answers a request under way 503, closes an idle connection; true when it did either.
  bool Cut();
  // On the strand, while reading: bytes of the next request have arrived (parsed, buffered or waiting in the socket).
  bool RequestUnderway();

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  asio::steady_timer budget_timer_;  // bounds the wait for the body budget or its bytes; on the strand only
  asio::steady_timer lease_timer_;   // the lease of the claimed budget; on the strand only
  asio::steady_timer peer_timer_;    // the next CheckPeer; on the strand only
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool reading_ = false;  // touched on the strand only
  bool send_continue_ = false;  // the head asked for "100 Continue"; on the strand only
  // Bytes of the body budget the request holds: taken on the strand, given back by whichever thread ends first with
  // the request (its handler's, or the strand closing the connection).
  std::atomic<size_t> budget_held_{0};
  BodyBudget::Ticket budget_wait_ = 0;  // the claim still waiting for the budget; on the strand only
  // The body being read, all on the strand: the bytes it may hold unclaimed (SIZE_MAX: all of it), the claim its
  // announced length needs (0: chunked, claimed in steps), the bytes the pending read may still bring, whether the
  // claim is in its lease, the bytes buffered at the lease's last tick, and a wait for the body's bytes.
  size_t body_free_ = 0;
  size_t body_need_ = 0;
  size_t body_length_ = 0;  // the announced length, when body_need_ is set
  size_t read_cap_ = 0;
  bool leased_ = false;
  bool lease_cut_ = false;  // the lease's end cancelled the pending read
  size_t lease_base_ = 0;
  bool awaiting_body_ = false;
  bool body_unread_ = false;  // the request being served left its body unread; on the strand only
  bool lingering_ = false;    // dropping what the client still sends (Linger); on the strand only
  size_t linger_left_ = 0;    // the most Linger drops: the unread body's announced rest; on the strand only
  bool cut_ = false;          // the stop cut the request being read (CutReading); on the strand only
  bool watching_ = false;  // on the strand only
  bool peer_gone_ = false;  // the watch found the running request's client gone (PeerGone); on the strand only
  std::chrono::milliseconds peer_wait_{0};  // until CheckPeer asks again; on the strand only
  base::CancelFunc cancel_request_;  // ends the running request's context; on the strand only
  // Bytes of the running request's answer were handed to the socket: set by the handler's thread, read on the strand.
  std::atomic<bool> answer_started_{false};
  std::string answer_;  // the answer being written by WriteAnswer; on the strand only
};

// What a handler writes through: keeps the whole answer and sends it with its length when the handler returns,
// unless the handler flushes, which turns the answer into a chunked stream. On the I/O thread (`inline_answer`)
// nothing may wait for a write, so what a flush would send is kept and goes out with the rest.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Session& session, bool head, unsigned version, bool& keep_alive, bool inline_answer = false)
      : session_(session), head_(head), version_(version), keep_alive_(keep_alive), inline_(inline_answer) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  bool CanFlush() const override { return true; }
  // The bytes still to send once the handler has returned; nullopt when the client is gone.
  std::optional<std::string> Finish();

 private:
  std::string Head(std::optional<size_t> content_length);
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  base::Status SendNow(std::string data);

  Session& session_;
  const bool head_;
  const unsigned version_;
  bool& keep_alive_;
  const bool inline_;
  std::string held_;  // flushed bytes kept back by an inline answer
  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool streaming_ = false;
  std::string body_;
  size_t head_bytes_ = 0;
  std::optional<base::Error> broken_;
};

}  // namespace tolm::gateway::core::httpserver
