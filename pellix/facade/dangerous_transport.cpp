// The facade over the connection, frames, requests and keep-alive of the client's core.
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix::facade {

// Exposes the single steps of a connection: opening it, the handshake, taking in frames, matching
// requests with responses, keep-alive and disconnecting. Most methods only forward to the client,
// while a few do a little work of their own. The node queue ties the steps together: DoHandshake
// returns one, MakeFrameHandler and HandleFrame take one for incoming frames, and HandlerQueueLoop
// takes one too. Only the two getters for the own ids allow for a missing client.
void DangerousInternalClient::SetTransport(http::Transport transport, const SetProxyOptions& opt) {
  c->applyTransport(std::move(transport), opt);
}

base::Chan<std::monostate> DangerousInternalClient::GetSocketWaitChan() { return c->getSocketWaitChan(); }

void DangerousInternalClient::CloseSocketWaitChan() { c->closeSocketWaitChan(); }

types::JID DangerousInternalClient::GetOwnID() const {
  // A missing client or store gives an empty JID, the same value as a store without an id, so
  // callers cannot tell these cases apart. The test of c must come first, since c->Store reads
  // through it.
  if (c == nullptr || !c->Store) return {};
  return c->Store->GetID().value_or(types::JID{});
}

types::JID DangerousInternalClient::GetOwnLID() const {
  if (c == nullptr || !c->Store) return {};
  return c->Store->GetLID();
}

std::string DangerousInternalClient::GetUserAgent() const {
  // A set MessengerConfig wins outright: its UserAgent is returned even if it is empty, and the
  // client's own is used only when there is no config.
  return c->MessengerConfig ? c->MessengerConfig->UserAgent : c->UserAgent;
}

base::Status DangerousInternalClient::Connect(const base::Context& ctx) { return c->connect(ctx); }

// Goes to connectLocked, while Connect goes to connect, so the two are not interchangeable.
base::Status DangerousInternalClient::UnlockedConnect(const base::Context& ctx) { return c->connectLocked(ctx); }

void DangerousInternalClient::OnDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns,
                                           bool remote) {
  c->onDisconnect(ctx, ns, remote);
}

void DangerousInternalClient::ExpectDisconnect() { c->expectDisconnect(); }

void DangerousInternalClient::ResetExpectedDisconnect() {
  // Two pieces of state are reset, not just the one in the method's name: a request to force the
  // reconnect is dropped as well.
  c->forceAutoReconnect = false;
  c->expectedDisconnect.Clear();
}

bool DangerousInternalClient::IsExpectedDisconnect() const { return c->expectedDisconnect.IsSet(); }

// autoReconnect is static and gets a weak pointer, so this argument does not keep the client
// alive. The pointer is empty unless a shared_ptr owns the client.
void DangerousInternalClient::AutoReconnect(const base::Context& ctx) { Client::autoReconnect(c->weak_from_this(), ctx); }

void DangerousInternalClient::UnlockedDisconnect() { c->unlockedDisconnect(); }

DangerousInternalClient::FrameHandler DangerousInternalClient::MakeFrameHandler(NodeQueue queue) {
  // The Overflow is made once per handler, not per frame, so all frames through one handler share
  // it, and another MakeFrameHandler call starts with a fresh one. Capturing c and not this means
  // the handler does not refer to the facade object.
  return [c = c, queue = std::move(queue), overflow = std::make_shared<Overflow>()](const base::Context& ctx,
                                                                                  Bytes frame) {
    c->handleFrame(ctx, std::move(frame), queue, overflow);
  };
}

void DangerousInternalClient::HandleFrame(const base::Context& ctx, Bytes data, const NodeQueue& queue,
                                          const std::shared_ptr<Overflow>& overflow) {
  c->handleFrame(ctx, std::move(data), queue, overflow);
}

