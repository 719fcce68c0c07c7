/*
 * Serializes work on the device's Signal state. The calls that change it first check the device,
 * then take the lock through Hold, and only then touch the store. EncryptBatch, DecryptionTxn and
 * Run lend their callback an object that lives on the stack for that one call, so the callback
 * must not keep a reference to it. The mutex is not recursive: a callback works through the object
 * it was given and must not call back into a method that locks.
 */
#include "pellix/signal_state.h"

#include <utility>

namespace pellix {

using base::Error;
using base::Fail;

SignalState::SignalState(std::shared_ptr<store::Device> device) : device_(std::move(device)) {}

std::unique_lock<std::mutex> SignalState::Hold() {
  // Counted only until the lock is obtained, so the current holder is not included.
  waiting_.fetch_add(1);
  std::unique_lock lock(signalLock);
  waiting_.fetch_sub(1);
  return lock;
}

base::Status SignalState::CheckDevice() const {
  if (!device_) return Fail(Error::New("client has no device store"));
  return base::Ok();
}

// The store is built from ctx_, because ctx has been moved from by then; this relies on ctx_ being
// declared before store_.
SignalState::Locked::Locked(store::Device& device, const signal::Context& context, base::Context ctx)
    : device_(device), ctx_(std::move(ctx)), store_(device, context, ctx_) {}

base::Status SignalState::Locked::DeleteSession(const signal::Address& address) {
  if (auto s = device_.DeleteSession(ctx_, address); !s) return s;
  // Set to false rather than erased, so that a batch's HasSession answers from here. Outside a
  // batch the map is empty and nothing is recorded.
  if (auto it = found_.find(address.String()); it != found_.end()) it->second = false;
  return base::Ok();
}

base::Status SignalState::Locked::ClearIdentity(const signal::Address& address) {
  if (auto s = device_.Identities->DeleteIdentity(ctx_, address.String()); !s) {
    return Fail(Error::Wrap("failed to delete identity", s.error()));
  }
  if (auto s = DeleteSession(address); !s) return Fail(Error::Wrap("failed to delete session", s.error()));
  return base::Ok();
}

SignalState::EncryptionBatch::EncryptionBatch(store::Device& device, const signal::Context& context,
                                              store::CachedSessions cached)
    : Locked(device, context, std::move(cached.Ctx)) {
  // Assigned in the body because found_ belongs to the base class; the base constructor moved only
  // cached.Ctx, so cached.Found is still intact.
  found_ = std::move(cached.Found);
}

base::Result<bool> SignalState::EncryptionBatch::HasSession(const signal::Address& address) {
  if (auto it = found_.find(address.String()); it != found_.end()) return it->second;
  return Device().ContainsSession(Ctx(), address);
}

base::Status SignalState::EncryptionBatch::ProcessBundle(const signal::Address& address,
                                                         const signal::PreKeyBundle& bundle) {
  if (auto s = signal::ProcessBundle(Engine(), address, bundle); !s) return s;
  // Recorded only after success; a failed bundle leaves the earlier answer in place.
  found_[address.String()] = true;
  return base::Ok();
}

base::Result<signal::Ciphertext> SignalState::EncryptionBatch::Encrypt(const signal::Address& address,
                                                                      ByteView plaintext) {
  return signal::Encrypt(Engine(), address, plaintext);
}

base::Result<std::vector<signal::Address>> SignalState::WithoutSession(const base::Context& ctx,
                                                                      const std::vector<signal::Address>& addresses) {
  if (auto s = CheckDevice(); !s) return Fail(s.error());
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& a : addresses) texts.push_back(a.String());
  auto stored = device_->Sessions->GetManySessions(ctx, texts);
  if (!stored) return Fail(stored.error());
  std::vector<signal::Address> missing;
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto it = stored->find(texts[i]);
    // An empty record counts as no session. With a record for A, an empty one for B and none for
    // C, the result is B, C, in input order.
    if (it == stored->end() || it->second.empty()) missing.push_back(addresses[i]);
  }
  return missing;
}

base::Status SignalState::EncryptBatch(const base::Context& ctx, const std::vector<signal::Address>& addresses,
                                       const std::function<base::Status(EncryptionBatch&)>& fn) {
  if (auto s = CheckDevice(); !s) return s;
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& a : addresses) texts.push_back(a.String());
  // Taken before the prefetch, so that no other locked change falls between reading the sessions
  // and writing them back.
  auto lock = Hold();
  auto cached = device_->WithCachedSessions(ctx, texts);
  if (!cached) return Fail(cached.error());
  EncryptionBatch batch(*device_, context_, std::move(*cached));
  if (auto s = fn(batch); !s) return s;
  // Uses the batch's context, which came from WithCachedSessions, not the caller's ctx.
  return device_->PutCachedSessions(batch.Ctx());
}

base::Status SignalState::DecryptionTxn(const base::Context& ctx, const std::function<base::Status(Locked&)>& fn) {
  if (auto s = CheckDevice(); !s) return s;
  auto lock = Hold();
  return device_->EventBuffer->DoDecryptionTxn(ctx, [&](const base::Context& txn) {
    // Built on txn, not ctx, so that store calls made through it belong to the transaction.
    Locked locked(*device_, context_, txn);
    return fn(locked);
  });
}

base::Status SignalState::Run(const base::Context& ctx, const std::function<base::Status(Locked&)>& fn) {
  if (auto s = CheckDevice(); !s) return s;
  auto lock = Hold();
  // Opens no transaction of its own.
  Locked locked(*device_, context_, ctx);
  return fn(locked);
}

base::Status SignalState::DeleteSession(const base::Context& ctx, const signal::Address& address) {
  if (auto s = CheckDevice(); !s) return s;
  // Locks for itself; inside a callback, use the Locked object's DeleteSession instead.
  auto lock = Hold();
  return device_->DeleteSession(ctx, address);
}

base::Status SignalState::MigratePNToLID(const base::Context& ctx, const types::JID& pn, const types::JID& lid) {
  if (auto s = CheckDevice(); !s) return s;
  auto lock = Hold();
  return device_->Sessions->MigratePNToLID(ctx, pn, lid);
}

}  // namespace pellix
