/*
 * Lists a send's step durations as name and value pairs in a fixed order, leaving out the LID
 * fetch, participant, group encryption and retry steps when they are zero and keeping the rest
 * even at zero.
 */
#include "pellix/send/send_types.h"

namespace pellix {

std::vector<std::pair<std::string, std::chrono::nanoseconds>> MessageDebugTimings::Fields() const {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> out;
  auto optional = [&](const char* name, std::chrono::nanoseconds d) {
    if (d.count() != 0) out.emplace_back(name, d);
  };
  optional("lid_fetch", LIDFetch);
  out.emplace_back("queue", Queue);
  out.emplace_back("marshal", Marshal);
  optional("get_participants", GetParticipants);
  out.emplace_back("get_devices", GetDevices);
  optional("group_encrypt", GroupEncrypt);
  out.emplace_back("peer_encrypt", PeerEncrypt);
  out.emplace_back("send", Send);
  out.emplace_back("resp", Resp);
  optional("retry", Retry);
  return out;
}

}  // namespace pellix