void DangerousInternalClient::HandlerQueueLoop(const base::Context& evtCtx, const base::Context& connCtx,
                                               NodeQueue queue, base::Chan<std::monostate> closeWait) {
  c->handlerQueueLoop(evtCtx, connCtx, std::move(queue), std::move(closeWait));
}

SentPayload DangerousInternalClient::SendNodeAndGetData(const base::Context& ctx, const binary::Node& node) {
  return c->sendNodeAndGetData(ctx, node);
}

base::Status DangerousInternalClient::SendNode(const base::Context& ctx, const binary::Node& node) {
  return c->sendNode(ctx, node);
}

bool DangerousInternalClient::DispatchEvent(const events::Event& evt) { return c->dispatchEvent(evt); }

std::string DangerousInternalClient::GetUnifiedSessionID() const { return c->getUnifiedSessionID(); }

void DangerousInternalClient::SendUnifiedSession() { c->sendUnifiedSession(); }

void DangerousInternalClient::HandleStreamError(const base::Context& ctx, const binary::Node& node) {
  c->handleStreamError(ctx, node);
}

void DangerousInternalClient::HandleIB(const base::Context& ctx, const binary::Node& node) { c->handleIB(ctx, node); }

void DangerousInternalClient::HandleConnectFailure(const base::Context& ctx, const binary::Node& node) {
  c->handleConnectFailure(ctx, node);
}

void DangerousInternalClient::HandleConnectSuccess(const base::Context& ctx, const binary::Node& node) {
  c->handleConnectSuccess(ctx, node);
}

base::Result<DangerousInternalClient::NodeQueue> DangerousInternalClient::DoHandshake(
    const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeralKP) {
  return c->doHandshake(fs, ephemeralKP);
}

void DangerousInternalClient::KeepAliveLoop(const base::Context& ctx, const base::Context& connCtx) {
  c->keepAliveLoop(ctx, connCtx);
}

std::pair<bool, bool> DangerousInternalClient::SendKeepAlive(const base::Context& ctx) { return c->sendKeepAlive(ctx); }

std::string DangerousInternalClient::GenerateRequestID() { return c->generateRequestID(); }

void DangerousInternalClient::ClearResponseWaiters(const binary::Node& node) { c->clearResponseWaiters(node); }

base::Chan<binary::Node> DangerousInternalClient::WaitResponse(const std::string& reqID) {
  return c->waitResponse(reqID);
}

// Takes the channel as well as the id, so keep what WaitResponse returned for that id.
void DangerousInternalClient::CancelResponse(const std::string& reqID, const base::Chan<binary::Node>& ch) {
  c->cancelResponse(reqID, ch);
}

bool DangerousInternalClient::ReceiveResponse(const base::Context& ctx, const binary::Node& data) {
  // data is const, so receiveResponse is given a local copy to work on.
  binary::Node node = data;
  return c->receiveResponse(ctx, node);
}

DangerousInternalClient::AsyncIQ DangerousInternalClient::SendIQAsyncAndGetData(const base::Context& ctx,
                                                                                infoQuery query) {
  return c->sendIQAsyncAndGetData(ctx, query);
}

base::Result<base::Chan<binary::Node>> DangerousInternalClient::SendIQAsync(const base::Context& ctx, infoQuery query) {
  return c->sendIQAsync(ctx, std::move(query));
}

base::Result<binary::Node> DangerousInternalClient::SendIQ(const base::Context& ctx, infoQuery query) {
  return c->sendIQ(ctx, std::move(query));
}

base::Result<binary::Node> DangerousInternalClient::RetryFrame(const base::Context& ctx, const std::string& reqType,
                                                               const std::string& id, const Bytes& data,
                                                               const binary::Node& origResp,
                                                               std::chrono::milliseconds timeout) {
  // The client takes the data last, after origResp and timeout, while this method takes it right
  // after the id.
  return c->retryFrame(ctx, reqType, id, origResp, timeout, data);
}

}  // namespace pellix::facade
