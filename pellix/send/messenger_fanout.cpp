// Per-device encryption of the Messenger transport: each device gets its own transport record (fresh padding, the
// copy note for the account's own devices) encrypted with its Signal session. Bundles of the devices without a
// session are fetched before the batch starts, so the Signal lock never waits on the network.
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <unordered_map>
#include <unordered_set>

#include "pellix/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/send/fanout_batch.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/store/signal_store.h"
#include "pellix/types/events/events.h"
#include "pellix/util/signal/context.h"

namespace pellix::send {

using base::Error;
using base::Fail;
using binary::Node;
using types::JID;
using namespace fbtransport;

namespace {

// Recognises the error by comparing its text with the library's text for this code. The match is
// exact, so the error has to be tested before Error::Wrap adds anything to it.
bool isUntrustedIdentity(const Error& err) {
  // Built once, on the first call, and reused.
  static const std::string kText = signal::LibraryError(SG_ERR_UNTRUSTED_IDENTITY).Text();
  return err.Text() == kText;
}

}  // namespace

// Runs fn as one encryption batch over the given addresses and collects the devices whose stored
// identity was replaced. All encryption here goes through it, so the events are sent from one
// place.
base::Status MessengerSender::runBatch(
    const base::Context& ctx, const std::vector<signal::Address>& addresses,
    const std::function<base::Status(SignalState::EncryptionBatch&, std::vector<JID>&)>& fn) {
  std::vector<JID> identityChanged;
  auto s = encryptFanOutBatch(core_.signalState(), ctx, addresses,
                              [&](SignalState::EncryptionBatch& batch) { return fn(batch, identityChanged); });
  // Announced once the Signal lock is released.
  for (const auto& jid : identityChanged) {
    core_.runTask([jid](Core& c) {
      c.dispatchEvent(events::Event::Make(events::IdentityChange{jid, base::Time::Now(), true}));
    });
  }
  return s;
}

// Encrypts for one device inside a running batch and returns the "enc" node. With a bundle a
// session is set up first; without one a session must already exist. Devices whose identity had to
// be cleared are appended to identityChanged for runBatch to announce.
base::Result<Node> MessengerSender::encryptInBatch(SignalState::EncryptionBatch& batch, const Payload* payload,
                                                   const SenderKeyDistributionMessage* skdm,
                                                   const DeviceSentMessage* dsm, const JID& to,
                                                   const PreKeyBundle* bundle, const binary::AttrMap& extraAttrs,
                                                   std::vector<JID>& identityChanged) {
  const auto address = store::SignalAddressOf(to);
  const auto& log = core_.logger();
  if (bundle != nullptr) {
    log->Debugf("Processing prekey bundle for {}", to.String());
    auto s = batch.ProcessBundle(address, *bundle);
    // Retried a single time, and only when the setting allows it and the failure is exactly the
    // untrusted identity. Any other error, or a second failure, ends in the check below.
    if (!s && sender_.settings_().AutoTrustIdentity && isUntrustedIdentity(s.error())) {
      log->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
                 s.error().Text(), to.String());
      if (auto c = batch.ClearIdentity(address); !c) {
        return Fail(Error::Wrap("failed to clear untrusted identity", c.error()));
      }
      // Recorded once the clearing succeeded and before the retry, so the change is announced even
      // if the retry fails.
      identityChanged.push_back(to);
      s = batch.ProcessBundle(address, *bundle);
    }
    if (!s) return Fail(Error::Wrap("failed to process prekey bundle", s.error()));
  } else {
    auto has = batch.HasSession(address);
    if (!has) return Fail(has.error());
    // Checked up front so that the caller gets ErrNoSession, not a general cipher failure.
    if (!*has) return Fail(ErrNoSession);
  }

