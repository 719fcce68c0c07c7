// What every mapper shares: the channel it maps for, the address rules and the event builder.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "pellix/store/device.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"

namespace tolm::gateway::channel::whatsapp::mapper {

using pellix::types::JID;

// The channel a client event belongs to.
struct Input {
  std::string_view owner;
  const pellix::store::Device* device = nullptr;
  MediaLocator* locator = nullptr;
  base::Uuid instance;
  const base::Clock* clock = nullptr;

  base::Time Now() const { return clock->Now().UTC(); }
  std::string Owner() const { return std::string(owner); }
};

// The identifier BuildKeyed gives.
base::Uuid keyedEventID(const Input& in, std::string_view name, std::initializer_list<std::string_view> key);

// An envelope stamped with the clock's time, the instance id as entity and the owner id.
template <class P>
core::repositories::DomainEventPtr Build(const Input& in, std::string_view name, P payload) {
  return std::make_shared<core::DomainEvent<P>>(
      core::detail::NewDomainEventAt(in.Now(), std::string(name), in.instance, in.Owner(), std::move(payload)));
}

// An envelope whose identifier follows the thing it stands for, not the clock: the name-based UUID (event
// namespace) of the instance id, `key`'s parts and the event's name, joined by U+2192. A second handling of that
// thing builds the same identifier, and the event store keeps the first; `key` must hold every part the service
// keys the thing by, so that a different thing never takes its identifier. Only the last part of `key` may hold
// an arrow (event names hold none), so the split stays unambiguous.
template <class P>
core::repositories::DomainEventPtr BuildKeyed(const Input& in, std::string_view name,
                                              std::initializer_list<std::string_view> key, P payload) {
  auto event = core::detail::NewDomainEventAt(in.Now(), std::string(name), in.instance, in.Owner(), std::move(payload));
  event.ID = keyedEventID(in, name, key);
  return std::make_shared<core::DomainEvent<P>>(std::move(event));
}

// A chat setting's time: the event's own, or now when the mutation had none.
inline base::Time settingTime(const Input& in, const base::Time& t) { return t.IsZero() ? in.Now() : t; }

// The events of chat settings that carry only the chat and the time.
template <class P>
core::repositories::DomainEventPtr chatSetting(const Input& in, std::string_view name, const JID& chat,
                                               const base::Time& at);

// "channel.remote_updated" for a user: only for addresses on the user server or the LID server (after translation,
// agent and device dropped); nothing for other servers or an empty name.
DomainEvents userUpdated(const Input& in, const JID& jid, std::string name);

// The phone-number address of a LID address when the device knows it, else the address unchanged.
JID resolvePN(const pellix::store::Device* device, const JID& jid);
// The text of the phone address without its device part.
std::string addressText(const Input& in, const JID& jid);
// The text of the phone address with agent and device dropped.
std::string plainPhoneText(const Input& in, const JID& jid);
// A party of a message as the node names it, for identifiers that every delivery of the node must repeat: its LID
// when the node gives one (as the address, or as the alternate it names beside a phone-number address), else the
// address; agent and device dropped. A LID is never turned into the map's phone number, which depends on what the
// map knew when the node was handled; for the same reason the caller leaves out an alternate that the client filled
// in from its map (a phone-addressed sender whose node names no LID keeps its number).
std::string nodeAddressText(const JID& address, const JID& alternate);

DomainEvents mapMessage(const Input& in, const pellix::events::Message& ev);
DomainEvents mapReceipt(const Input& in, const pellix::events::Receipt& ev);
DomainEvents mapPresence(const Input& in, const pellix::events::Presence& ev);
DomainEvents mapChatPresence(const Input& in, const pellix::events::ChatPresence& ev);
DomainEvents mapArchive(const Input& in, const pellix::events::Archive& ev);
DomainEvents mapPin(const Input& in, const pellix::events::Pin& ev);
DomainEvents mapMute(const Input& in, const pellix::events::Mute& ev);
DomainEvents mapMarkChatAsRead(const Input& in, const pellix::events::MarkChatAsRead& ev);
DomainEvents mapContact(const Input& in, const pellix::events::Contact& ev);
DomainEvents mapPushName(const Input& in, const pellix::events::PushName& ev);
DomainEvents mapGroupInfo(const Input& in, const pellix::events::GroupInfo& ev);
DomainEvents mapJoinedGroup(const Input& in, const pellix::events::JoinedGroup& ev);
DomainEvents mapPicture(const Input& in, const pellix::events::Picture& ev);
DomainEvents mapConnected(const Input& in);
DomainEvents mapDisconnected(const Input& in);
DomainEvents mapLoggedOut(const Input& in, const pellix::events::LoggedOut& ev);
DomainEvents mapAppStateSyncComplete(const Input& in, const pellix::events::AppStateSyncComplete& ev);
DomainEvents mapHistorySync(const Input& in, const pellix::events::HistorySync& ev);

template <class P>
core::repositories::DomainEventPtr chatSetting(const Input& in, std::string_view name, const JID& chat,
                                               const base::Time& at) {
  P p{.ChannelID = in.instance, .RemoteID = addressText(in, chat), .At = settingTime(in, at), .OwnerID = in.Owner()};
  return Build(in, name, std::move(p));
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
