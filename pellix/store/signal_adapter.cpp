// The device as the Signal engine's store: each operation goes through the device's store handles and wraps their
// failures with the address (or pre-key id) it was about.
#include <fmt/format.h>

#include "pellix/store/device.h"
#include "pellix/store/session_cache.h"
#include "pellix/store/signal_serializer.h"

namespace pellix::store {
namespace {

// Joins the text naming the operation and its address or id with the underlying error, so the
// reason travels with it.
base::Error Wrapped(std::string prefix, const base::Error& cause) { return base::Error::Wrap(prefix, cause); }

}  // namespace

base::Status Device::SaveIdentity(const base::Context& ctx, const signal::Address& address, const keys::Key32& key) {
  const std::string text = address.String();
  if (auto s = Identities->PutIdentity(ctx, text, key); !s) {
    return base::Fail(Wrapped(fmt::format("failed to save identity of {}", text), s.error()));
  }
  return base::Ok();
}

base::Result<bool> Device::IsTrustedIdentity(const base::Context& ctx, const signal::Address& address,
                                             const keys::Key32& key) {
  const std::string text = address.String();
  auto trusted = Identities->IsTrustedIdentity(ctx, text, key);
  if (!trusted) {
    return base::Fail(Wrapped(fmt::format("failed to check if {}'s identity is trusted", text), trusted.error()));
  }
  return *trusted;
}

// The optional keeps the absence of a prekey apart from a failed lookup, which comes back as an
// error naming the id.
base::Result<std::optional<keys::PreKey>> Device::LoadPreKey(const base::Context& ctx, uint32_t id) {
  auto key = PreKeys->GetPreKey(ctx, id);
  if (!key) return base::Fail(Wrapped(fmt::format("failed to load prekey {}", id), key.error()));
  return std::move(*key);
}

base::Status Device::RemovePreKey(const base::Context& ctx, uint32_t id) {
  if (auto s = PreKeys->RemovePreKey(ctx, id); !s) {
    return base::Fail(Wrapped(fmt::format("failed to remove prekey {}", id), s.error()));
  }
  return base::Ok();
}

// Looks in the context's session cache first and falls back to the store on a miss. The store
// holds JSON, so a record read from there is converted back to the engine's protobuf bytes, while
// cached records are already in that form. A miss is not added to the cache here.
base::Result<Bytes> Device::LoadSession(const base::Context& ctx, const signal::Address& address) {
  const std::string text = address.String();
  if (SessionCache* cache = SessionCache::From(ctx)) {
    // Readers share this lock. It is held for the lookup and the copy of the record, and is
    // released at the end of the block, before the store is read.
    std::shared_lock read(cache->lock);
    if (auto it = cache->entries.find(text); it != cache->entries.end()) return it->second.Record;
  }
  auto stored = Sessions->GetSession(ctx, text);
  if (!stored) return base::Fail(Wrapped(fmt::format("failed to load session with {}", text), stored.error()));
  // Empty stored text means there is no session, which is a success with empty bytes. It has to be
  // caught before the serializer, which refuses empty text as not being a JSON object.
  if (stored->empty()) return Bytes{};
  auto record = SignalProtobufSerializer.SessionFromJSON(*stored);
  if (!record) return base::Fail(Wrapped(fmt::format("failed to deserialize session with {}", text), record.error()));
  return std::move(*record);
}

base::Status Device::StoreSession(const base::Context& ctx, const signal::Address& address, ByteView record) {
  const std::string text = address.String();
  // With a cache in the context the record stops here as raw bytes: it is neither converted to
  // JSON nor put in the store, so a malformed record is not noticed in this branch.
  if (SessionCache* cache = SessionCache::From(ctx)) {
    std::unique_lock write(cache->lock);
    // The bytes are copied because record is only a view of the caller's memory. Assigning through
    // operator[] replaces an earlier entry for the address or makes a new one.
    cache->entries[text] = SessionCache::Entry{true, true, Bytes(record.begin(), record.end())};
    return base::Ok();
  }
  auto json = SignalProtobufSerializer.SessionToJSON(record);
  if (!json) return base::Fail(Wrapped(fmt::format("failed to store session with {}", text), json.error()));
  if (auto s = Sessions->PutSession(ctx, text, *json); !s) {
    return base::Fail(Wrapped(fmt::format("failed to store session with {}", text), s.error()));
  }
  return base::Ok();
}

base::Result<bool> Device::ContainsSession(const base::Context& ctx, const signal::Address& address) {
  const std::string text = address.String();
  auto has = Sessions->HasSession(ctx, text);
  if (!has) {
    return base::Fail(Wrapped(fmt::format("failed to check if store has session for {}", text), has.error()));
  }
  return *has;
}

base::Status Device::DeleteSession(const base::Context& ctx, const signal::Address& address) {
  const std::string text = address.String();
  if (SessionCache* cache = SessionCache::From(ctx)) {
    std::unique_lock write(cache->lock);
    // The entry is reset and not erased: after an erase LoadSession would miss the cache and go
    // back to the store. The lock ends with this block, before the store's own delete below.
    cache->entries[text] = SessionCache::Entry{};  // a fresh record from now on; nothing to write back
  }
  return Sessions->DeleteSession(ctx, text);
}

std::optional<keys::PreKey> Device::LoadSignedPreKey(uint32_t id) const {
  // Only the one signed prekey held by the device can be answered; another id gives nullopt
  // without asking a store.
  if (id != SignedPreKey.KeyID) return std::nullopt;
  return SignedPreKey;
}

base::Status Device::StoreSenderKey(const base::Context& ctx, std::string_view group, const signal::Address& sender,
                                    ByteView record) {
  const std::string text = sender.String();
  auto fail = [&](const base::Error& cause) {
    return base::Fail(Wrapped(fmt::format("failed to store sender key from {} for {}", text, group), cause));
  };
  auto json = SignalProtobufSerializer.SenderKeyToJSON(record);
  if (!json) return fail(json.error());
  if (auto s = SenderKeys->PutSenderKey(ctx, group, text, *json); !s) return fail(s.error());
  return base::Ok();
}

base::Result<Bytes> Device::LoadSenderKey(const base::Context& ctx, std::string_view group,
                                          const signal::Address& sender) {
  const std::string text = sender.String();
  auto stored = SenderKeys->GetSenderKey(ctx, group, text);
  if (!stored) {
    return base::Fail(Wrapped(fmt::format("failed to load sender key from {} for {}", text, group), stored.error()));
  }
  // As with sessions, empty text means an unknown sender key and not an error, and must not reach
  // the JSON parser.
  if (stored->empty()) return Bytes{};
  auto record = SignalProtobufSerializer.SenderKeyFromJSON(*stored);
  if (!record) {
    return base::Fail(
        Wrapped(fmt::format("failed to deserialize sender key from {} for {}", text, group), record.error()));
  }
  return std::move(*record);
}

}  // namespace pellix::store
