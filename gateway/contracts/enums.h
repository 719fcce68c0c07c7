// Text enumerations shared with the daemon. Values are plain text: a field holds whatever its producer puts there,
// so the types are text and the constants name the listed values.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tolm::gateway::contracts {

using ChannelKind = std::string;
// The constants are char arrays, which convert without a cast both to the std::string aliases and
// to the std::string_view tables; `inline` lets many source files include the header and share one
// definition.
inline constexpr char PlatformWhatsApp[] = "WHATSAPP";
inline constexpr char PlatformInternal[] = "INTERNAL";
// The tables hold views into the constants above, which live for the whole run. The count is
// written by hand: three entries with a count of 2 do not compile, but two entries with a count of
// 3 compile and leave an empty view at the end.
inline constexpr std::array<std::string_view, 2> ChannelKindValues = {PlatformWhatsApp, PlatformInternal};

using ChannelStatus = std::string;
inline constexpr char ChannelStatusCreated[] = "CREATED";
inline constexpr char ChannelStatusConnecting[] = "CONNECTING";
inline constexpr char ChannelStatusConnected[] = "CONNECTED";
inline constexpr char ChannelStatusDisconnected[] = "DISCONNECTED";
inline constexpr char ChannelStatusDeleted[] = "DELETED";
// A new status constant is not picked up here until it gets an entry and the count goes from 5 to
// 6.
inline constexpr std::array<std::string_view, 5> ChannelStatusValues = {
    ChannelStatusCreated, ChannelStatusConnecting, ChannelStatusConnected, ChannelStatusDisconnected,
    ChannelStatusDeleted};

using Direction = std::string;
inline constexpr char DirectionSent[] = "SENT";
inline constexpr char DirectionReceived[] = "RECEIVED";
inline constexpr std::array<std::string_view, 2> DirectionValues = {DirectionSent, DirectionReceived};

using MessageType = std::string;
inline constexpr char MessageTypeText[] = "TEXT";
inline constexpr char MessageTypeImage[] = "IMAGE";
inline constexpr char MessageTypeVideo[] = "VIDEO";
inline constexpr char MessageTypeAudio[] = "AUDIO";
inline constexpr char MessageTypeDocument[] = "DOCUMENT";
inline constexpr char MessageTypeSticker[] = "STICKER";
inline constexpr char MessageTypeLocation[] = "LOCATION";
inline constexpr char MessageTypeContact[] = "CONTACT";
inline constexpr char MessageTypePoll[] = "POLL";
inline constexpr char MessageTypeList[] = "LIST";
inline constexpr char MessageTypeButton[] = "BUTTON";
inline constexpr char MessageTypeReaction[] = "REACTION";
inline constexpr char MessageTypeStatus[] = "STATUS";
// Thirteen entries fill the array exactly, so a fourteenth type needs its constant, an entry here
// and a count of 14.
inline constexpr std::array<std::string_view, 13> MessageTypeValues = {
    MessageTypeText,    MessageTypeImage,   MessageTypeVideo, MessageTypeAudio,  MessageTypeDocument,
    MessageTypeSticker, MessageTypeLocation, MessageTypeContact, MessageTypePoll, MessageTypeList,
    MessageTypeButton,  MessageTypeReaction, MessageTypeStatus};

using MessageAuthor = std::string;
inline constexpr char MessageAuthorHuman[] = "HUMAN";
inline constexpr char MessageAuthorSystem[] = "SYSTEM";
inline constexpr std::array<std::string_view, 2> MessageAuthorValues = {MessageAuthorHuman, MessageAuthorSystem};

using ContactKind = std::string;
// The constants for ContactKind start with RemoteType, so a search for the alias name does not
// find them.
inline constexpr char RemoteTypeUser[] = "USER";
inline constexpr char RemoteTypeGroup[] = "GROUP";
inline constexpr char RemoteTypeBroadcast[] = "BROADCAST";
inline constexpr std::array<std::string_view, 3> ContactKindValues = {RemoteTypeUser, RemoteTypeGroup,
                                                                      RemoteTypeBroadcast};

using PresenceType = std::string;
// These values are upper case, while ChatPresenceType below spells its own in lower case.
// Comparison is case sensitive, so "COMPOSING" and "composing" are different values.
inline constexpr char PresenceTypeAvailable[] = "AVAILABLE";
inline constexpr char PresenceTypeUnavailable[] = "UNAVAILABLE";
inline constexpr char PresenceTypeComposing[] = "COMPOSING";
inline constexpr char PresenceTypeRecording[] = "RECORDING";
inline constexpr char PresenceTypePaused[] = "PAUSED";
inline constexpr std::array<std::string_view, 5> PresenceTypeValues = {
    PresenceTypeAvailable, PresenceTypeUnavailable, PresenceTypeComposing, PresenceTypeRecording,
    PresenceTypePaused};

using ChatPresenceType = std::string;
// Both presence aliases are the same std::string type, so the compiler accepts a PresenceType
// constant where one of these is meant, and the wrong case then goes out on the wire.
inline constexpr char ChatPresenceTypeComposing[] = "composing";
inline constexpr char ChatPresenceTypeRecording[] = "recording";
inline constexpr char ChatPresenceTypePaused[] = "paused";
inline constexpr std::array<std::string_view, 3> ChatPresenceTypeValues = {
    ChatPresenceTypeComposing, ChatPresenceTypeRecording, ChatPresenceTypePaused};

using HistorySyncType = std::string;
// The sync progress record writes this text as it stands: HistorySyncTypeRecent becomes
// "historySyncType":"recent".
inline constexpr char HistorySyncTypeInitial[] = "initial";
inline constexpr char HistorySyncTypeRecent[] = "recent";
inline constexpr std::array<std::string_view, 2> HistorySyncTypeValues = {HistorySyncTypeInitial,
                                                                          HistorySyncTypeRecent};

// The one value has no constant of its own in the contract.
using SpecialPlatformEventType = std::string;
// Code that needs the value takes it from this array or spells it out, as the contract test does
// with "qr_code_updated".
inline constexpr std::array<std::string_view, 1> SpecialPlatformEventTypeValues = {"qr_code_updated"};

using OutboxSource = std::string;
// The part of each name after OutboxSource repeats the text itself, letter case included.
inline constexpr char OutboxSourceapi[] = "api";
inline constexpr char OutboxSourcegateway[] = "gateway";
inline constexpr char OutboxSourceintegration[] = "integration";
inline constexpr std::array<std::string_view, 3> OutboxSourceValues = {OutboxSourceapi, OutboxSourcegateway,
                                                                       OutboxSourceintegration};

}  // namespace tolm::gateway::contracts
