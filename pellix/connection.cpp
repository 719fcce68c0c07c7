// Bringing the connection up and down: dial, handshake, the per-connection loops, expected and unexpected
// disconnects, the reconnect loop, logout and the passive switch.
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/executor.h"
#include "base/select.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "pellix/client.h"
#include "pellix/delivery/retry_request.h"
#include "pellix/receive/receiver.h"
#include "pellix/socket/frame_socket.h"
#include "pellix/socket/noise_socket.h"
#include "pellix/store/errors.h"

namespace pellix {

using base::Error;
using base::Fail;

namespace {

// Decides whether a failed first connect is worth repeating in the background. A status error is
// settled by its code alone: 408 and 502 give true, 403 and 505 give false. Failures of the
// network or the dial count as temporary.
bool RetryableConnectError(const Error& err) {
  if (err.As<socket::NetworkError>()) return true;
  if (const auto* status = err.As<socket::ErrWithStatusCode>()) {
    int c = status->StatusCode;
    return c == 408 || (c >= 500 && c <= 504);
  }
  return err.Is(socket::ErrDialFailed);
}


}  // namespace

base::Status Client::Connect() { return ConnectContext(BackgroundEventCtx); }

// Ok doesn't prove a connection: after a retryable failure, with both reconnect settings on, it
// means that the background loop has taken over. Use WaitForConnection to learn the outcome. The
// context is passed on to the connection's loops and the reconnect loop, so it must outlast this
// call; cancelling it ends the reconnect wait.
base::Status Client::ConnectContext(const base::Context& ctx) {
  auto s = connect(ctx);
  if (!s && InitialAutoReconnect && EnableAutoReconnect && RetryableConnectError(s.error())) {
    Log->Errorf("Initial connection failed but reconnecting in background ({})", s.error().Text());
    dispatchLifecycleEvent(events::Event::Make(events::Disconnected{}));
    startAutoReconnect(ctx);
    return base::Ok();
  }
  return s;
}

// The exclusive lock covers the dial and the handshake, so a Disconnect or IsConnected on another
// thread waits until the attempt has finished.
base::Status Client::connect(const base::Context& ctx) {
  std::unique_lock lock(socketLock);
  return connectLocked(ctx);
}

// The caller must hold socketLock exclusively. autoReconnect calls this form directly so that its
// check for an expected disconnect and the dial happen under one lock.
base::Status Client::connectLocked(const base::Context& ctx) {
  if (closing_.Closed()) return Fail(ErrClientIsNil);
  // Set before the dial, so handler registration stays closed even if this first attempt fails.
  nodeHandlersFrozen = true;
  if (Store->Deleted) return Fail(store::ErrDeviceDeleted);
  // A socket that is still held but no longer connected is torn down first, which also gives the
  // old handler queue time to end before a new one starts.
  if (socket_) {
    if (socket_->IsConnected()) return Fail(ErrAlreadyConnected);
    unlockedDisconnect();
  }
  // Both flags belong to the previous connection. Clearing them also wipes out an earlier
  // Disconnect's request, which is why autoReconnect tests expectedDisconnect before it gets here.
  forceAutoReconnect = false;
  expectedDisconnect.Clear();

  std::shared_ptr<http::Client> dial_client;
  {
    std::lock_guard g(httpClientsLock);
    // A device without an ID isn't linked yet and dials with the pre-login client. The pointer is
    // copied under its lock, so exchanging the clients later doesn't affect this dial.
    dial_client = Store->GetID().has_value() ? websocketHTTP : preLoginHTTP;
  }
  std::string url = service_.ChatURL;
  std::string origin = service_.Origin;
  std::string user_agent = UserAgent;
  if (MessengerConfig) {
    url = MessengerConfig->WebsocketURL;
    origin = MessengerConfig->BaseURL;
    user_agent = MessengerConfig->UserAgent;
  }
  auto fs = socket::FrameSocket::New(Log->Sub("Socket"));
  fs->URL = url;
  fs->Options.trust_anchor_pem = service_.TrustAnchorPEM;
  fs->Options.connect = http::WebSocketConnect(dial_client->GetTransport(), url, service_.TrustAnchorPEM);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Origin", origin}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
  // Custom headers override the defaults regardless of case: a custom "origin" replaces the value
  // of "Origin" instead of sending the header twice. Names with no match are appended.
  for (const auto& [name, value] : WebSocketHeaders) {
    bool replaced = false;
    for (auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
        h.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(name, value);
  }
  fs->Options.headers = std::move(headers);
  if (auto s = fs->Connect(ctx); !s) {
    fs->Close(0);
    return s;
  }
  auto queue = doHandshake(fs, keys::NewKeyPair());
  if (!queue) {
    fs->Close(0);
    return Fail(Error::Wrap("noise handshake failed", queue.error()));
  }
  // Shared by the handler queue loop and handlerQueueWait: unlockedDisconnect waits on it to learn
  // that the loop of this connection has ended.
  base::Chan<std::monostate> done(0);
  handlerQueueWait = done;
  // The loops get two contexts: conn_ctx belongs to this frame socket, while ctx is the caller's
  // and can span several connections.
  base::Context conn_ctx = fs->Context();
  // Both loops end with the connection; the destructor ends the connection before it joins them.
  loops_->Go("keepalive", [this, ctx, conn_ctx](const base::Context&) { keepAliveLoop(ctx, conn_ctx); });
  loops_->Go("handler queue", [this, ctx, conn_ctx, q = *queue, done](const base::Context&) {
    handlerQueueLoop(ctx, conn_ctx, q, done);
  });
  return base::Ok();
}

void Client::Disconnect() {
  {
    std::unique_lock lock(socketLock);
    // Set under the lock that autoReconnect holds for its own check, so a loop either sees the
    // request before it dials or has finished dialling before this block runs.
    forceAutoReconnect = false;
    expectedDisconnect.Set();
    unlockedDisconnect();
  }
  // Requests to the phone wait for a message that this connection might still deliver: they end with it.
  if (retryRequests_) retryRequests_->clearDelayedMessageRequests();
  // So does a redelivered copy's wait for the handling of its first copy: it is delivered again later.
  if (receiver_) receiver_->InterruptWaits();
  // Must run after socketLock is released: a loop may need that lock to notice the disconnect and
  // leave, and waiting with it held would block both sides.
  waitForReconnectLoops();
}

void Client::waitForReconnectLoops() {
  // A loop sees the expected disconnect in its wait, or under the socket lock before it dials, and ends. One that
  // is dialling now ends once its connect returns. A loop that called us (from its hook) is not waited for.
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(reconnectLoops_->mu);
  reconnectLoops_->left.wait(lock, [&] {
    const auto& running = reconnectLoops_->running;
    // Done when the loops still running all belong to this thread. With two running and one of
    // them ours, 2 differs from 1 and the wait goes on; once the other leaves, 1 equals 1. With
    // none running, 0 equals 0 and it returns at once.
    return running.size() == running.count(me);
  });
}

// The caller must hold socketLock exclusively. Since socket_ is emptied here, a later onDisconnect
// for the old socket no longer matches and is ignored.
void Client::unlockedDisconnect() {
  if (socket_) {
    socket_->Stop(true, false);
    socket_ = nullptr;
    clearResponseWaiters(xmlStreamEndNode());
  }
  if (handlerQueueWait) {
    // The wait is bounded so that a slow node handler can't block the caller, and the lock it
    // holds, forever. After a time-out the channel is kept, so the next disconnect waits on it
    // again unless a new connection has replaced it.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(Timing.HandlerQueueWait);
    auto r = handlerQueueWait->Recv(ctx);
    cancel();
    if (r) {
      handlerQueueWait.reset();
    } else {
      Log->Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

// Closes the connection in order to get a new one. socket_ is left in place so that onDisconnect
// still recognises it, and forceAutoReconnect makes that local close count as a reason to
// reconnect.
void Client::ResetConnection() {
  std::unique_lock lock(socketLock);
  forceAutoReconnect = true;
  if (socket_) {
    socket_->Stop(true, true);
    clearResponseWaiters(xmlStreamEndNode());
  }
}

void Client::onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  std::unique_lock lock(socketLock);
  // A late report from a socket that was already replaced or dropped must not take down the
  // current connection.
  if (socket_ != ns) {
    Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_ = nullptr;
  clearResponseWaiters(xmlStreamEndNode());
  bool reconnect = false;
  // An expected disconnect rules out the reconnect. Otherwise a remote close reconnects, and a
  // local one does so only after ResetConnection. The exchange clears the force flag in either
  // case, so it can't carry over to a later close.
  if (!expectedDisconnect.IsSet()) {
    bool forced = forceAutoReconnect.exchange(false);
    reconnect = remote || forced;
  }
  if (reconnect) {
    Log->Debugf("Emitting Disconnected event");
    dispatchLifecycleEvent(events::Event::Make(events::Disconnected{}));
    // This only posts a task. The loop can't run here, because it takes socketLock itself and this
    // method still holds it.
    startAutoReconnect(ctx);
  } else if (remote) {
    Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::startAutoReconnect(const base::Context& ctx) {
  // The task holds a weak pointer, so a queued reconnect doesn't keep the client alive.
  tasks_->Post([weak = weak_from_this(), ctx] { autoReconnect(weak, ctx); });
}

// Registers the current thread as running a reconnect loop for as long as the object lives. It
// shares ownership of the bookkeeping, so leaving still works after the client is gone.
Client::ReconnectLoops::Running::Running(std::shared_ptr<ReconnectLoops> loops) : loops_(std::move(loops)) {
  std::lock_guard g(loops_->mu);
  loops_->running.insert(std::this_thread::get_id());
}

Client::ReconnectLoops::Running::~Running() {
  std::lock_guard g(loops_->mu);
  // Erases through an iterator to remove a single entry; erasing by key would also drop other
  // entries of the same thread.
  loops_->running.erase(loops_->running.find(std::this_thread::get_id()));
  loops_->left.notify_all();
}

void Client::autoReconnect(const std::weak_ptr<Client>& weak, const base::Context& ctx) {
  std::optional<ReconnectLoops::Running> running;  // declared first: it leaves after `self` is gone
  auto self = weak.lock();
  if (!self) return;
  running.emplace(self->reconnectLoops_);
  if (!self->EnableAutoReconnect || !self->Store->GetID().has_value()) return;
  for (;;) {
    // The delay grows linearly and is computed before the count goes up: with a step of 2 s and a
    // count of 0, the waits are 0, 2, 4 s and so on until a successful login resets the count.
    auto delay = self->Timing.ReconnectStep * self->AutoReconnectErrors.load();
    self->Log->Debugf("Automatically reconnecting after {}", base::FormatDuration(delay));
    ++self->AutoReconnectErrors;
    base::Timer timer(delay);
    base::RecvCase<base::SteadyTime> fired(timer.C());
    base::RecvCase<std::monostate> expected(self->expectedDisconnect.Wait());
    base::RecvCase<std::monostate> closing(self->closing_);
    // The logger is copied because the client may be destroyed during the wait, and the messages
    // after it still need one.
    auto log = self->Log;
    // The wait does not keep the client alive: letting go of it closes `closing`.
    self.reset();
    // The index follows the argument order: 0 for the timer, 1 for an expected disconnect, 2 for
    // the closing client. No result means that the context ended.
    auto which = base::Select(ctx, fired, expected, closing);
    if (!which || *which == 2) {
      log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    if (*which == 1) {
      log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    self = weak.lock();
    if (!self) return;
    base::Status s;
    {
      // Checked under the socket lock: a Disconnect that has already taken it is not undone by this connect.
      std::unique_lock lock(self->socketLock);
      if (self->expectedDisconnect.IsSet()) {
        log->Debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
      s = self->connectLocked(ctx);
    }
    // The loop's work ends with an open connection; a later drop starts a new loop through
    // onDisconnect.
    if (s) return;
    if (s.error().Is(ErrClientIsNil)) return;
    if (s.error().Is(ErrAlreadyConnected)) {
      log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    // A Disconnect that was waiting for socketLock during the dial may have got in since the lock
    // was released.
    if (self->expectedDisconnect.IsSet()) {
      log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log->Errorf("Error reconnecting after autoreconnect sleep: {}", s.error().Text());
    // Without a hook the attempts go on. The hook runs without socketLock and may call Disconnect,
    // which doesn't wait for a loop on its own thread.
    if (self->AutoReconnectHook && !self->AutoReconnectHook(s.error())) {
      log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

// Reports the socket only; login may still be pending, which is why WaitForConnection also tests
// isLoggedIn.
bool Client::IsConnected() const {
  std::shared_lock lock(socketLock);
  return socket_ && socket_->IsConnected();
}

base::Chan<std::monostate> Client::getSocketWaitChan() {
  std::shared_lock lock(socketLock);
  return socketWait;
}

void Client::closeSocketWaitChan() {
  std::unique_lock lock(socketLock);
  // Closing wakes every thread that holds the old channel. A closed channel stays closed, so later
  // waiters need a new one.
  socketWait.Close();
  socketWait = base::Chan<std::monostate>(0);
}

bool Client::WaitForConnection(std::chrono::milliseconds timeout) {
  base::Timer timer(timeout);
  std::shared_lock lock(socketLock);
  while (!(socket_ && socket_->IsConnected() && isLoggedIn.load())) {
    // Copied under the same lock as the test above. If closeSocketWaitChan runs between the unlock
    // and the select, this copy is already closed and the wake-up isn't lost.
    auto wait = socketWait;
    lock.unlock();
    base::RecvCase<std::monostate> fired(wait);
    base::RecvCase<base::SteadyTime> expired(timer.C());
    base::RecvCase<std::monostate> expected(expectedDisconnect.Wait());
    auto which = base::Select(base::Context::Background(), fired, expired, expected);
    // Only a wake-up leads to another test. The one timer covers all rounds together, and a
    // disconnect that is already expected gives false without waiting for the time-out.
    if (!which || *which != 0) return false;
    lock.lock();
  }
  return true;
}

// The service is told first, as that needs the live connection. If the request fails, connection
// and record stay as they were, so the logout can be tried again. If only the deletion fails, the
// device is already removed on the service and disconnected.
base::Status Client::Logout(const base::Context& ctx) {
  // A Messenger login is not a companion of a phone, so there is no companion to remove.
  if (MessengerConfig) return Fail(Error::New("can't logout with Messenger credentials"));
  auto own = Store->GetID();
  if (!own) return Fail(ErrNotLoggedIn);
  binary::Node remove{"remove-companion-device", {{"jid", *own}, {"reason", std::string("user_initiated")}}, {}};
  auto r = sendIQ(ctx, infoQuery{.Namespace = "md", .Type = "set", .To = types::ServerJID,
                                 .Content = binary::NodeList{remove}});
  if (!r) return Fail(Error::Wrap("error sending logout request", r.error()));
  Disconnect();
  if (auto s = Store->Delete(ctx); !s) return Fail(Error::Wrap("error deleting data from store", s.error()));
  return base::Ok();
}

// The request is expressed by the child's tag: false sends "active", which postLogin uses after
// each login. It waits for the answer, so don't call it from a node handler.
base::Status Client::SetPassive(const base::Context& ctx, bool passive) {
  binary::Node child{passive ? "passive" : "active", {}, {}};
  auto r = sendIQ(ctx, infoQuery{.Namespace = "passive", .Type = "set", .To = types::ServerJID,
                                 .Content = binary::NodeList{child}});
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace pellix
