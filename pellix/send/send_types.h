// The optional argument, the result and the step timings of a send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/types/jid.h"
#include "pellix/types/message.h"

namespace pellix {

struct SendRequestExtra {
  std::string ID;              // empty: generate one
  types::JID InlineBotJID;     // also deliver to this bot as an inline-bot invocation
  bool Peer = false;           // to the own devices, category "peer"
  std::chrono::nanoseconds Timeout{0};  // 0: the default (75 s); negative: no limit
  std::string MediaHandle;     // newsletter sends: "media_id"
  std::optional<types::MsgMetaInfo> Meta;
  std::optional<binary::NodeList> AdditionalNodes;
};

struct MessageDebugTimings {
  std::chrono::nanoseconds LIDFetch{0};
  std::chrono::nanoseconds Queue{0};
  std::chrono::nanoseconds Marshal{0};
  std::chrono::nanoseconds GetParticipants{0};
  std::chrono::nanoseconds GetDevices{0};
  std::chrono::nanoseconds GroupEncrypt{0};
  std::chrono::nanoseconds PeerEncrypt{0};
  std::chrono::nanoseconds Send{0};
  std::chrono::nanoseconds Resp{0};
  std::chrono::nanoseconds Retry{0};

  // The structured log fields, in order; four of them only when non-zero.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> Fields() const;
};

struct SendResponse {
  base::Time Timestamp;  // zero when the ack had no "t"
  std::string ID;
  int64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  types::JID Sender;
  types::JID Chat;
};

}  // namespace pellix
