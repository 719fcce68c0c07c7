// Media of one client: the media connection, downloads with host fallback and retries, uploads, deletions and
// media-retry receipts. Built once per client from its core; every operation may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/media/file.h"
#include "pellix/media/media_conn.h"
#include "pellix/media/media_keys.h"
#include "pellix/media/media_type.h"
#include "pellix/media/spare_buffer.h"
#include "pellix/media/transfer.h"
#include "pellix/media/upload_response.h"
#include "pellix/types/events/events.h"
#include "pellix/types/message.h"
#include "pellix/types/sticker.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace pellix::facade {
class DangerousInternalClient;
}  // namespace pellix::facade

namespace pellix::media {

class StreamMAC;
class StreamPlainHash;
struct TakenHashes;
struct OpenedStream;

// The media hosts' view of the client: origin, user agent, Messenger mode, and the TLS trust anchor (test builds).
struct HostSettings {
  std::string Origin;
  std::string UserAgent;
  bool Messenger = false;
  std::string TrustAnchorPEM;
  std::string StaticHost;  // the service's static content host (sticker-pack metadata)
};

class Media {
 public:
  // Waits `d` unless the context ends first; false when it ended.
  using SleepFunc = std::function<bool(const base::Context&, std::chrono::milliseconds)>;

  Media(Core& core, std::function<HostSettings()> settings);

  // For tests, before the first transfer: the retry waits and the clock of the media connection's expiry and of
  // "Retry-After" dates.
  void SetSleep(SleepFunc sleep) { sleep_ = std::move(sleep); }
  void SetClock(std::shared_ptr<const base::Clock> clock) { clock_ = std::move(clock); }

