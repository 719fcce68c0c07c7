// Linking this device to the user's phone: the server's pairing requests ("pair-device", "pair-success") with the QR
// texts and the verification of the signed device identity, the ADV secret and its rotation, the QR channel,
// phone-code pairing and passkey pairing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/errors.h"
#include "pellix/pair/pre_pair_callback.h"
#include "pellix/pair/qr_channel.h"
#include "pellix/pair/qr_code.h"
#include "pellix/types/jid.h"
#include "pellix/types/passkey.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace pellix::pair {

// A "pair-success" whose device address is missing or not a phone-number address: saving it would leave a device
// that can never log in.
inline const base::Error& ErrPairInvalidDeviceJID =
    base::Error::Sentinel("missing or invalid device JID in pair success message");

// The pending phone-code pairing.
struct phoneLinkingCache {
  types::JID jid;
  keys::KeyPair keyPair;
  std::string linkingCode;  // eight characters, without "-"
  std::string pairingRef;
};

// The hand-off key of a passkey request; valid for five minutes.
struct passkeyHandoffKey {
  Bytes hmac;
  std::chrono::system_clock::time_point ts;
  bool Valid(std::chrono::system_clock::time_point now) const { return now - ts < std::chrono::minutes(5); }
};

// The pending passkey pairing.
struct passkeyLinkingCache {
  keys::KeyPair keyPair;
  Bytes companionNonce;
  std::string pairingRef;
  int deviceType = 0;
  Bytes encryptionKey;  // empty until the continuation
};

class Pairing {
 public:
  // The option fields are the client's; they outlive this object and are set before the client connects.
  Pairing(Core& core, const PairClientType& qrClientType, const PrePairCallbackFunc& prePairCallback);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Server requests: an "iq" from the server with exactly one child.
  void handleIQ(const base::Context& ctx, const binary::Node& node);
  void handlePairDevice(const base::Context& ctx, const binary::Node& node);
  std::string makeQRData(ByteView ref, const PairClientType& platform) const;
  PairClientType getQRClientType() const;
  void handlePairSuccess(const base::Context& ctx, const binary::Node& node);
  base::Status handlePair(const base::Context& ctx, ByteView deviceIdentityBytes, const std::string& reqID,
                          const std::string& businessName, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  void sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text);
  void rotateADVSecret(const base::Context& ctx);

  // The QR channel; the caller (Client::GetQRChannel) has checked the connection and the device.
  std::shared_ptr<qrChannel> newQRChannel(const base::Context& ctx, std::function<void(uint32_t)> removeHandler);
  // Ends the QR emitters and waits for them; none starts afterwards. The client calls it while its workers still run:
  // an emitter that ends posts its channel's removal to them.
  void StopQREmitters() { emitters.Stop(); }

  // Phone-code pairing.
  base::Result<std::string> PairPhone(const base::Context& ctx, const std::string& phone, bool showPushNotification,
                                      const PairClientType& clientType, const std::string& clientDisplayName);
  void tryHandleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  base::Status handleCodePairNotification(const base::Context& ctx, const binary::Node& node);

  // Passkey pairing.
  bool handlePasskeyNotification(const base::Context& ctx, const binary::Node& node);
  base::Status SendPasskeyResponse(const base::Context& ctx, const types::WebAuthnResponse& response);
  void tryHandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  base::Status handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  base::Status SendPasskeyConfirmation(const base::Context& ctx);
  base::Result<std::string> getCompanionRef(const base::Context& ctx);
  base::Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const base::Context& ctx);

 private:
  Bytes advSecret() const;
  void setADVSecret(Bytes secret);

  Core& core;
  const log::LoggerPtr log;
  const PairClientType& qrClientType;
  const PrePairCallbackFunc& prePairCallback;

  // Pending pairings, each replaced whole and read as a copy.
  mutable std::mutex pendingLock;
  std::shared_ptr<const phoneLinkingCache> phoneLinking;      // guarded by pendingLock
  std::shared_ptr<const passkeyHandoffKey> passkeyHandoff;    // guarded by pendingLock
  std::shared_ptr<const passkeyLinkingCache> passkeyLinking;  // guarded by pendingLock
  std::atomic<bool> passkeySkipHandoffUX{false};

  // The QR emitters; stopped (and joined) before the rest of this object goes.
  base::TaskGroup emitters;
};

}  // namespace pellix::pair
