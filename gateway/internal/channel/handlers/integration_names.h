// The 19 integration events the channel service publishes to the daemon, lane "integration". The texts are the
// contract with the daemon.
#pragma once

namespace tolm::gateway::channel::handlers {

// Gives the published event names one spelling, shared by the sources that include the header. In
// register.cpp fifteen of them are paired with internal event names in republish routes; the
// connected, disconnected, logged-out and message-received names do not appear in those routes.
// Changing a text here changes what goes out to the daemon without any compile error.
inline constexpr char IntegrationChannelConnected[] = "integration.channel.connected";
inline constexpr char IntegrationChannelDisconnected[] = "integration.channel.disconnected";
inline constexpr char IntegrationChannelLoggedOut[] = "integration.channel.logged_out";
// The three message names and the platform event name have their own middle segment, so a match on
// the prefix "integration.channel." with its closing dot does not cover them.
inline constexpr char IntegrationMessageReceived[] = "integration.channel_message.received";
inline constexpr char IntegrationMessageDelivered[] = "integration.channel_message.delivered";
inline constexpr char IntegrationMessageSeen[] = "integration.channel_message.seen";
inline constexpr char IntegrationSpecialPlatformEvent[] = "integration.channel_special_platform_event.received";
inline constexpr char IntegrationSyncStarted[] = "integration.channel.sync_started";
inline constexpr char IntegrationSyncProgress[] = "integration.channel.sync_progress";
inline constexpr char IntegrationSyncCompleted[] = "integration.channel.sync_completed";
inline constexpr char IntegrationPresenceUpdated[] = "integration.channel.presence_updated";
inline constexpr char IntegrationChatPresenceUpdated[] = "integration.channel.chat_presence_updated";
inline constexpr char IntegrationRemoteUpdated[] = "integration.channel.remote_updated";
inline constexpr char IntegrationRemoteCreated[] = "integration.channel.remote_created";
inline constexpr char IntegrationRemoteDeleted[] = "integration.channel.remote_deleted";
inline constexpr char IntegrationRemotesSynced[] = "integration.channel.remotes_synced";
inline constexpr char IntegrationMessagesSynced[] = "integration.channel.messages_synced";
inline constexpr char IntegrationMembershipAdded[] = "integration.channel.membership_added";
inline constexpr char IntegrationMembershipRemoved[] = "integration.channel.membership_removed";

}  // namespace tolm::gateway::channel::handlers
