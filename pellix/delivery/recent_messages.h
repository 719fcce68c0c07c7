// What this device sent recently, kept to answer retry receipts: a ring of the last 256 messages, optionally the
// device's persistent retry store, and a lookup hook of the embedding program as the last resort.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/core.h"
#include "pellix/delivery/retry_callbacks.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace pellix {

// A sent message kept for retries: at most one of the two is set. Shared read-only: a retry that changes what it
// resends changes a copy.
struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  // The users a group or broadcast message went to (the sender's own devices always get it); null when unknown,
  // as for messages found through the hook or the persistent store.
  std::shared_ptr<const std::vector<types::JID>> recipients;
  bool IsEmpty() const { return !wa && !fb; }
};

inline constexpr size_t recentMessagesSize = 256;

base::Result<RecentMessage> parseRecentMessage(std::string_view format, const Bytes& data);

namespace delivery {

class RecentMessages {
 public:
  // The two options are the client's, set before it connects and read here on every use.
  RecentMessages(Core& core, const bool& useRetryMessageStore, const GetMessageForRetryFunc& getMessageForRetry,
                 std::shared_ptr<const base::Clock> clock)
      : core_(core),
        useRetryMessageStore_(useRetryMessageStore),
        getMessageForRetry_(getMessageForRetry),
        clock_(std::move(clock)) {}

  // Called by the send path before a message goes out; fails only on the persistent store. `recipients`: the users
  // of a group or broadcast send, kept so that only they are answered when they ask for the message again.
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb,
                                std::vector<types::JID> recipients = {});
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) const;
  // None when nobody knows the message.
  base::Result<std::optional<RecentMessage>> getMessageForRetry(const base::Context& ctx,
                                                                const events::Receipt& receipt,
                                                                const std::string& messageID);

 private:
  struct recentMessageKey {
    types::JID To;
    std::string ID;
    friend bool operator==(const recentMessageKey&, const recentMessageKey&) = default;
  };
  struct KeyHash {
    size_t operator()(const recentMessageKey& k) const {
      return types::JIDHash{}(k.To) ^ (std::hash<std::string>{}(k.ID) * 31);
    }
  };

  Core& core_;
  const bool& useRetryMessageStore_;
  const GetMessageForRetryFunc& getMessageForRetry_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::shared_mutex recentMessagesLock;
  std::unordered_map<recentMessageKey, RecentMessage, KeyHash> recentMessagesMap;  // guarded by recentMessagesLock
  std::array<recentMessageKey, recentMessagesSize> recentMessagesList;           // guarded by recentMessagesLock
  size_t recentMessagesPtr = 0;                                                   // guarded by recentMessagesLock

  std::mutex retryStoreClearLock;
  base::Time lastRetryStoreClear;  // guarded by retryStoreClearLock
};

}  // namespace delivery
}  // namespace pellix
