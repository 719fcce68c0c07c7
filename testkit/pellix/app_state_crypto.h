// The phone's and the service's own app-state cryptography, written with OpenSSL directly so that it checks the
// client's codec rather than repeating it: HMACs over pieces, the LTHash lanes, and AES-256-CBC of record values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "pellix/util/bytes.h"

namespace testkit::app_state_crypto {

// HMAC with `md` (EVP_sha256() or EVP_sha512()) over the pieces in order.
pellix::Bytes Mac(const EVP_MD* md, pellix::ByteView key, const std::vector<pellix::ByteView>& pieces);
// The number as 8 bytes, big-endian.
pellix::Bytes BE64(uint64_t v);
// Adds (or subtracts) the 128-byte expansion of one value MAC to the hash, lane by lane modulo 65536.
void LaneSum(std::array<uint8_t, 128>& hash, pellix::ByteView item, bool subtract);
// AES-256-CBC with PKCS#7 padding.
pellix::Bytes Encrypt(pellix::ByteView key, pellix::ByteView iv, pellix::ByteView plain);
// Its inverse; nullopt when the padding does not check out.
std::optional<pellix::Bytes> Decrypt(pellix::ByteView key, pellix::ByteView iv, pellix::ByteView cipher);
// HMAC-SHA512 of a record value truncated to 32 bytes: operation byte (1 SET, 2 REMOVE), key id, IV and
// ciphertext, and the key id's length plus one.
pellix::Bytes ValueMac(pellix::ByteView key, uint8_t op, pellix::ByteView key_id, pellix::ByteView content);

// A blob as the phone uploads it for the service to hand out by reference: encrypted under a fresh media key with
// the media keys of its type (app state unless said otherwise), followed by its 10-byte MAC, and the two SHA-256
// sums a reference carries.
struct MediaBlob {
  pellix::Bytes media_key;
  pellix::Bytes blob;
  pellix::Bytes file_sha256;
  pellix::Bytes file_enc_sha256;
};
MediaBlob EncryptMedia(pellix::ByteView plain, std::string_view media_type = "WhatsApp App State Keys");

}  // namespace testkit::app_state_crypto
