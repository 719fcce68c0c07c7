// Per-device fan-out: one padded, Signal-encrypted "enc" per device of the recipients and of the sender's other
// devices. Sessions are read in one query and written back in one batch; devices without a session get their
// bundles in one request, fetched between two batches so that the Signal lock never waits on the network.
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <unordered_map>

#include "pellix/errors.h"
#include "pellix/send/fanout_batch.h"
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
  // wire and encryption start out equal and differ once a phone-number device has a known LID: the
  // node still names the phone-number address while the LID's session encrypts.
  JID wire;
  JID encryption;
  signal::Address address;
  // A view into one of the caller's two plaintexts, which must outlive the targets.
  ByteView plaintext;
};

// The extra attributes are written last, so an entry named "v" or "type" replaces the default.
Node encNode(signal::Ciphertext ct, const binary::AttrMap& extra) {
  binary::AttrMap attrs{{"v", std::string("2")},
                        {"type", std::string(ct.Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}};
  for (const auto& [k, v] : extra) attrs[k] = v;
  return Node{"enc", std::move(attrs), std::move(ct.Serialized)};
}

// The error is recognised by its text, which is compared with the library's own text for this
// code. An error wrapped in further words would not match, so pass it the batch's error as
// received.
bool isUntrustedIdentity(const Error& err) {
  static const std::string kText = signal::LibraryError(SG_ERR_UNTRUSTED_IDENTITY).Text();
  return err.Text() == kText;
}

}  // namespace

