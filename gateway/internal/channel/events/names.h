// The 38 event names of the channel service. They are stored with every event in tables the daemon also reads and
// handlers match them exactly, so they never change. Note the two spellings after "channel.gateway".
#pragma once

namespace tolm::gateway::channel::events {

// Lifecycle of the channel itself. These five share the prefix "channel.channel_", where the first
// word is the service and the second the subject.
inline constexpr char ChannelCreated[] = "channel.channel_created";
inline constexpr char ChannelConnecting[] = "channel.channel_connecting";
inline constexpr char ChannelConnected[] = "channel.channel_connected";
inline constexpr char ChannelDisconnected[] = "channel.channel_disconnected";
inline constexpr char ChannelDeleted[] = "channel.channel_deleted";

// Connection events of the gateway, kept apart from the channel events above:
// "channel.gateway_connected" and "channel.channel_connected" are two different names.
inline constexpr char GatewayConnected[] = "channel.gateway_connected";
inline constexpr char GatewayDisconnected[] = "channel.gateway_disconnected";
inline constexpr char GatewayLoggedOut[] = "channel.gateway_logged_out";
inline constexpr char GatewayPlatformEvent[] = "channel.gateway_platform_event";
// From here three names put a dot, not an underscore, after "gateway". A prefix test on
// "channel.gateway_" therefore misses them.
inline constexpr char GatewayHistorySync[] = "channel.gateway.history_sync";
inline constexpr char GatewaySyncComplete[] = "channel.gateway.sync_complete";
inline constexpr char GatewayPictureChanged[] = "channel.gateway.picture_changed";

inline constexpr char MessageReceived[] = "channel.message_received";
inline constexpr char MessageSent[] = "channel.message_sent";
inline constexpr char MessageEdited[] = "channel.message_edited";
// Shares its text ending with the remote event below; only the middle word tells a deleted message
// from a deleted chat.
inline constexpr char MessageDeleted[] = "channel.message_deleted";
inline constexpr char MessageDelivered[] = "channel.message_delivered";
inline constexpr char MessageSeen[] = "channel.message_seen";
// Plural, unlike the six above, so the prefix "channel.message_" does not match it.
inline constexpr char MessagesSynced[] = "channel.messages_synced";

inline constexpr char RemoteCreated[] = "channel.remote_created";
inline constexpr char RemoteUpdated[] = "channel.remote_updated";
inline constexpr char RemoteDeleted[] = "channel.remote_deleted";
inline constexpr char RemotePinned[] = "channel.remote_pinned";
inline constexpr char RemoteUnpinned[] = "channel.remote_unpinned";
inline constexpr char RemoteArchived[] = "channel.remote_archived";
inline constexpr char RemoteUnarchived[] = "channel.remote_unarchived";
inline constexpr char RemoteMuted[] = "channel.remote_muted";
inline constexpr char RemoteUnmuted[] = "channel.remote_unmuted";
inline constexpr char RemoteMarkedAsUnread[] = "channel.remote_marked_as_unread";
// Concerns a whole chat, whereas MessageSeen above is named for a message.
inline constexpr char RemoteChatSeen[] = "channel.remote_chat_seen";
// Plural again: "channel.remote_" does not cover this name.
inline constexpr char RemotesSynced[] = "channel.remotes_synced";

inline constexpr char MembershipAdded[] = "channel.membership_added";
inline constexpr char MembershipRemoved[] = "channel.membership_removed";

inline constexpr char PresenceUpdated[] = "channel.presence_updated";
// Does not begin with "channel.presence_", so the two presence events have to be matched
// separately.
inline constexpr char ChatPresenceUpdated[] = "channel.chat_presence_updated";

inline constexpr char SyncStarted[] = "channel.sync_started";
inline constexpr char SyncProgress[] = "channel.sync_progress";
// Ends in "completed", while the gateway's own event ends in "sync_complete". The two are easily
// confused and an exact match accepts only one.
inline constexpr char SyncCompleted[] = "channel.sync_completed";

}  // namespace tolm::gateway::channel::events
