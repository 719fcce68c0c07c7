// Per-device fan-out: one padded, Signal-encrypted "enc" per device of the recipients and of the sender's other
// devices. Sessions are read in one query and written back in one batch; devices without a session get their
// bundles in one request, fetched between two batches so that the Signal lock never waits on the network.
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <unordered_map>

#include "pellix/errors.h"
#include "pellix/send/padding.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/store/device.h"
#include "pellix/store/signal_store.h"
#include "pellix/types/events/events.h"
#include "pellix/util/signal/context.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using types::JID;

namespace {

// One device of a fan-out: the address written into "to" and the one whose session encrypts.
struct Target {
  JID wire;
  JID encryption;
  signal::Address address;
  ByteView plaintext;
};

Node encNode(signal::Ciphertext ct, const binary::AttrMap& extra) {
  binary::AttrMap attrs{{"v", std::string("2")},
                        {"type", std::string(ct.Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}};
  for (const auto& [k, v] : extra) attrs[k] = v;
  return Node{"enc", std::move(attrs), std::move(ct.Serialized)};
}

bool isUntrustedIdentity(const Error& err) {
  static const std::string kText = signal::LibraryError(SG_ERR_UNTRUSTED_IDENTITY).Text();
  return err.Text() == kText;
}

}  // namespace

base::Result<EncryptedFanOut> Sender::encryptMessageForDevices(const base::Context& ctx,
                                                               const std::vector<JID>& allDevices,
                                                               const std::string& id, ByteView msgPlaintext,
                                                               ByteView dsmPlaintext, const binary::AttrMap& encAttrs) {
  const JID ownJID = core_.device().GetJID();
  const JID ownLID = core_.device().GetLID();
  const auto& log = core_.logger();

  std::vector<JID> pns;
  for (const auto& d : allDevices) {
    if (d.Server == types::DefaultUserServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pns.empty()) {
    auto got = core_.device().LIDs->GetManyLIDsForPNs(ctx, pns);
    if (!got) return Fail(Error::Wrap("failed to fetch LID mappings", got.error()));
    lids = std::move(*got);
  }

  // Slots in the order of allDevices; the sending device itself has none.
  std::vector<Target> targets;
  targets.reserve(allDevices.size());
  for (const auto& d : allDevices) {
    if (d == ownJID || (!ownLID.IsEmpty() && d == ownLID)) continue;
    Target t{d, d, {}, msgPlaintext};
    if (d.Server == types::DefaultUserServer) {
      if (auto it = lids.find(d); it != lids.end() && !it->second.IsEmpty()) {
        if (auto s = core_.signalState().MigratePNToLID(ctx, d, it->second); !s) {
          log->Warnf("Failed to migrate signal store from {} to {}: {}", d.String(), it->second.String(),
                     s.error().Text());
        }
        t.encryption = it->second;
      }
    }
    t.address = store::SignalAddressOf(t.encryption);
    const bool own = d.User == ownJID.User || (!ownLID.IsEmpty() && d.User == ownLID.User);
    if (own && !dsmPlaintext.empty()) t.plaintext = dsmPlaintext;
    targets.push_back(std::move(t));
  }

  std::vector<std::optional<Node>> encs(targets.size());
  std::vector<size_t> missing;
  bool includeIdentity = false;
  const bool messenger = settings_().Messenger;
  // Every device gets its own random padding count, all drawn from the random source at once; each padded text is
  // built in the same buffer.
  const Bytes padDraws = RandomBytes(targets.size());
  Bytes padded;
  auto encrypt = [&](SignalState::EncryptionBatch& batch, size_t i) -> base::Status {
    padMessageInto(padded, targets[i].plaintext, padDraws[i]);
    auto ct = batch.Encrypt(targets[i].address, padded);
    if (!ct) return Fail(Error::Wrap("cipher encryption failed", ct.error()));
    if (ct->Type == CIPHERTEXT_PREKEY_TYPE && !messenger) includeIdentity = true;
    encs[i] = encNode(std::move(*ct), encAttrs);
    return base::Ok();
  };
  // A failed device is left out with a warning, unless the send itself was cancelled meanwhile.
  auto failed = [&](size_t i, const Error& err) -> base::Status {
    if (ctx.Done()) return Fail(err);
    log->Warnf("Failed to encrypt {} for {}: {}", id, targets[i].wire.String(), err.Text());
    return base::Ok();
  };

  // First batch: every device whose session is stored.
  std::vector<signal::Address> addresses;
  addresses.reserve(targets.size());
  for (const auto& t : targets) addresses.push_back(t.address);
  auto first = core_.signalState().EncryptBatch(ctx, addresses, [&](SignalState::EncryptionBatch& batch) {
    for (size_t i = 0; i < targets.size(); ++i) {
      auto has = batch.HasSession(targets[i].address);
      if (!has) {
        if (auto s = failed(i, has.error()); !s) return s;
        continue;
      }
      if (!*has) {
        missing.push_back(i);
        continue;
      }
      if (auto s = encrypt(batch, i); !s) {
        if (auto f = failed(i, s.error()); !f) return f;
      }
    }
    return base::Ok();
  });
  if (!first) return Fail(first.error());

  // Second batch: the devices without a session, from the bundles fetched in one request.
  if (!missing.empty()) {
    std::vector<JID> fetch;
    std::vector<signal::Address> missingAddresses;
    for (size_t i : missing) {
      fetch.push_back(targets[i].wire);
      missingAddresses.push_back(targets[i].address);
    }
    auto fetched = core_.fetchPreKeysNoError(ctx, fetch);
    std::unordered_map<JID, signal::PreKeyBundle> bundles;
    if (fetched) {
      for (auto& [jid, b] : *fetched) {
        if (b) bundles.emplace(jid, std::move(*b));
      }
    }
    std::vector<JID> identityChanged;
    auto second = core_.signalState().EncryptBatch(ctx, missingAddresses, [&](SignalState::EncryptionBatch& batch) {
      for (size_t i : missing) {
        const auto& t = targets[i];
        auto it = bundles.find(t.wire);
        if (it != bundles.end()) {
          if (auto s = processBundle(batch, t.address, t.encryption, it->second, identityChanged); !s) {
            if (auto f = failed(i, s.error()); !f) return f;
            continue;
          }
        } else {
          auto has = batch.HasSession(t.address);
          if (!has || !*has) {
            Error err = has ? Error::WithCause(std::string(ErrNoSession.Text()) + " with " + t.address.String(),
                                               ErrNoSession)
                            : has.error();
            if (auto f = failed(i, err); !f) return f;
            continue;
          }
        }
        if (auto s = encrypt(batch, i); !s) {
          if (auto f = failed(i, s.error()); !f) return f;
        }
      }
      return base::Ok();
    });
    dispatchIdentityChanges(identityChanged);
    if (!second) return Fail(second.error());
  }

  EncryptedFanOut out;
  out.includeIdentity = includeIdentity;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!encs[i]) continue;
    out.toNodes.push_back(Node{"to", {{"jid", targets[i].wire}}, binary::NodeList{std::move(*encs[i])}});
  }
  return out;
}

