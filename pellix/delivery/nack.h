// Error codes that an ack may carry back to the service for a stanza the client could not take.
#pragma once

namespace pellix {

inline constexpr int NackParsingError = 487;
inline constexpr int NackUnrecognizedStanza = 488;
inline constexpr int NackUnrecognizedStanzaClass = 489;
inline constexpr int NackUnrecognizedStanzaType = 490;
inline constexpr int NackInvalidProtobuf = 491;
inline constexpr int NackInvalidHostedCompanionStanza = 493;
inline constexpr int NackMissingMessageSecret = 495;
inline constexpr int NackSignalErrorOldCounter = 496;
inline constexpr int NackMessageDeletedOnPeer = 499;
inline constexpr int NackUnhandledError = 500;
inline constexpr int NackUnsupportedAdminRevoke = 550;
inline constexpr int NackUnsupportedLIDGroup = 551;
inline constexpr int NackDBOperationFailed = 552;

}  // namespace pellix
