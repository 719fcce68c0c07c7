// The signatures over a linked device's identity: the account's (made by the phone, checked here) and the device's
// own countersignature. Each signed message starts with a two-byte domain prefix fixed by the service.
#pragma once

#include <array>
#include <cstdint>

#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "waAdv/WAAdv.pb.h"

namespace pellix::pair {

inline constexpr std::array<uint8_t, 2> AdvAccountSignaturePrefix{0x06, 0x00};
inline constexpr std::array<uint8_t, 2> AdvDeviceSignaturePrefix{0x06, 0x01};
inline constexpr std::array<uint8_t, 2> AdvHostedAccountSignaturePrefix{0x06, 0x05};

// The HMAC the phone puts on the identity container: keyed with the ADV secret, over the hosted prefix (hosted
// accounts only) and the details.
Bytes DeviceIdentityHMAC(ByteView adv_secret, bool hosted_account, ByteView details);

// True when the account signature (64 bytes, by the 32-byte account key) signs prefix ‖ details ‖ this device's
// identity public key.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& identity_key,
                            bool hosted);
// This device's signature over the device prefix ‖ details ‖ its identity public key ‖ the account key. The account
// key must be 32 bytes (verifyAccountSignature checked it).
keys::Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity,
                                          const keys::KeyPair& identity_key);

}  // namespace pellix::pair
