// Chunks of the phone's chat history: announced by the own phone, queued here, and worked off in arrival order by
// one loop task that downloads, inflates and decodes each chunk, stores what the client needs of it and delivers it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "pellix/core.h"
#include "pellix/types/events/events.h"
#include "pellix/util/bytes.h"
#include "pellix/util/required.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace pellix::facade {
class DangerousInternalClient;
}  // namespace pellix::facade

namespace pellix::receive {

using Notification = WAWebProtobufsE2E::HistorySyncNotification;
using HistorySyncData = WAWebProtobufsHistorySync::HistorySync;

// Notifications that may wait for the loop before the node handling waits too.
inline constexpr size_t kHistorySyncQueueSize = 32;
// A chunk is refused when it inflates to more than this.
inline constexpr size_t kMaxHistorySyncSize = 256u << 20;
// The media type of history blobs: its key label.
inline constexpr std::string_view kHistoryMediaType = "WhatsApp History Keys";

// A blob is refused once more than this arrives: more than any chunk may inflate to (with the encryption's padding
// and MAC) cannot be a valid chunk.
inline constexpr size_t kMaxHistorySyncBlobSize = kMaxHistorySyncSize + 16 + 10;

// What history sync needs of the other features; every one is required (see Required).
struct HistoryHooks {
  // Media: the decrypted blob of a notification (refused past `max_bytes` as transferred), its deletion from the
  // media host, the server-error receipt payload.
  Required<base::Result<Bytes>(const base::Context&, const Notification&, uint64_t max_bytes)> download;
  Required<base::Status(const base::Context&, std::string_view media_type, const std::string& direct_path,
                        const std::string& file_enc_sha256, const std::string& enc_handle)>
      deleteMedia;
  Required<base::Result<std::pair<Bytes, Bytes>>(const std::string& id, const std::string& media_key)>
      encryptMediaRetryReceipt;
  // Directory: the push names a chunk carries.
  Required<void(const base::Context&, const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Pushname>&)>
      handleHistoricalPushNames;
};

// The zlib stream inflated, refused once it passes `limit` bytes.
base::Result<Bytes> InflateZlib(ByteView data, size_t limit);

class HistorySyncQueue {
 public:
  HistorySyncQueue(Core& core, HistoryHooks hooks);
  // Stops the loop and waits for it.
  ~HistorySyncQueue();
  HistorySyncQueue(const HistorySyncQueue&) = delete;
  HistorySyncQueue& operator=(const HistorySyncQueue&) = delete;

  // Queues the notification, waiting while the queue is full, and starts the loop unless one runs.
  base::Status Enqueue(const base::Context& ctx, std::shared_ptr<Notification> notification);

  base::Result<std::shared_ptr<HistorySyncData>> DownloadHistorySync(const base::Context& ctx,
                                                                     std::shared_ptr<Notification> notification,
                                                                     bool synchronous_storage);
  base::Status SendHistorySyncServerErrorReceipt(const base::Context& ctx, const std::string& id,
                                                 const std::string& media_key);

  void storeHistoricalMessageSecrets(const base::Context& ctx, const HistorySyncData& data);
  void storeHistoricalPNLIDMappings(const base::Context& ctx, const HistorySyncData& data);
  void storeGlobalSettings(const base::Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce);

  // For tests, before the client connects: the hooks in use, and a smaller ceiling for downloaded blobs.
  HistoryHooks& hooks() { return hooks_; }
  void SetMaxBlobSize(uint64_t max) { maxBlobSize_ = max; }

  bool LoopRunning() const { return historySyncHandlerStarted.load(); }
  size_t Queued() const { return historySyncNotifications.Size(); }

 private:
  friend class facade::DangerousInternalClient;
  void handleHistorySyncNotificationLoop(const base::Context& ctx);
  bool startLoop();
  void storeAll(const base::Context& ctx, const HistorySyncData& data);

  Core& core_;
  HistoryHooks hooks_;  // set while the client is built (or by a test before it connects), read-only afterwards
  uint64_t maxBlobSize_ = kMaxHistorySyncBlobSize;  // likewise
  base::Chan<std::shared_ptr<Notification>> historySyncNotifications{kHistorySyncQueueSize};
  // True while a loop task exists; whoever changes it from false to true starts one.
  std::atomic<bool> historySyncHandlerStarted{false};
  // The loop and the storage tasks; joined when the queue goes. Declared last, so it goes first.
  base::TaskGroup tasks_;
};

}  // namespace pellix::receive
