// Error values of the client: sentinels with fixed texts, compared by identity through the chain, and error types
// carried as payloads with their own matching rules.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "pellix/binary/node.h"

namespace pellix {

#define PELLIX_SENTINEL(name, text) inline const base::Error& name = base::Error::Sentinel(text)

PELLIX_SENTINEL(ErrClientIsNil, "client is nil");
PELLIX_SENTINEL(ErrNotConnected, "websocket not connected");
PELLIX_SENTINEL(ErrAlreadyConnected, "websocket is already connected");
PELLIX_SENTINEL(ErrNotLoggedIn, "the store doesn't contain a device JID");
PELLIX_SENTINEL(ErrIQTimedOut, "info query timed out");
PELLIX_SENTINEL(ErrMessageTimedOut, "timed out waiting for message send response");
PELLIX_SENTINEL(ErrNoSession, "can't encrypt message for device: no signal session established");
PELLIX_SENTINEL(ErrPhoneNumberTooShort, "phone number too short");
PELLIX_SENTINEL(ErrPhoneNumberIsNotInternational, "international phone number required (must not start with 0)");
PELLIX_SENTINEL(ErrQRAlreadyConnected, "GetQRChannel must be called before connecting");
PELLIX_SENTINEL(ErrQRStoreContainsID, "GetQRChannel can only be called when there's no user ID in the client's Store");
PELLIX_SENTINEL(ErrNoPushName, "can't send presence without PushName set");
PELLIX_SENTINEL(ErrNoPrivacyToken, "no privacy token stored");
PELLIX_SENTINEL(ErrAppStateUpdate, "server returned error updating app state");
PELLIX_SENTINEL(ErrPairInvalidDeviceIdentityHMAC, "invalid device identity HMAC in pair success message");
PELLIX_SENTINEL(ErrPairInvalidDeviceSignature, "invalid device signature in pair success message");
PELLIX_SENTINEL(ErrPairRejectedLocally, "local PrePairCallback rejected pairing");
PELLIX_SENTINEL(ErrProfilePictureUnauthorized, "the user has hidden their profile picture from you");
PELLIX_SENTINEL(ErrProfilePictureNotSet, "that user or group does not have a profile picture");
PELLIX_SENTINEL(ErrGroupInviteLinkUnauthorized, "you don't have the permission to get the group's invite link");
PELLIX_SENTINEL(ErrNotInGroup, "you're not participating in that group");
PELLIX_SENTINEL(ErrGroupNotFound, "that group does not exist");
PELLIX_SENTINEL(ErrInviteLinkInvalid, "that group invite link is not valid");
PELLIX_SENTINEL(ErrInviteLinkRevoked, "that group invite link has been revoked");
PELLIX_SENTINEL(ErrBusinessMessageLinkNotFound, "that business message link does not exist or has been revoked");
PELLIX_SENTINEL(ErrContactQRLinkNotFound, "that contact QR link does not exist or has been revoked");
PELLIX_SENTINEL(ErrInvalidImageFormat, "the given data is not a valid image");
PELLIX_SENTINEL(ErrInvalidDisappearingTimer, "invalid disappearing timer provided");
PELLIX_SENTINEL(ErrBroadcastListUnsupported, "sending to non-status broadcast lists is not yet supported");
PELLIX_SENTINEL(ErrUnknownServer, "can't send message to unknown server");
PELLIX_SENTINEL(ErrRecipientADJID, "message recipient must be a user JID with no device part");
PELLIX_SENTINEL(ErrServerReturnedError, "server returned error");
PELLIX_SENTINEL(ErrInvalidInlineBotID, "invalid inline bot ID");
PELLIX_SENTINEL(ErrNoURLPresent, "no url present");
PELLIX_SENTINEL(ErrTooShortFile, "file too short");
PELLIX_SENTINEL(ErrInvalidMediaHMAC, "invalid media hmac");
PELLIX_SENTINEL(ErrInvalidMediaEncSHA256, "hash of media ciphertext doesn't match");
PELLIX_SENTINEL(ErrInvalidMediaSHA256, "hash of media plaintext doesn't match");
PELLIX_SENTINEL(ErrInvalidUnencryptedMediaSHA256, "hash of unencrypted media doesn't match");
PELLIX_SENTINEL(ErrUnknownMediaType, "unknown media type");
PELLIX_SENTINEL(ErrNothingDownloadableFound, "didn't find any attachments in message");
PELLIX_SENTINEL(ErrOriginalMessageSecretNotFound, "original message secret key not found");
PELLIX_SENTINEL(ErrNotEncryptedReactionMessage, "given message isn't an encrypted reaction message");
PELLIX_SENTINEL(ErrNotEncryptedCommentMessage, "given message isn't an encrypted comment message");
PELLIX_SENTINEL(ErrNotSecretEncryptedMessage, "given message isn't a secret encrypted message");
PELLIX_SENTINEL(ErrNotPollUpdateMessage, "given message isn't a poll update message");
PELLIX_SENTINEL(ErrEventAlreadyProcessed, "event was already processed");
inline const base::Error& EventAlreadyProcessed = ErrEventAlreadyProcessed;

#undef PELLIX_SENTINEL

// An answer of type "error" (or an unexpected answer) to an info query.
struct IQError {
  int Code = 0;
  std::string Text{};
  std::optional<binary::Node> ErrorNode{};
  std::optional<binary::Node> RawNode{};

  std::string Message() const;
  // Both codes set: equal code and text. Otherwise: both carry error nodes whose text forms are equal.
  bool Matches(const IQError& target) const;
};

// A request whose socket went away before its answer came.
struct DisconnectedError {
  std::string Action;
  std::optional<binary::Node> Node;
  std::string Message() const { return "websocket disconnected before " + Action + " returned response"; }
};

struct ElementMissingError {
  std::string Tag;
  std::string In;
  std::string Message() const { return "missing <" + Tag + "> element in " + In; }
};

struct PairProtoError {
  std::string Message;
};
struct PairDatabaseError {
  std::string Message;
};

base::Error MakeIQError(IQError e);
base::Error MakeDisconnectedError(std::string action, std::optional<binary::Node> node);
base::Error MakeElementMissingError(std::string tag, std::string in);
// A human-readable sentinel together with the info-query error it stands for: prints the former, matches both.
base::Error MakeWrappedIQError(const base::Error& human, const base::Error& iq);
base::Error MakePairProtoError(std::string message, const base::Error& cause);
base::Error MakePairDatabaseError(std::string message, const base::Error& cause);

// The info-query error sentinels, matched by code and text rather than identity.
extern const IQError ErrIQBadRequest;
extern const IQError ErrIQNotAuthorized;
extern const IQError ErrIQForbidden;
extern const IQError ErrIQNotFound;
extern const IQError ErrIQNotAcceptable;
extern const IQError ErrIQGone;
// The disconnect of a plain (first) info query, matched by action.
extern const DisconnectedError ErrIQDisconnected;

// True when some IQError in the chain matches `target` by the rules above.
bool IsIQError(const base::Error& err, const IQError& target);
// True when some DisconnectedError in the chain has the same action.
bool IsDisconnected(const base::Error& err, const DisconnectedError& target);

}  // namespace pellix
