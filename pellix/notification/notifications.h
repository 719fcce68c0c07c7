// The server's notifications that are not messages: new app-state versions, pre-key counts and identity changes,
// account changes, privacy tokens, profile pictures and about texts. Each becomes store updates and events.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/store/store.h"
#include "pellix/types/events/event.h"
#include "pellix/types/jid.h"
#include "pellix/util/required.h"

namespace pellix::notification {

// What the handlers need of the other features; every one is required (see Required).
struct Hooks {
  // App state: one incremental fetch of a collection.
  Required<base::Status(const base::Context&, const std::string& name, bool full_sync, bool only_if_not_synced)>
      fetchAppState;
  // Pre-keys: an ordinary (not initial) upload.
  Required<void(const base::Context&)> uploadPreKeys;
  // Privacy tokens: the storage address of a peer, the remembered sender times and the re-issue of a token.
  Required<types::JID(const base::Context&, const types::JID&)> resolveTCTokenStorageLID;
  Required<bool(const types::JID&, base::Time stored_sender_ts)> validateAndSetTCTokenSenderTS;
  Required<base::Time(const types::JID&)> getTCTokenSenderTS;
  Required<void(const types::JID&, base::Time sender_ts)> issuePrivacyTokenAndSave;
  // Directory and settings: the own device list and the privacy settings of an account change.
  Required<void(const base::Context&, const binary::Node& devices, const types::JID& from)>
      handleOwnDevicesNotification;
  Required<void(const base::Context&, const binary::Node& privacy)> handlePrivacySettingsNotification;
  // Groups: a group change as its event, the address pairs and the redacted phones it names.
  struct GroupChange {
    events::Event event;
    std::vector<store::LIDMapping> lids;
    std::vector<store::RedactedPhoneEntry> redacted;
  };
  Required<base::Result<GroupChange>(const binary::Node&)> parseGroupNotification;
  // Pairing: a fresh ADV secret.
  Required<void(const base::Context&)> rotateADVSecret;
};

class Notifications {
 public:
  Notifications(Core& core, Hooks hooks);

  // Registers the handlers of the types above with the core's notification router.
  void Register();

  void handleAppStateNotification(const base::Context& ctx, const binary::Node& node);
  void handleEncryptNotification(const base::Context& ctx, const binary::Node& node);
  void handleAccountSyncNotification(const base::Context& ctx, const binary::Node& node);
  void handleBlocklist(const base::Context& ctx, const binary::Node& node);
  void handlePrivacyTokenNotification(const base::Context& ctx, const binary::Node& node);
  void handlePictureNotification(const base::Context& ctx, const binary::Node& node);
  void handleStatusNotification(const base::Context& ctx, const binary::Node& node);
  // True when an event handler rejected the group event (which withholds a synchronous ack).
  bool handleGroupNotification(const base::Context& ctx, const binary::Node& node);
  void handleCompanionRegRefresh(const base::Context& ctx, const binary::Node& node);

  // For tests, before the client connects: the hooks in use.
  Hooks& hooks() { return hooks_; }

 private:
  Core& core_;
  Hooks hooks_;  // set while the client is built (or by a test before it connects), read-only afterwards
};

}  // namespace pellix::notification
