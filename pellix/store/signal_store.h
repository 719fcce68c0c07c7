// The Signal engine's store callbacks over one device, for the requests of one context.
#pragma once

#include <signal/signal_protocol.h>

#include "base/context.h"
#include "pellix/store/device.h"
#include "pellix/util/signal/context.h"
#include "pellix/util/signal/engine.h"

namespace pellix::store {

// The engine's address of a device: its Signal user name and device id.
inline signal::Address SignalAddressOf(const types::JID& jid) {
  auto a = jid.SignalAddress();
  return {a.Name, static_cast<int32_t>(a.DeviceID)};
}

// Lives for one batch of engine calls: every callback runs the device's operation with `ctx` (so a session cache or
// a transaction the context carries applies), and a failure reaches the engine call's caller as its error.
class SignalStore {
 public:
  SignalStore(Device& device, const signal::Context& signal_ctx, base::Context ctx);
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal::StoreContext& Store() { return store_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  Device& device_;
  base::Context ctx_;
  signal::StoreContext store_;
};

}  // namespace pellix::store
