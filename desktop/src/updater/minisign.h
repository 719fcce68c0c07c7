// Signatures made by the minisign tool, checked in process: the public key of the release signer and the
// verification of a package against it, before any byte of the package is written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::desktop::updater {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// `text` is the base64 of the public-key file (a comment line, then the key line), as configured.
base::Result<MinisignKey> ParseMinisignKey(std::string_view text);

// `signature` is the base64 of the signature file. Accepts the hashed form ("ED", Ed25519 over BLAKE2b-512 of the
// data) and the plain form ("Ed"); the key id must be the key's, and the trusted comment must be signed as well.
base::Status VerifyMinisign(const MinisignKey& key, std::string_view data, std::string_view signature);

}  // namespace tolm::desktop::updater
