// Muting a chat, from app-state sync.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Turns a synced mute change into at most one event: nothing when the action or its muted flag is
// absent, an unmuted event built by chatSetting, or a muted event built here because it may also
// carry an end.
DomainEvents mapMute(const Input& in, const pellix::events::Mute& ev) {
  if (!ev.Action || !ev.Action->has_muted()) return {};
  if (!ev.Action->muted()) {
    return {chatSetting<events::ChannelRemoteUnmutedPayload>(in, events::RemoteUnmuted, ev.JID, ev.Timestamp)};
  }
  // A mute without end (no end, or a negative one) has no "mutedUntil".
  const int64_t end = ev.Action->has_muteendtimestamp() ? ev.Action->muteendtimestamp() : 0;
  // An end of 1700000000123 ms becomes 2023-11-14T22:13:20.123Z, while -1, 0 and an absent end all
  // leave MutedUntil as nullopt.
  events::ChannelRemoteMutedPayload p{.ChannelID = in.instance,
                                      .RemoteID = addressText(in, ev.JID),
                                      .At = settingTime(in, ev.Timestamp),
                                      .MutedUntil = end > 0 ? std::optional(base::TimeFromMillis(end)) : std::nullopt,
                                      .OwnerID = in.Owner()};
  return {Build(in, events::RemoteMuted, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