base::Status Sender::processBundle(SignalState::EncryptionBatch& batch, const signal::Address& address,
                                  const JID& encryption, const PreKeyBundle& bundle,
                                  std::vector<JID>& identityChanged) {
  const auto& log = core_.logger();
  log->Debugf("Processing prekey bundle for {}", encryption.String());
  auto s = batch.ProcessBundle(address, bundle);
  if (!s && settings_().AutoTrustIdentity && isUntrustedIdentity(s.error())) {
    log->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
               s.error().Text(), encryption.String());
    if (auto c = batch.ClearIdentity(address); !c) {
      return Fail(Error::Wrap("failed to clear untrusted identity", c.error()));
    }
    identityChanged.push_back(encryption);
    s = batch.ProcessBundle(address, bundle);
  }
  if (!s) return Fail(Error::Wrap("failed to process prekey bundle", s.error()));
  return base::Ok();
}

void Sender::dispatchIdentityChanges(const std::vector<JID>& changed) {
  for (const auto& jid : changed) {
    core_.runTask([jid](Core& c) {
      c.dispatchEvent(events::Event::Make(events::IdentityChange{jid, base::Time::Now(), true}));
    });
  }
}

base::Result<std::pair<Node, bool>> Sender::encryptMessageForDevice(const base::Context& ctx, ByteView plaintext,
                                                                    const JID& to, const binary::AttrMap& extraAttrs,
                                                                    const PreKeyBundle* bundle) {
  const auto address = store::SignalAddressOf(to);
  std::optional<std::pair<Node, bool>> out;
  std::vector<JID> identityChanged;
  auto s = core_.signalState().EncryptBatch(ctx, {address}, [&](SignalState::EncryptionBatch& batch) -> base::Status {
    if (bundle != nullptr) {
      if (auto p = processBundle(batch, address, to, *bundle, identityChanged); !p) return p;
    } else {
      auto has = batch.HasSession(address);
      if (!has) return Fail(has.error());
      if (!*has) {
        return Fail(Error::WithCause(std::string(ErrNoSession.Text()) + " with " + address.String(), ErrNoSession));
      }
    }
    auto ct = batch.Encrypt(address, padMessage(plaintext));
    if (!ct) return Fail(Error::Wrap("cipher encryption failed", ct.error()));
    const bool preKey = ct->Type == CIPHERTEXT_PREKEY_TYPE;
    out.emplace(encNode(std::move(*ct), extraAttrs), preKey && !settings_().Messenger);
    return base::Ok();
  });
  dispatchIdentityChanges(identityChanged);
  if (!s) return Fail(s.error());
  return std::move(*out);
}

}  // namespace pellix::send