  // Encoded anew for each device, because the transport record differs between devices and cannot
  // be shared.
  auto plaintext = proto::Encode(deviceTransport(payload, skdm, dsm));
  if (!plaintext) return Fail(Error::Wrap("failed to marshal message transport", plaintext.error()));
  auto ct = batch.Encrypt(address, AsBytes(*plaintext));
  if (!ct) return Fail(Error::Wrap("cipher encryption failed", ct.error()));
  // The type tells the receiver which kind of Signal message this is: "pkmsg" for one that also
  // sets up the session, "msg" for one within an established session.
  binary::AttrMap attrs{{"v", std::to_string(FBMessageVersion)},
                        {"type", std::string(ct->Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}};
  // Applied last, so an extra attribute with the key "v" or "type" replaces the value set above.
  for (const auto& [k, v] : extraAttrs) attrs[k] = v;
  return Node{"enc", std::move(attrs), std::move(ct->Serialized)};
}

// A batch with a single address. Unlike the fan-out over many devices, a failure for this device
// is returned to the caller.
base::Result<Node> MessengerSender::encryptMessageForDeviceV3(const base::Context& ctx, const Payload* payload,
                                                              const SenderKeyDistributionMessage* skdm,
                                                              const DeviceSentMessage* dsm, const JID& to,
                                                              const PreKeyBundle* bundle,
                                                              const binary::AttrMap& extraAttrs) {
  // Carries the node out of the callback, which can return only a status.
  std::optional<Node> enc;
  auto s = runBatch(ctx, {store::SignalAddressOf(to)},
                    [&](SignalState::EncryptionBatch& batch, std::vector<JID>& identityChanged) -> base::Status {
                      auto got = encryptInBatch(batch, payload, skdm, dsm, to, bundle, extraAttrs, identityChanged);
                      if (!got) return Fail(got.error());
                      enc = std::move(*got);
                      return base::Ok();
                    });
  if (!s) return Fail(s.error());
  // The callback fills enc before it reports success, so it has a value here.
  return std::move(*enc);
}

base::Result<Node> MessengerSender::encryptMessageForDeviceAndWrapV3(const base::Context& ctx, const Payload* payload,
                                                                     const SenderKeyDistributionMessage* skdm,
                                                                     const DeviceSentMessage* dsm, const JID& to,
                                                                     const PreKeyBundle* bundle,
                                                                     const binary::AttrMap& encAttrs) {
  auto enc = encryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, encAttrs);
  if (!enc) return Fail(enc.error());
  // The device's JID is put on a "to" node around the encrypted part, the same shape as the
  // entries of encryptMessageForDevicesV3.
  return Node{"to", {{"jid", to}}, binary::NodeList{std::move(*enc)}};
}

// Encrypts for many devices in three steps: find those without a session, fetch their bundles,
// then encrypt for all in one batch. A device that fails is logged and left out, so the list may
// be shorter than the input, or even empty, and still count as success.
base::Result<binary::NodeList> MessengerSender::encryptMessageForDevicesV3(
    const base::Context& ctx, const std::vector<JID>& allDevices, const JID& ownID, const std::string& id,
    const Payload* payload, const SenderKeyDistributionMessage* skdm, const DeviceSentMessage* dsm,
    const binary::AttrMap& encAttrs) {
  std::vector<JID> devices;
  std::vector<signal::Address> addresses;
  for (const auto& d : allDevices) {
    // Just the sending device itself is skipped; the account's other devices stay in the list.
    if (d == ownID) continue;
    devices.push_back(d);
    // devices and addresses grow together, so the same index refers to the same device in both;
    // the loop that builds the fetch list depends on it.
    addresses.push_back(store::SignalAddressOf(d));
  }

  auto missing = core_.signalState().WithoutSession(ctx, addresses);
  if (!missing) return Fail(Error::Wrap("failed to prefetch sessions", missing.error()));
  std::unordered_map<JID, PreKeyBundle, types::JIDHash> bundles;
  if (!missing->empty()) {
    std::unordered_set<std::string> without;
    // Missing addresses are matched by their text, which leads back to the JIDs that the fetch
    // needs.
    for (const auto& a : *missing) without.insert(a.String());
    std::vector<JID> fetch;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (without.contains(addresses[i].String())) fetch.push_back(devices[i]);
    }
    // A failed fetch is not returned as an error. The devices concerned have no bundle, get
    // ErrNoSession in the batch and are skipped there, while those with a session are still
    // served.
    if (auto fetched = core_.fetchPreKeysNoError(ctx, fetch)) {
      for (auto& [jid, b] : *fetched) {
        // Entries without a usable bundle are dropped, so a lookup below either finds a bundle or
        // means that an existing session must do.
        if (b) bundles.emplace(jid, std::move(*b));
      }
    }
  }

  binary::NodeList out;
  auto s = runBatch(ctx, addresses,
                    [&](SignalState::EncryptionBatch& batch, std::vector<JID>& identityChanged) -> base::Status {
                      for (const auto& d : devices) {
                        auto it = bundles.find(d);
                        const PreKeyBundle* bundle = it == bundles.end() ? nullptr : &it->second;
                        // The copy note goes only to devices of the sender's own user; other
                        // recipients get null in its place.
                        const DeviceSentMessage* own = d.User == ownID.User ? dsm : nullptr;
                        auto enc = encryptInBatch(batch, payload, skdm, own, d, bundle, encAttrs, identityChanged);
                        if (!enc) {
                          // Once the context is done the whole batch ends with the error, since
                          // going on would be pointless; otherwise the failure concerns this
                          // device alone.
                          if (ctx.Done()) return Fail(enc.error());
                          core_.logger()->Warnf("Failed to encrypt {} for {}: {}", id, d.String(),
                                                enc.error().Text());
                          continue;
                        }
                        out.push_back(Node{"to", {{"jid", d}}, binary::NodeList{std::move(*enc)}});
                      }
                      return base::Ok();
                    });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace pellix::send
