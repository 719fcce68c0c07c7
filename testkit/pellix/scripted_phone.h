// The account's primary phone as the scripted service plays it: the account's identity key, which signs the identity
// of every device the phone links, and the account's addresses. It links devices the three ways a user can: by
// reading a QR text, by a code typed in, and by a passkey. Its cryptography is its own (OpenSSL and the Signal
// library directly), so that what it derives checks the client's derivations rather than repeating them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/binary/node.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "testkit/pellix/scripted_service.h"

namespace testkit {

// The five fields of a QR text, as the phone's camera reads them.
struct QRText {
  std::string ref;
  pellix::Bytes noise_pub;
  pellix::Bytes identity_pub;
  pellix::Bytes adv_secret;
  std::string platform;
};

// How the phone builds its "pair-success", and the spoilt forms the client must refuse.
struct PairSuccessOptions {
  uint16_t device = 7;                           // the device number the new device gets
  std::optional<uint32_t> key_index = 3;         // none: the identity carries no key index
  bool hosted_account = false;                   // account type HOSTED: HMAC over 06 05 ‖ details
  bool hosted_device = false;                    // device type HOSTED: account signature over 06 05, not 06 00
  std::optional<bool> hmac_hosted_prefix;        // the HMAC prefix regardless of the account type
  std::optional<bool> signature_hosted_prefix;   // the signature prefix regardless of the device type
  std::optional<pellix::Bytes> hmac_secret;      // the HMAC key, when not the ADV secret the device showed
  bool spoil_signature = false;                  // flips a bit of the account signature
  size_t account_key_size = 32;                  // 31 sends a truncated account key
  std::optional<pellix::types::JID> device_jid;  // the address in "device", in place of the phone's own
  std::string business_name = "Tolm Labs";       // empty: no "biz" child
  std::string platform = "android";
};

// The client's "pair-device-sign" as the phone checked it.
struct Confirmation {
  bool ok = false;
  std::string problem;  // what was wrong when not ok
  uint32_t key_index = 0;
};

// What the client sent in its passkey prologue, as the phone read it.
struct PasskeyPrologue {
  pellix::Bytes credential_id;
  std::string assertion_json;
  pellix::Bytes companion_pub;
  int device_type = 0;
  std::string ref;
  pellix::Bytes commitment;
  pellix::Bytes identity_bytes;
  pellix::Bytes prologue_bytes;
  std::optional<pellix::Bytes> handoff_proof;
};

// The device keys and ADV secret of a passkey pairing request, as the phone decrypted them.
struct PairingRequestContents {
  pellix::Bytes noise_pub;
  pellix::Bytes identity_pub;
  pellix::Bytes adv_secret;
};

class ScriptedPhone {
 public:
  // A fresh account key; `phone` is the account's user on the user server, `lid` its LID user.
  ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid);
  // The same with a fixed account key.
  ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid, pellix::keys::KeyPair account_key);

  const pellix::keys::KeyPair& AccountKey() const { return account_key_; }
  const pellix::types::JID& Phone() const { return phone_; }
  const pellix::types::JID& LID() const { return lid_; }
  // The addresses a linked device gets.
  pellix::types::JID DeviceJID(uint16_t device) const;
  pellix::types::JID DeviceLID(uint16_t device) const;

  // The service's login script for pairing tests: a registering client gets "pair-device" with these refs, a
  // logging-in one "success" with its LID (the account's LID user with the device's number).
  static ScriptedService::LoginScript PairingLogin(std::vector<std::string> refs, pellix::types::JID lid);

  // QR pairing.
  // The fields of a QR text; nullopt when it is not a linked-devices text of five fields.
  static std::optional<QRText> ReadQR(std::string_view text);
  // The "pair-success" request for a device with this identity key, HMAC'd with `adv_secret`.
  pellix::binary::Node PairSuccess(const std::string& id, pellix::ByteView identity_pub, pellix::ByteView adv_secret,
                                   const PairSuccessOptions& options = {}) const;
  // Sends "pair-success" for the device the text describes and waits for the client's answer with its id.
  std::optional<pellix::binary::Node> SendPairSuccess(ScriptedService& service, const QRText& qr,
                                                      const PairSuccessOptions& options = {});
  // Checks an answer: a result carrying "pair-device-sign" whose identity is the one the phone signed, without the
  // account key, with a valid device signature by the device's identity key.
  Confirmation CheckConfirmation(const pellix::binary::Node& answer, pellix::ByteView identity_pub,
                                 const PairSuccessOptions& options = {}) const;
  // Ends the stream with 515 and checks that the client's next session (number `next`) logs in as the device.
  std::string EndStreamAndCheckLogin(ScriptedService& service, size_t next, const pellix::types::JID& device);

  // Phone-code pairing. Answers the client's registration with `ref`.
  static void ServeLinkCode(ScriptedService& service, std::string ref);
  // Plays the phone once the user typed `shown_code`: reads the client's hello, sends the phone's half, reads the
  // client's finish and derives the ADV secret. The QR-text fields of the device then let SendPairSuccess finish.
  std::optional<QRText> LinkWithCode(ScriptedService& service, const std::string& shown_code, const std::string& ref,
                                     std::string* problem);

  // Passkey pairing. Answers the client's requests ("ref" with `ref`, the rest with empty results).
  static void ServePasskey(ScriptedService& service, std::string ref);
  static bool RequestPasskey(ScriptedService& service, const std::string& options_json);
  static std::optional<PasskeyPrologue> ReadPrologue(ScriptedService& service, std::string* problem);
  // Whether the hand-off proof is the HMAC of the prologue under the key derived from `adv_secret`.
  static bool HandoffProofValid(const PasskeyPrologue& prologue, pellix::ByteView adv_secret);
  // Sends the continuation, checks the client's nonce against its commitment and returns the confirmation code
  // the phone shows; remembers the pairing key.
  std::optional<std::string> Continue(ScriptedService& service, const PasskeyPrologue& prologue, std::string* problem);
  std::optional<PairingRequestContents> ReadPairingRequest(ScriptedService& service, std::string* problem);

 private:
  pellix::types::JID phone_;
  pellix::types::JID lid_;
  pellix::keys::KeyPair account_key_;
  int next_id_ = 1;
  pellix::Bytes passkey_key_;  // the pairing-information key of the passkey pairing in progress
};

}  // namespace testkit
