// Info queries: ids, waiters registered before sending, matching of answers, time-outs and the one resend after a
// reconnect.
#include "base/select.h"
#include "base/timer.h"
#include "pellix/client.h"
#include "pellix/socket/noise_socket.h"

namespace pellix {

using base::Fail;

namespace {

// A node with either tag means the connection ended before an answer came, so sendIQ and
// retryFrame test for it before they read the node as an answer.
bool IsStreamEnd(const binary::Node& node) { return node.Tag == "xmlstreamend" || node.Tag == "stream:error"; }

// Waits for the waiter's node, the time-out (0: none) or the context.
base::Result<binary::Node> Await(const base::Context& ctx, const base::Chan<binary::Node>& waiter,
                                 std::chrono::milliseconds timeout) {
  auto [wctx, cancel] = timeout.count() > 0 ? ctx.WithTimeout(timeout) : ctx.WithCancel();
  auto r = waiter.Recv(wctx);
  cancel();
  if (!r) {
    // The outer context is asked first: if it ended, its own error goes back. If it is still live,
    // only the derived deadline can have passed, which is the time-out.
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  // A waiter that was cancelled gives no node; it counts as the end of the stream.
  if (!r->has_value()) return xmlStreamEndNode();
  return std::move(**r);
}

}  // namespace

// Tells retryFrame when a resend is pointless. A code other than "401" does not settle it: code
// "500" with a conflict child of type "replaced" still gives true, while a plain "xmlstreamend"
// gives false at once.
bool isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto code = node.Attrs.find("code");
  if (code != node.Attrs.end()) {
    if (const auto* s = std::get_if<std::string>(&code->second); s && *s == "401") return true;
  }
  const auto& conflict = node.GetChildByTag({"conflict"});
  auto type = conflict.Attrs.find("type");
  if (type == conflict.Attrs.end()) return false;
  const auto* t = std::get_if<std::string>(&type->second);
  return t && (*t == "replaced" || *t == "device_removed");
}

// Without an error child, Code and Text keep their defaults and the caller has only RawNode to go
// by.
IQError parseIQError(const binary::Node& node) {
  IQError e;
  e.RawNode = node;
  auto [child, found] = node.GetOptionalChildByTag({"error"});
  if (found) {
    e.ErrorNode = child;
    auto ag = child.AttrGetter();
    e.Code = static_cast<int>(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
  }
  return e;
}

std::string Client::generateRequestID() { return uniqueID + std::to_string(++idCounter); }

// Has to run before the frame is sent, or a quick answer would find no waiter and receiveResponse
// would turn it down. The map and the caller hold the same channel; registering an id again
// replaces the earlier waiter.
base::Chan<binary::Node> Client::waitResponse(const std::string& id) {
  base::Chan<binary::Node> ch(1);
  std::lock_guard g(responseWaitersLock);
  responseWaiters[id] = ch;
  return ch;
}

// For a wait that is given up after a failed send or time-out. The entry is erased by id alone,
// whichever channel is registered under it.
void Client::cancelResponse(const std::string& id, const base::Chan<binary::Node>& ch) {
  ch.Close();
  std::lock_guard g(responseWaitersLock);
  responseWaiters.erase(id);
}

// Returns true when the node was taken by a waiter; its content has then been moved out and the
// caller must not read it. On false the node is untouched and can be handled elsewhere.
bool Client::receiveResponse(const base::Context& ctx, binary::Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto id = node.Attrs.find("id");
  if (id == node.Attrs.end()) return false;
  const auto* text = std::get_if<std::string>(&id->second);
  if (!text) return false;
  std::optional<base::Chan<binary::Node>> waiter;
  {
    std::lock_guard g(responseWaitersLock);
    auto it = responseWaiters.find(*text);
    if (it == responseWaiters.end()) return false;
    waiter = it->second;
    // Erasing under the lock makes a waiter good for one answer: a second node with the same id
    // finds nothing and returns false.
    responseWaiters.erase(it);
  }
  // The slot is always free, so this never waits: the frame path must not block. The answer is the waiter's alone
  // (a usync answer may list a thousand users), so it moves instead of being copied.
  (void)ctx;
  (void)waiter->TrySend(std::move(node));
  return true;
}

void Client::clearResponseWaiters(const binary::Node& node) {
  std::lock_guard g(responseWaitersLock);
  for (auto& [id, ch] : responseWaiters) {
    // Each waiter gets its own copy of the node, so sendIQ can tell an auth error from a plain
    // disconnect. A channel that cannot take it is closed, which Await reports as the end of the
    // stream.
    if (!ch.TrySend(node)) ch.Close();
  }
  responseWaiters.clear();
}

// The query is taken by reference because the id filled in here is needed again by sendIQ for its
// resend. Callers must look at sent before they wait: after a failed send the returned waiter is
// already closed.
Client::AsyncIQ Client::sendIQAsyncAndGetData(const base::Context& ctx, infoQuery& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  auto waiter = waitResponse(query.ID);
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.emplace("smax_id", query.SMaxID);
  if (!query.To.IsEmpty()) attrs.emplace("to", query.To);
  if (!query.Target.IsEmpty()) attrs.emplace("target", query.Target);
  // The content moves into the node (a usync list may hold a thousand users); a retry resends the encoded bytes.
  auto sent = sendNodeAndGetData(ctx, binary::Node{"iq", std::move(attrs), std::move(query.Content)});
  if (!sent) cancelResponse(query.ID, waiter);
  return AsyncIQ{std::move(waiter), std::move(sent)};
}

base::Result<base::Chan<binary::Node>> Client::sendIQAsync(const base::Context& ctx, infoQuery query) {
  auto r = sendIQAsyncAndGetData(ctx, query);
  if (!r.sent) return Fail(r.sent.error());
  return std::move(r.waiter);
}

// There is no resend on this path: if the stream ends, the caller receives the stream-end node as
// a successful result and has to check for it. A time-out of zero or less means the default.
base::Result<binary::Node> Client::sendNodeAndWaitResponse(const base::Context& ctx, const binary::Node& node,
                                                           std::chrono::milliseconds timeout) {
  std::string id = node.AttrGetter().OptionalString("id");
  auto waiter = waitResponse(id);
  if (auto sent = sendNodeAndGetData(ctx, node); !sent) {
    cancelResponse(id, waiter);
    return Fail(sent.error());
  }
  auto got = Await(ctx, waiter, timeout.count() > 0 ? timeout : Timing.DefaultIQTimeout);
  if (!got) cancelResponse(id, waiter);
  return got;
}

base::Result<binary::Node> Client::sendIQ(const base::Context& ctx, infoQuery query) {
  // Only zero selects the default. A negative time-out reaches Await unchanged and waits without a
  // deadline, until an answer, a disconnect or the end of the context.
  if (query.Timeout.count() == 0) query.Timeout = Timing.DefaultIQTimeout;
  auto sent = sendIQAsyncAndGetData(ctx, query);
  if (!sent.sent) return Fail(sent.sent.error());
  auto got = Await(ctx, sent.waiter, query.Timeout);
  if (!got) return got;
  binary::Node res = std::move(*got);
  if (IsStreamEnd(res)) {
    if (query.NoRetry) return Fail(MakeDisconnectedError("info query", res));
    // The resend uses the encoded bytes kept from the first send, since the query's content was
    // moved into the node. They carry the same id, so query.ID still matches the answer.
    auto retried = retryFrame(ctx, "info query", query.ID, res, query.Timeout, *sent.sent);
    if (!retried) return retried;
    res = std::move(*retried);
  }
  auto type = res.AttrGetter().OptionalString("type");
  if (res.Tag == "iq" && type == "result") return res;
  if (res.Tag == "iq" && type == "error") return Fail(MakeIQError(parseIQError(res)));
  // Reached by an "ack", which receiveResponse also matches, and by an "iq" whose type is neither
  // result nor error; the error then holds just the raw node.
  return Fail(MakeIQError(IQError{.RawNode = res}));
}

base::Result<binary::Node> Client::retryFrame(const base::Context& ctx, const std::string& action,
                                              const std::string& id, const binary::Node& interrupted,
                                              std::chrono::milliseconds timeout, const Bytes& data) {
  if (isAuthErrorDisconnect(interrupted)) {
    Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error",
                id, action, logNode(interrupted));
    return Fail(MakeDisconnectedError(action, interrupted));
  }
  Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id, action,
              logNode(interrupted));
  // The wait for the reconnect has its own limit, and Await below starts the full time-out again.
  // A query can thus take about twice its time-out plus ResendWait.
  if (!WaitForConnection(Timing.ResendWait)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", action, id);
    return Fail(MakeDisconnectedError(action, interrupted));
  }
  std::shared_ptr<socket::NoiseSocket> sock;
  {
    std::shared_lock lock(socketLock);
    // Copying the pointer keeps the socket alive after the lock is released, so the send does not
    // hold socketLock. It may be null if the connection dropped again after the wait.
    sock = socket_;
  }
  if (!sock) return Fail(ErrNotConnected);
  // The first waiter left the map when the disconnect was delivered, so the id needs a new one,
  // again before the frame goes out.
  auto waiter = waitResponse(id);
  if (auto s = sock->SendFrame(ctx, data); !s) {
    cancelResponse(id, waiter);
    return Fail(s.error());
  }
  auto got = Await(ctx, waiter, timeout);
  if (!got) return got;
  if (!IsStreamEnd(*got)) return got;
  Log->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", action, id,
              logNode(*got));
  // A second disconnect ends the query here, which limits it to one resend; the suffix in the
  // action shows which attempt failed.
  return Fail(MakeDisconnectedError(action + " (retry)", *got));
}

}  // namespace pellix
