// Direct access to the client's protocol steps, for code outside the library that drives one step itself. Every
// method is the client's own operation of the same name (first letter in lower case), called with the same
// arguments, its results returned unchanged: the facade keeps no state, takes no lock of its own and checks nothing
// beyond what the operation itself checks. Calling handlers, loops or connection steps out of their usual order is
// the caller's affair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "pellix/client.h"

namespace pellix::facade {

class DangerousInternalClient {
 public:
  // The client's own helper records, as its operations take and return them.
  using NodeQueue = Client::NodeQueue;
  // The queue that frames go to when the handler queue is full (one per connection); see MakeFrameHandler.
  using Overflow = Client::Overflow;
  using AsyncIQ = Client::AsyncIQ;
  using FrameHandler = std::function<void(const base::Context&, Bytes)>;

  // The client outlives the facade; the facade does not own it.
  explicit DangerousInternalClient(Client* c) : c(c) {}

  // Wire and transport.
  void SetTransport(http::Transport transport, const SetProxyOptions& opt);
  base::Chan<std::monostate> GetSocketWaitChan();
  void CloseSocketWaitChan();
  // The empty JID when there is no client or the device is not paired.
  types::JID GetOwnID() const;
  types::JID GetOwnLID() const;
  std::string GetUserAgent() const;
  base::Status Connect(const base::Context& ctx);
  // The caller holds the client's socket lock.
  base::Status UnlockedConnect(const base::Context& ctx);
  void OnDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  // Touch only atomics and the event: any thread, any time.
  void ExpectDisconnect();
  void ResetExpectedDisconnect();
  bool IsExpectedDisconnect() const;
  void AutoReconnect(const base::Context& ctx);
  // The caller holds the client's socket lock.
  void UnlockedDisconnect();
  // Every handler made by one call shares one overflow, so the frames it hands on keep their order.
  FrameHandler MakeFrameHandler(NodeQueue queue);
  void HandleFrame(const base::Context& ctx, Bytes data, const NodeQueue& queue,
                   const std::shared_ptr<Overflow>& overflow);
  void HandlerQueueLoop(const base::Context& evtCtx, const base::Context& connCtx, NodeQueue queue,
                        base::Chan<std::monostate> closeWait);
  base::Result<Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  bool DispatchEvent(const events::Event& evt);
  std::string GetUnifiedSessionID() const;
  void SendUnifiedSession();
  void HandleStreamError(const base::Context& ctx, const binary::Node& node);
  void HandleIB(const base::Context& ctx, const binary::Node& node);
  void HandleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void HandleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  base::Result<NodeQueue> DoHandshake(const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeralKP);
  void KeepAliveLoop(const base::Context& ctx, const base::Context& connCtx);
  // (isSuccess, shouldContinue).
  std::pair<bool, bool> SendKeepAlive(const base::Context& ctx);
  std::string GenerateRequestID();
  void ClearResponseWaiters(const binary::Node& node);
  base::Chan<binary::Node> WaitResponse(const std::string& reqID);
  void CancelResponse(const std::string& reqID, const base::Chan<binary::Node>& ch);
  bool ReceiveResponse(const base::Context& ctx, const binary::Node& data);
  base::Result<AsyncIQ> SendIQAsyncAndGetData(const base::Context& ctx, infoQuery query);
  base::Result<base::Chan<binary::Node>> SendIQAsync(const base::Context& ctx, infoQuery query);
  base::Result<binary::Node> SendIQ(const base::Context& ctx, infoQuery query);
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& reqType, const std::string& id,
                                        const binary::Node& origResp, std::chrono::milliseconds timeout,
                                        const Bytes& data);

  // Sending and media.
  // Whether a send attaches a reporting token to the message.
  bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const;

  // Receiving and app-state sync.
  base::Result<appstate::PatchList> FetchAppStatePatches(const base::Context& ctx, std::string_view name,
                                                         uint64_t fromVersion, bool snapshot);

 private:
  Client* c;
};

}  // namespace pellix::facade
