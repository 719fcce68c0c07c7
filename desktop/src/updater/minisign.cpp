/*
 * Decodes a base64-wrapped public key file and signature file, and checks two Ed25519 signatures
 * with OpenSSL. ParseMinisignKey yields the key that VerifyMinisign takes; both decode the outer
 * text, split it with Lines, then decode the base64 inside single lines. The first signature
 * covers the data or its hash, the second covers the first signature together with the trusted
 * comment. No state is kept between calls, and the first check that fails ends the call with its
 * error.
 */
#include "desktop/src/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"

namespace tolm::desktop::updater {
namespace {

base::Error Bad(std::string_view what) { return base::Error::New("minisign: " + std::string(what)); }

// The returned views point into `text`, which must outlive them. A final newline adds no empty
// line, and a carriage return before a newline is dropped: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Ed25519Verify(const MinisignKey& key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || signature.size() != 64) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here and takes the message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

base::Result<std::string> Blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64) {
    return base::Fail(Bad("cannot hash the data"));
  }
  return digest;
}

}  // namespace

base::Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  auto file = base::Base64Decode(text);
  if (!file) return base::Fail(Bad("public key is not base64"));
  std::string_view key_line;
  // The first line that is neither empty nor an untrusted comment is taken as the key, so a file
  // without the comment line parses too.
  for (std::string_view line : Lines(*file)) {
    if (!line.empty() && !line.starts_with("untrusted comment:")) {
      key_line = line;
      break;
    }
  }
  auto raw = base::Base64Decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key itself.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return base::Fail(Bad("invalid public key"));
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

base::Status VerifyMinisign(const MinisignKey& key, std::string_view data, std::string_view signature) {
  auto file = base::Base64Decode(signature);
  if (!file) return base::Fail(Bad("signature is not base64"));
  const auto lines = Lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return base::Fail(Bad("malformed signature file"));
  }
  auto sig = base::Base64Decode(lines[1]);
  auto global = base::Base64Decode(lines[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The global one is a
  // bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return base::Fail(Bad("malformed signature"));
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return base::Fail(Bad("unsupported signature algorithm"));
  // The id only tells a wrong key apart from damaged data in the error; the proof is the
  // verification below.
  if (std::memcmp(key.id.data(), sig->data() + 2, key.id.size()) != 0) {
    return base::Fail(Bad("the signature was made with another key"));
  }
  const std::string_view ed_sig = std::string_view(*sig).substr(10, 64);
  std::string message;
  if (algorithm == "ED") {
    auto digest = Blake2b512(data);
    if (!digest) return base::Fail(digest.error());
    message = std::move(*digest);
  } else {
    message = std::string(data);
  }
  if (!Ed25519Verify(key, message, ed_sig)) return base::Fail(Bad("signature verification failed"));
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed bytes are the 64 raw signature bytes followed directly by the comment text without
  // its "trusted comment: " prefix. This ties the comment to this one signature, so it cannot be
  // moved to another.
  if (!Ed25519Verify(key, std::string(ed_sig) + std::string(trusted), *global)) {
    return base::Fail(Bad("trusted comment signature verification failed"));
  }
  return base::Ok();
}

}  // namespace tolm::desktop::updater