  // The media connection.
  base::Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const base::Context& ctx, bool force);
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);

  // Downloads. Other features (history sync, app state) hold this object and call these directly.
  base::Result<Bytes> Download(const base::Context& ctx, const DownloadableMessage& msg, const DownloadOptions& opts = {});
  base::Result<Bytes> DownloadAny(const base::Context& ctx, const WAWebProtobufsE2E::Message& msg,
                                  const DownloadOptions& opts = {});
  base::Result<Bytes> DownloadThumbnail(const base::Context& ctx, const DownloadableThumbnail& msg,
                                        const DownloadOptions& opts = {});
  base::Result<Bytes> DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                            ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                            const MediaType& media_type, const std::string& mms_type,
                                            bool allow_no_hash, const DownloadOptions& opts = {});
  base::Status DownloadToFile(const base::Context& ctx, const DownloadableMessage& msg, File& file,
                              const DownloadOptions& opts = {});
  base::Result<types::StickerPack> FetchStickerPack(const base::Context& ctx, const std::string& id);
  base::Status DownloadMediaWithPathToFile(const base::Context& ctx, const std::string& direct_path,
                                           ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                           const MediaType& media_type, const std::string& mms_type,
                                           bool allow_no_hash, File& file, const DownloadOptions& opts = {});

  // Uploads and deletion.
  base::Result<UploadResponse> Upload(const base::Context& ctx, ByteView plaintext, const MediaType& type);
  base::Result<UploadResponse> UploadReader(const base::Context& ctx, Reader& plaintext, File* temp_file,
                                            const MediaType& type);
  base::Result<UploadResponse> UploadNewsletter(const base::Context& ctx, ByteView data, const MediaType& type);
  base::Result<UploadResponse> UploadNewsletterReader(const base::Context& ctx, ReadSeeker& data,
                                                      const MediaType& type);
  base::Status DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                           ByteView enc_file_hash, const std::string& enc_handle);

  // Media retry.
  base::Status SendMediaRetryReceipt(const base::Context& ctx, const types::MessageInfo& message, ByteView media_key);
  // True when an event handler reported failure.
  bool handleMediaRetryNotification(const base::Context& ctx, const binary::Node& node);

 private:
  friend class facade::DangerousInternalClient;
  struct Target;
  // One host: the transfer with retries, then the checks (an encrypted blob when there is a media key or an
  // encrypted file hash, else plain media).
  base::Result<Bytes> downloadAndDecrypt(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                         const MediaType& appInfo, ByteView fileEncSHA256, ByteView fileSHA256,
                                         const DownloadOptions& opts = {});
  base::Status downloadAndDecryptToFile(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                        const MediaType& appInfo, ByteView fileEncSHA256, ByteView fileSHA256,
                                        File& file, const DownloadOptions& opts = {});
  // Up to five tries with waits between them; with a checksum each try is an encrypted one. (file, mac) in memory,
  // the MAC empty without a checksum; the file twin leaves the blob without its MAC in the file.
  // With `keys` and a checksum, the MAC, the plaintext and its SHA-256 are taken while the blob arrives and put in
  // `taken` (as the file twin does with the MAC and the hash).
  base::Result<std::pair<Bytes, Bytes>> downloadPossiblyEncryptedMediaWithRetries(const base::Context& ctx,
                                                                                 const std::string& url,
                                                                                 ByteView checksum,
                                                                                 const DownloadOptions& opts = {},
                                                                                 const MediaKeys* keys = nullptr,
                                                                                 TakenHashes* taken = nullptr);
  // The file twin leaves the blob without its MAC in the file and returns the MAC (empty without a checksum).
  base::Result<Bytes> downloadPossiblyEncryptedMediaWithRetriesToFile(const base::Context& ctx, const std::string& url,
                                                                      ByteView checksum, File& file,
                                                                      const DownloadOptions& opts = {});
  // The retry loop of the file forms: with a checksum each try is `encrypted_try`, without one the whole body.
  base::Status downloadToFileWithRetries(const base::Context& ctx, const std::string& url, ByteView checksum,
                                         File& file, const DownloadOptions& opts,
                                         const std::function<base::Status()>& encrypted_try);
  // One try: the whole body. With `sha256`, the body's SHA-256 is taken while it arrives and put there.
  // `mac` and `plain`, when given, take the body as it arrives too.
  base::Result<Bytes> downloadMedia(const base::Context& ctx, const std::string& url, const DownloadOptions& opts = {},
                                    Bytes* sha256 = nullptr, StreamMAC* mac = nullptr,
                                    StreamPlainHash* plain = nullptr);
  // One try of an encrypted blob: the checksum must be 32 bytes, the body longer than the MAC and its SHA-256 equal
  // to the checksum; (file, mac).
  base::Result<std::pair<Bytes, Bytes>> downloadEncryptedMedia(const base::Context& ctx, const std::string& url,
                                                               ByteView checksum, const DownloadOptions& opts = {},
                                                               StreamMAC* mac = nullptr,
                                                               StreamPlainHash* plain = nullptr);
  // The body into a writer while it is hashed: the byte count and the SHA-256.
  base::Result<std::pair<int64_t, Bytes>> downloadMediaToFile(const base::Context& ctx, const std::string& url,
                                                              Writer& file, const DownloadOptions& opts = {});
  // The encrypted try into a file, which keeps the blob without its MAC; the MAC.
  base::Result<Bytes> downloadEncryptedMediaToFile(const base::Context& ctx, const std::string& url, ByteView checksum,
                                                   File& file, const DownloadOptions& opts = {});
  // The encrypted try of a file download: the file receives the plaintext while the blob arrives (OpeningWriter),
  // unchecked but for the blob's length and SHA-256; what the remaining checks need.
  base::Result<OpenedStream> downloadOpenedMediaToFile(const base::Context& ctx, const std::string& url,
                                                       ByteView checksum, File& file, const DownloadOptions& opts,
                                                       const MediaKeys& keys);
  base::Result<Bytes> downloadCore(const base::Context& ctx, Target t);
  base::Status downloadCoreToFile(const base::Context& ctx, Target t, File& file);
  base::Result<HTTPResponse> doMediaDownloadRequest(const base::Context& ctx, const std::string& url,
                                                    std::function<base::Status(ByteView)> on_body, uint64_t max,
                                                    std::function<void(uint64_t)> on_length = nullptr);
  // The retry loop around one try; the file twin rewinds before each retry.
  base::Status downloadWithRetries(const base::Context& ctx, const std::function<base::Status()>& attempt,
                                   const std::function<base::Status()>& rewind);
  std::chrono::milliseconds retryWait(const base::Error& err, int tries) const;
  base::Result<UploadResponse> rawUpload(const base::Context& ctx, Reader& data, uint64_t size, ByteView token_hash,
                                         const MediaType& type, bool newsletter, UploadResponse record);
  TransferOptions transferOptions() const;

  Core& core_;
  std::function<HostSettings()> settings_;
  SleepFunc sleep_;
  std::shared_ptr<const base::Clock> clock_ = base::Clock::Real();
  // Threads for the hashes of in-memory transfers, kept between transfers: a thread started and ended for each costs
  // about as much as hashing a few hundred kilobytes. Before every member whose work uses them.
  base::Executor workers_{{.max_threads = 8, .idle_timeout = std::chrono::seconds(30)}};
  const std::shared_ptr<HandlePool> handles_ = std::make_shared<HandlePool>();  // kept connections to media hosts
  // The last in-memory upload's blob or download's ciphertext, for the next of either: photos and voice notes fit,
  // large videos are let go.
  SpareBuffer spare_blob_{8 << 20};

  std::mutex mediaConnLock;                            // held through a refresh, never during a transfer
  std::shared_ptr<const MediaConn> mediaConnCache;  // guarded by mediaConnLock
};

// Pure parts, for the tests.
// The wait a "Retry-After" value asks for, relative to `now`: seconds, or an HTTP date; nullopt for anything else.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value, base::Time now);
// Printable ASCII without "#" or "\".
bool directPathIsSafe(std::string_view path);
// Query escaping: everything but letters, digits and "-_.~" as %XX, a blank as "+".
std::string QueryEscape(std::string_view s);
// URL-safe base64 with padding.
std::string URLBase64(ByteView data);

base::Result<std::pair<Bytes, Bytes>> encryptMediaRetryReceipt(const std::string& message_id, ByteView media_key);
// The same with a given IV.
base::Result<Bytes> encryptMediaRetryReceiptWithIV(const std::string& message_id, ByteView media_key, ByteView iv);
base::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

}  // namespace pellix::media