// Works in three steps: choose address and plaintext for each device, encrypt for those with a
// session, then fetch bundles for the rest and encrypt for them. Single devices may drop out with
// a warning, so a successful result can hold fewer nodes than allDevices, or none.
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
    // Without the mappings it is unknown which session belongs to a device, so this failure ends
    // the whole send and not just one device.
    if (!got) return Fail(Error::Wrap("failed to fetch LID mappings", got.error()));
    lids = std::move(*got);
  }

  // Slots in the order of allDevices; the sending device itself has none.
  std::vector<Target> targets;
  targets.reserve(allDevices.size());
  for (const auto& d : allDevices) {
    // Only the exact sending device is skipped; the account's other devices stay in. The LID is
    // compared only when the account has one.
    if (d == ownJID || (!ownLID.IsEmpty() && d == ownLID)) continue;
    Target t{d, d, {}, msgPlaintext};
    if (d.Server == types::DefaultUserServer) {
      if (auto it = lids.find(d); it != lids.end() && !it->second.IsEmpty()) {
        // Sessions stored under the phone number are moved before the LID is used. If the move
        // fails, the LID is still chosen, and a device then found without a session goes to the
        // bundle fetch.
        if (auto s = core_.signalState().MigratePNToLID(ctx, d, it->second); !s) {
          log->Warnf("Failed to migrate signal store from {} to {}: {}", d.String(), it->second.String(),
                     s.error().Text());
        }
        t.encryption = it->second;
      }
    }
    // The address must be taken after the LID choice above, as it decides which session is looked
    // up.
    t.address = store::SignalAddressOf(t.encryption);
    // The account's other devices get dsmPlaintext, matched by user alone. When that text is empty
    // they get the same one as everybody else.
    const bool own = d.User == ownJID.User || (!ownLID.IsEmpty() && d.User == ownLID.User);
    if (own && !dsmPlaintext.empty()) t.plaintext = dsmPlaintext;
    targets.push_back(std::move(t));
  }

  // Indexed like targets. An empty slot is a device not encrypted yet or one that failed, which
  // lets the second batch fill gaps without changing the order.
  std::vector<std::optional<Node>> encs(targets.size());
  std::vector<size_t> missing;
  bool includeIdentity = false;
  std::vector<JID> identityChanged;
  // Every device gets its own random padding count, all drawn from the random source at once; each padded text is
  // built in the same buffer.
  Bytes padDraws(targets.size());
  padDraws_.Fill(padDraws);
  Bytes padded;
  // The buffer is overwritten on each call, so the padded text must be used up before the next
  // device. A null bundle means the device needs a session already.
  auto encrypt = [&](SignalState::EncryptionBatch& batch, size_t i, const PreKeyBundle* bundle) -> base::Status {
    const auto& t = targets[i];
    padMessageInto(padded, t.plaintext, padDraws[i]);
    auto enc = encryptInBatch(batch, t.address, t.encryption, padded, bundle, encAttrs, nullptr, identityChanged);
    if (!enc) return Fail(enc.error());
    if (enc->second) includeIdentity = true;
    encs[i] = std::move(enc->first);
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
  auto first = encryptFanOutBatch(core_.signalState(), ctx, addresses, [&](SignalState::EncryptionBatch& batch) {
    for (size_t i = 0; i < targets.size(); ++i) {
      // A failed lookup drops the device; it is not counted as missing, so no bundle is fetched
      // for it.
      auto has = batch.HasSession(targets[i].address);
      if (!has) {
        if (auto s = failed(i, has.error()); !s) return s;
        continue;
      }
      if (!*has) {
        missing.push_back(i);
        continue;
      }
      if (auto s = encrypt(batch, i, nullptr); !s) {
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
      // Bundles are requested and later looked up by the wire address, while the session made from
      // them is stored under the encryption address. Keep both lists on their own address.
      fetch.push_back(targets[i].wire);
      missingAddresses.push_back(targets[i].address);
    }
    auto fetched = core_.fetchPreKeysNoError(ctx, fetch);
    std::unordered_map<JID, signal::PreKeyBundle> bundles;
    // A failed fetch does not end the send. The map stays empty, so each missing device fails
    // below with the "no session" error and is left out with a warning.
    if (fetched) {
      for (auto& [jid, b] : *fetched) {
        if (b) bundles.emplace(jid, std::move(*b));
      }
    }
    auto second = encryptFanOutBatch(core_.signalState(), ctx, missingAddresses,
                                     [&](SignalState::EncryptionBatch& batch) {
      for (size_t i : missing) {
        auto it = bundles.find(targets[i].wire);
        if (auto s = encrypt(batch, i, it != bundles.end() ? &it->second : nullptr); !s) {
          if (auto f = failed(i, s.error()); !f) return f;
        }
      }
      return base::Ok();
    });
    // Only processBundle adds to this list, and the first batch passes no bundles, so there is
    // nothing to announce before this point.
    dispatchIdentityChanges(identityChanged);
    if (!second) return Fail(second.error());
  }

  EncryptedFanOut out;
  out.includeIdentity = includeIdentity;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!encs[i]) continue;
    out.toNodes.push_back(wrapTo(targets[i].wire, std::move(*encs[i])));
  }
  return out;
}

// Encrypts one padded text inside an open batch. With a bundle it sets up the session first;
// without one a session must exist. The returned flag tells the caller that this node calls for
// the identity to be included.
base::Result<std::pair<Node, bool>> Sender::encryptInBatch(SignalState::EncryptionBatch& batch,
                                                           const signal::Address& address, const JID& to,
                                                           ByteView padded, const PreKeyBundle* bundle,
                                                           const binary::AttrMap& extraAttrs,
                                                           const ExistingSessions* existingSessions,
                                                           std::vector<JID>& identityChanged) {
  if (bundle != nullptr) {
    if (auto p = processBundle(batch, address, to, *bundle, identityChanged); !p) return Fail(p.error());
  } else {
    // The caller's map answers first, and the batch is asked only when the address is not in it.
    std::optional<bool> known;
    if (existingSessions != nullptr) {
      if (auto it = existingSessions->find(address.String()); it != existingSessions->end()) known = it->second;
    }
    if (!known) {
      auto has = batch.HasSession(address);
      if (!has) return Fail(has.error());
      known = *has;
    }
    if (!*known) {
      // ErrNoSession is kept as the cause, so callers can test for it although the text also names
      // the address.
      return Fail(Error::WithCause(std::string(ErrNoSession.Text()) + " with " + address.String(), ErrNoSession));
    }
  }
  auto ct = batch.Encrypt(address, padded);
  if (!ct) return Fail(Error::Wrap("cipher encryption failed", ct.error()));
  // The type is read before ct is moved into the node. In Messenger mode the flag stays false even
  // for a prekey message.
  const bool preKey = ct->Type == CIPHERTEXT_PREKEY_TYPE;
  return std::pair{encNode(std::move(*ct), extraAttrs), preKey && !settings_().Messenger};
}

