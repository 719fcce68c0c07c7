// Chunks of the phone's chat history: announced by the own phone, queued here, and worked off in arrival order by
// one loop task that downloads, inflates and decodes each chunk, stores what the client needs of it and delivers it.
#pragma once

#include <atomic>
#include <chrono>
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
#include "pellix/delivery/answer.h"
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

// The download of a blob may take this long plus one second for every kHistorySyncFloorRate bytes it announces: a
// large chunk on a slow link is not cut, and a stalled host still lets the chunks behind it go.
inline constexpr uint64_t kHistorySyncFloorRate = 64u << 10;

// A blob is refused once more than this arrives: more than any chunk may inflate to (with the encryption's padding
// and MAC) cannot be a valid chunk.
inline constexpr size_t kMaxHistorySyncBlobSize = kMaxHistorySyncSize + 16 + 10;

// What history sync needs of the other features; every one is required (see Required).
struct HistoryHooks {
  // Media: the decrypted blob of a notification (refused past `max_bytes` as transferred), its deletion from the
  // media host, the server-error receipt payload.
  Required<base::Result<Bytes>(const base::Context&, const Notification&, uint64_t max_bytes)> download;
  // A fresh media connection in place of the cached one, whatever its time to live says.
  Required<base::Status(const base::Context&)> refreshMediaConn;
  Required<base::Status(const base::Context&, std::string_view media_type, const std::string& direct_path,
                        const std::string& file_enc_sha256, const std::string& enc_handle)>
      deleteMedia;
  Required<base::Result<std::pair<Bytes, Bytes>>(const std::string& id, const std::string& media_key)>
      encryptMediaRetryReceipt;
  // Directory: the push names a chunk carries.
  Required<void(const base::Context&, const google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Pushname>&)>
      handleHistoricalPushNames;
};

// How long the download of a blob announcing `file_length` bytes may take: the fixed part of the timings plus the
// time the floor rate needs for it.
std::chrono::milliseconds HistorySyncDownloadTimeout(const Timings& timings, uint64_t file_length);

// True when a failed download of a blob will fail the same way on every later try: the host no longer has it (404,
// 410) or refuses it on a fresh media connection (403: the download asks for one after the first refusal), its bytes
// are corrupt (hash, MAC, length), it is larger than any chunk may be, or the notification names no usable path. Everything else (a cut link, a time-out, a host or media connection that failed, a refused or
// throttled request, a failed write) may pass later.
bool FailsForGood(const base::Error& err);

// The zlib stream inflated, refused once it passes `limit` bytes.
base::Result<Bytes> InflateZlib(ByteView data, size_t limit);

class HistorySyncQueue {
 public:
  HistorySyncQueue(Core& core, HistoryHooks hooks);
  // Stops the loop and waits for it.
  ~HistorySyncQueue();
  // The same, before the client goes: the loop may hold the client (a chunk's answer is sent from it), so the
  // client's owner ends it, from its own thread, before letting go. Chunks queued later are left unanswered.
  void Stop() { tasks_.Stop(); }
  HistorySyncQueue(const HistorySyncQueue&) = delete;
  HistorySyncQueue& operator=(const HistorySyncQueue&) = delete;

  // Queues the notification, waiting while the queue is full, and starts the loop unless one runs. `answer` is the
  // part of its message's answer that waits for the chunk: settled once the chunk's handlers have stored it (and
  // the blob is deleted from the media host only after that answer has left), withheld when the chunk could not be
  // fetched or a handler failed, so that the service delivers the message, and with it the chunk, again.
  // `message_id` names the message in the log when the chunk is given up.
  base::Status Enqueue(const base::Context& ctx, std::shared_ptr<Notification> notification,
                       delivery::AnswerGate::Part answer = {}, std::string message_id = {});

  // `fetched`, when given, is set once the blob's bytes are in hand (a later failure is then theirs, not the link's).
  base::Result<std::shared_ptr<HistorySyncData>> DownloadHistorySync(const base::Context& ctx,
                                                                     std::shared_ptr<Notification> notification,
                                                                     bool synchronous_storage,
                                                                     bool* fetched = nullptr);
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
  // One chunk, from its download to the settling of its message's answer.
  void handleNotification(const base::Context& ctx, const std::shared_ptr<Notification>& notification,
                          const delivery::AnswerGate::Part& answer, const std::string& messageId);
  bool startLoop();
  void storeAll(const base::Context& ctx, const HistorySyncData& data);

  Core& core_;
  HistoryHooks hooks_;  // set while the client is built (or by a test before it connects), read-only afterwards
  uint64_t maxBlobSize_ = kMaxHistorySyncBlobSize;  // likewise
  struct Pending {
    std::shared_ptr<Notification> notification;
    delivery::AnswerGate::Part answer;
    std::string messageId;  // of the message that announced it
  };
  base::Chan<Pending> historySyncNotifications{kHistorySyncQueueSize};
  // True while a loop task exists; whoever changes it from false to true starts one.
  std::atomic<bool> historySyncHandlerStarted{false};
  // The loop and the storage tasks; joined when the queue goes. Declared last, so it goes first.
  base::TaskGroup tasks_;
};

}  // namespace pellix::receive
