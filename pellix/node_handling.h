// What a node handler may know of the node it runs for, carried in the context it is handed: the context of the
// connection the node came on (its end, from either side, ends what only this node waits for), and a way to let the
// connection's later nodes go on while the handler waits for a handling that is not its own.
#pragma once

#include <variant>

#include "base/chan.h"
#include "base/context.h"

namespace pellix {

class NodeHandling {
 public:
  explicit NodeHandling(base::Context connection) : connection_(std::move(connection)) {}

  // The handling of `ctx`'s node, or null outside a node handler.
  static const NodeHandling* Of(const base::Context& ctx) { return ctx.Value(Key()); }
  // `ctx` with this handling in it, for the node's handler.
  base::Context In(const base::Context& ctx) const { return ctx.WithValue(Key(), *this); }

  const base::Context& Connection() const { return connection_; }
  // The handler is about to wait for another handling: the queue hands the connection's later nodes to a fresh
  // lane instead of holding them behind it. Safe to call more than once.
  void StepAside() const { steppedAside_.Close(); }
  // Closed once the handler stepped aside.
  const base::Chan<std::monostate>& SteppedAside() const { return steppedAside_; }

 private:
  static const base::ContextKey<NodeHandling>& Key() {
    static const base::ContextKey<NodeHandling> key;
    return key;
  }

  base::Context connection_;
  base::Chan<std::monostate> steppedAside_{0};  // copies share one channel
};

}  // namespace pellix
