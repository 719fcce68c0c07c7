/*
 * Looks up embedded console files by URL path, decompresses them on request and supplies the
 * policy hashes that belong to a page. The constructor builds an index over the caller's table;
 * the lookups then only read.
 */
#include "desktop/config/console_assets.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "desktop/config/brotli.h"

namespace tolm::desktop::config {

ConsoleAssets::ConsoleAssets(std::span<const AssetEntry> entries, std::span<const PolicyHash> global_hashes,
                             std::span<const PageHashes> page_hashes, std::shared_ptr<const void> storage)
    : entries_(entries), global_(global_hashes), pages_(page_hashes), storage_(std::move(storage)) {
  // The keys are views into the table's own paths. For a duplicate path emplace keeps the first
  // entry.
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].path, i);
}

std::optional<base::Result<std::string>> ConsoleAssets::Lookup(std::string_view path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  // Decoded afresh on each call, nothing is cached.
  return brotli_decode(entries_[it->second].data);
}

std::vector<PolicyHash> ConsoleAssets::PolicyHashes(std::string_view page) const {
  std::vector<PolicyHash> out;
  for (const PageHashes& p : pages_) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  out.insert(out.end(), global_.begin(), global_.end());
  return out;
}

std::string policy_hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // 32 digest bytes become 44 base64 characters, plus the terminating NUL that EVP_EncodeBlock
  // writes.
  unsigned char b64[45];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), n) + "'";
}

}  // namespace tolm::desktop::config
