// The cryptography of phone-code pairing: the eight-character linking code, the PBKDF2 key made from it, and the
// counter-mode wrapping of the ephemeral keys that the two sides exchange under that key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"

namespace pellix::pair {

// Digits 1-9 and capitals without I, O and U: nothing a person could misread.
inline constexpr std::string_view LinkingBase32Alphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr int LinkCodeIterations = 131072;  // 2^17
inline constexpr size_t WrappedKeySize = 80;       // salt 32 ‖ IV 16 ‖ encrypted key 32

std::string linkingBase32(ByteView bytes);
// The code as people see it: the first four characters, "-", the last four.
std::string ShowLinkingCode(std::string_view code);

// PBKDF2-HMAC-SHA256 of the code's characters with the salt, LinkCodeIterations rounds, 32 bytes.
Bytes LinkCodeKey(std::string_view code, ByteView salt);
// AES-256 in counter mode with `iv` as the first 128-bit counter block (encryption and decryption alike).
base::Result<Bytes> AESCTR(ByteView key, ByteView iv, ByteView data);

struct CompanionEphemeralKey {
  keys::KeyPair key;
  Bytes wrapped;     // WrappedKeySize bytes
  std::string code;  // eight characters, without "-"
};
// A fresh ephemeral key pair, its public key wrapped under a fresh code.
CompanionEphemeralKey generateCompanionEphemeralKey();
// The public key inside a wrapped key (its first WrappedKeySize bytes), under the code.
base::Result<keys::Key32> UnwrapLinkKey(std::string_view code, ByteView wrapped);

}  // namespace pellix::pair