Node Sender::wrapTo(const JID& wireIdentity, Node enc) {
  return Node{"to", {{"jid", wireIdentity}}, binary::NodeList{std::move(enc)}};
}

base::Status Sender::processBundle(SignalState::EncryptionBatch& batch, const signal::Address& address,
                                  const JID& encryption, const PreKeyBundle& bundle,
                                  std::vector<JID>& identityChanged) {
  const auto& log = core_.logger();
  log->Debugf("Processing prekey bundle for {}", encryption.String());
  auto s = batch.ProcessBundle(address, bundle);
  // With AutoTrustIdentity on, a changed identity is cleared and the bundle tried once more. A
  // second failure, or any other error, goes back to the caller.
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

// Each task holds its own copy of the address, because the list belongs to the caller and may be
// gone when the task runs.
void Sender::dispatchIdentityChanges(const std::vector<JID>& changed) {
  for (const auto& jid : changed) {
    core_.runTask([jid](Core& c) {
      c.dispatchEvent(events::Event::Make(events::IdentityChange{jid, base::Time::Now(), true}));
    });
  }
}

// The single-device form: one pad draw and a batch with one address. Here a failure is returned to
// the caller, not logged and skipped as in the fan-out.
base::Result<std::pair<Node, bool>> Sender::encryptMessageForDevice(const base::Context& ctx, ByteView plaintext,
                                                                    const JID& to, const binary::AttrMap& extraAttrs,
                                                                    const PreKeyBundle* bundle,
                                                                    const ExistingSessions* existingSessions) {
  const auto address = store::SignalAddressOf(to);
  std::optional<std::pair<Node, bool>> out;
  std::vector<JID> identityChanged;
  uint8_t draw;
  padDraws_.Fill({&draw, 1});
  const Bytes padded = padMessageWith(plaintext, draw);
  auto s = core_.signalState().EncryptBatch(ctx, {address}, [&](SignalState::EncryptionBatch& batch) -> base::Status {
    auto enc = encryptInBatch(batch, address, to, padded, bundle, extraAttrs, existingSessions, identityChanged);
    if (!enc) return Fail(enc.error());
    out = std::move(*enc);
    return base::Ok();
  });
  dispatchIdentityChanges(identityChanged);
  if (!s) return Fail(s.error());
  // Only a successful encryption fills out, so it is read after the status check.
  return std::move(*out);
}

// Encrypts with the session of encryptionIdentity but puts wireIdentity into the "to" node; the
// two may differ, as for a phone-number device with a LID session.
base::Result<std::pair<Node, bool>> Sender::encryptMessageForDeviceAndWrap(
    const base::Context& ctx, ByteView plaintext, const JID& wireIdentity, const JID& encryptionIdentity,
    const PreKeyBundle* bundle, const binary::AttrMap& encAttrs, const ExistingSessions* existingSessions) {
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, encAttrs, bundle, existingSessions);
  if (!enc) return Fail(enc.error());
  return std::pair{wrapTo(wireIdentity, std::move(enc->first)), enc->second};
}

base::Status Sender::clearUntrustedIdentity(const base::Context& ctx, const JID& target) {
  const auto address = store::SignalAddressOf(target);
  // The identity is cleared under the Signal lock, and the change is announced only after that has
  // succeeded.
  auto s = core_.signalState().Run(ctx, [&](SignalState::Locked& locked) { return locked.ClearIdentity(address); });
  if (!s) return s;
  dispatchIdentityChanges({target});
  return base::Ok();
}

}  // namespace pellix::send
