// The console's web files compiled into the shell, brotli-compressed, with the hashes through which the
// content-security policy admits their scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::config {

enum class HashKind { kScript, kStyle };

// A policy source expression: "'sha256-<base64>'".
struct PolicyHash {
  HashKind kind;
  std::string_view text;
};

struct AssetEntry {
  std::string_view path;  // URL path beginning with "/"
  std::span<const uint8_t> data;  // one complete brotli stream
};

struct PageHashes {
  std::string_view page;
  std::span<const PolicyHash> hashes;
};

class ConsoleAssets {
 public:
  // The views must outlive the record; `storage` keeps their bytes alive when they are not static data.
  ConsoleAssets(std::span<const AssetEntry> entries, std::span<const PolicyHash> global_hashes,
                std::span<const PageHashes> page_hashes, std::shared_ptr<const void> storage = nullptr);

  // The decoded bytes of an entry; nullopt when the path is not in the table. A stream that does not decode is
  // an error (a broken build).
  std::optional<base::Result<std::string>> Lookup(std::string_view path) const;
  std::span<const AssetEntry> List() const { return entries_; }
  std::span<const PolicyHash> GlobalHashes() const { return global_; }
  // The page's own hashes (none when it has no entry), then every global script hash.
  std::vector<PolicyHash> PolicyHashes(std::string_view page) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const PolicyHash> global_;
  std::span<const PageHashes> pages_;
  std::shared_ptr<const void> storage_;
  std::unordered_map<std::string_view, size_t> index_;
};

// The table generated from the console's files when the shell is built.
ConsoleAssets embedded_console_assets();

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string policy_hash_source(std::string_view bytes);

}  // namespace tolm::desktop::config
