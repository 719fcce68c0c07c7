// The client's Signal state: one library context and one short lock under which every read-modify-write of the
// device's sessions, sender keys and identities runs. The send path, the receive path and the retry handlers all come
// through here, so a decryption can never load a session that a concurrent encryption batch is about to write back
// (which would roll one of the two ratchet steps back).
//
// Lock order: the send lock -> signalLock -> a SQLite transaction. signalLock is held only while Signal state is read,
// changed and written: never across a network wait (fetch bundles and device lists first, then lock and check again)
// and never across an event dispatch (collect the events, dispatch them after the call returns).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/store/device.h"
#include "pellix/store/signal_store.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "pellix/util/signal/context.h"
#include "pellix/util/signal/engine.h"

namespace pellix {

class SignalState {
 public:
  explicit SignalState(std::shared_ptr<store::Device> device);
  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  const signal::Context& Context() const { return context_; }

  // What a caller may do while it holds the lock: drive the engine over the device's stores with the context of the
  // call (a session cache or a transaction it carries applies), and delete sessions and identities in the same step.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    const base::Context& Ctx() const { return ctx_; }
    signal::StoreContext& Engine() { return store_.Store(); }
    store::Device& Device() { return device_; }

    // Forgets the session with the address (also in the batch's cache, when there is one).
    base::Status DeleteSession(const signal::Address& address);
    // Forgets the peer's identity key and session, so that its new identity is trusted on first use again. The
    // identity-change event is the caller's to dispatch, after the lock is released.
    base::Status ClearIdentity(const signal::Address& address);

   protected:
    Locked(store::Device& device, const signal::Context& context, base::Context ctx);

   private:
    friend class SignalState;
    store::Device& device_;
    base::Context ctx_;
    store::SignalStore store_;

   protected:
    // Of a batch: per address text, whether a session is known (stored when it began, or made or deleted since).
    std::unordered_map<std::string, bool> found_;
  };

  // One batch of encryptions: the sessions of all its addresses were read in one query when the batch began; the
  // sessions it changes are written back in one batch when it ends.
  class EncryptionBatch : public Locked {
   public:
    // Whether a session is known for the address: stored when the batch began, or made inside it.
    base::Result<bool> HasSession(const signal::Address& address);
    // Starts a session from a fetched bundle.
    base::Status ProcessBundle(const signal::Address& address, const signal::PreKeyBundle& bundle);
    base::Result<signal::Ciphertext> Encrypt(const signal::Address& address, ByteView plaintext);

   private:
    friend class SignalState;
    EncryptionBatch(store::Device& device, const signal::Context& context, store::CachedSessions cached);
  };

  // The addresses among these that have no stored session, read without the lock: the devices whose bundles a send
  // fetches before it starts its batch (which checks again).
  base::Result<std::vector<signal::Address>> WithoutSession(const base::Context& ctx,
                                                            const std::vector<signal::Address>& addresses);

  // Under the lock: prefetch the sessions of the addresses, run fn, and write back what it changed. When fn fails,
  // nothing it changed in the cache is written and its error is returned.
  base::Status EncryptBatch(const base::Context& ctx, const std::vector<signal::Address>& addresses,
                            const std::function<base::Status(EncryptionBatch&)>& fn);
  // Under the lock and inside one decryption transaction of the store: fn's changes to Signal state and whatever it
  // saves with the transaction's context are committed together, or not at all.
  base::Status DecryptionTxn(const base::Context& ctx, const std::function<base::Status(Locked&)>& fn);
  // Under the lock, for any other read-modify-write (sender keys, a single decryption without the buffer).
  base::Status Run(const base::Context& ctx, const std::function<base::Status(Locked&)>& fn);

  base::Status DeleteSession(const base::Context& ctx, const signal::Address& address);
  // Moves the sessions and identities stored under a phone number to its LID.
  base::Status MigratePNToLID(const base::Context& ctx, const types::JID& pn, const types::JID& lid);

  // How many callers are waiting for the lock right now.
  size_t Waiting() const { return waiting_.load(); }

 private:
  std::unique_lock<std::mutex> Hold();
  base::Status CheckDevice() const;

  const std::shared_ptr<store::Device> device_;
  const signal::Context context_;
  std::atomic<size_t> waiting_{0};
  // Guards every read-modify-write of the device's Signal state (sessions, sender keys, identities) and the session
  // cache of the batch in progress. Taken after the send lock and before any SQLite transaction.
  std::mutex signalLock;
};

}  // namespace pellix
