/*
 * Handles notifications about app state, encryption, the account, privacy tokens, pictures, status
 * texts, groups and companion registration, turning them into store writes, hook calls and
 * dispatched events. Register ties each type to its method and chooses whether it runs inline or
 * in a task of its own; it has to be called before the client connects. The methods reach the rest
 * of the client through core_ and hooks_. A problem with a notification or a store is logged here,
 * and usually costs only the item it concerns.
 */
#include "pellix/notification/notifications.h"

#include "pellix/client.h"
#include "pellix/errors.h"
#include "pellix/store/device.h"
#include "pellix/types/events/events.h"

namespace pellix::notification {

using binary::Node;
using types::JID;

namespace {

// Bytes content of a node as text, or nothing.
std::optional<std::string> ByteText(const Node& node) {
  // Empty bytes give an empty string and not nothing, so a status can be set to empty text.
  const auto* bytes = std::get_if<Bytes>(&node.Content);
  if (bytes == nullptr) return std::nullopt;
  return ToString(*bytes);
}

}  // namespace

Notifications::Notifications(Core& core, Hooks hooks) : core_(core), hooks_(std::move(hooks)) {}

void Notifications::Register() {
  // These handlers report no verdict: only a group change can withhold a synchronous ack.
  auto verdict_ignored = [this](void (Notifications::*handler)(const base::Context&, const Node&)) {
    // The method pointer is captured by value because the outer lambda and its parameter are gone
    // by the time a notification arrives. This object, captured by pointer, has to outlive the
    // registration.
    return [this, handler](const base::Context& ctx, const Node& node) {
      (this->*handler)(ctx, node);
      return false;
    };
  };
  // With kOwnTask, handleNotification returns without waiting for the handler and the ack waits
  // for the task to settle; with kInline the handler has finished before it returns.
  core_.registerNotificationHandler("server_sync", Core::Run::kOwnTask,
                                    verdict_ignored(&Notifications::handleAppStateNotification));
  core_.registerNotificationHandler("encrypt", Core::Run::kOwnTask, verdict_ignored(&Notifications::handleEncryptNotification));
  core_.registerNotificationHandler("account_sync", Core::Run::kOwnTask,
                                    verdict_ignored(&Notifications::handleAccountSyncNotification));
  core_.registerNotificationHandler("privacy_token", Core::Run::kInline,
                                    verdict_ignored(&Notifications::handlePrivacyTokenNotification));
  core_.registerNotificationHandler("picture", Core::Run::kInline, verdict_ignored(&Notifications::handlePictureNotification));
  core_.registerNotificationHandler("status", Core::Run::kInline, verdict_ignored(&Notifications::handleStatusNotification));
  // Bound without the wrapper because its return value matters: true withholds the ack.
  core_.registerNotificationHandler("w:gp2", Core::Run::kInline, [this](const base::Context& ctx, const Node& node) {
    return handleGroupNotification(ctx, node);
  });
  core_.registerNotificationHandler("companion_reg_refresh", Core::Run::kInline,
                                    verdict_ignored(&Notifications::handleCompanionRegRefresh));
}

// Returns what dispatchEvent reports. A notification that cannot be parsed returns false, so it is
// logged and still acknowledged.
bool Notifications::handleGroupNotification(const base::Context& ctx, const Node& node) {
  const auto& log = core_.logger();
  auto change = hooks_.parseGroupNotification(node);
  if (!change) {
    log->Errorf("Failed to parse group notification: {}", change.error().Text());
    return false;
  }
  // Mappings and redacted phones are written before the dispatch, so whoever receives the event
  // can already look them up. A failed write is logged and does not hold the event back.
  if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, change->lids); !s) {
    log->Errorf("Failed to store LID mappings from group notification: {}", s.error().Text());
  }
  if (auto s = core_.device().Contacts->PutManyRedactedPhones(ctx, change->redacted); !s) {
    log->Warnf("Failed to store redacted phones from group notification: {}", s.error().Text());
  }
  return core_.dispatchEvent(change->event);
}

void Notifications::handleCompanionRegRefresh(const base::Context& ctx, const Node& node) {
  // Either child is enough, and when both are present the secret is still rotated just once.
  if (node.GetOptionalChildByTag({"companion_reg_refresh"}).second ||
      node.GetOptionalChildByTag({"pair-device-rotate-qr"}).second) {
    hooks_.rotateADVSecret(ctx);
    return;
  }
  core_.logger()->Debugf("Unrecognized companion reg refresh notification: {}", node.String());
}

// Fetches the named collections one after another. A lost connection ends the loop, since the
// remaining fetches would meet it too, while another error costs only its own collection: if the
// second of three fails that way, the third is still fetched.
void Notifications::handleAppStateNotification(const base::Context& ctx, const Node& node) {
  const auto& log = core_.logger();
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    // Used for the log line only; the fetch below is not told which version was announced.
    const uint64_t version = ag.Uint64("version");
    log->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto fetched = hooks_.fetchAppState(ctx, name, false, false);
    if (fetched) continue;
    if (IsDisconnected(fetched.error(), ErrIQDisconnected) || fetched.error().Is(ErrNotConnected)) {
      log->Debugf("Failed to sync app state after notification: {}, not trying to sync other states",
                  fetched.error().Text());
      return;
    }
    log->Errorf("Failed to sync app state after notification: {}", fetched.error().Text());
  }
}

// Two different messages share this type and are told apart by the sender. From the server address
// it reports how many prekeys are left; from another address, an identity child says that this
// user's identity has changed.
void Notifications::handleEncryptNotification(const base::Context& ctx, const Node& node) {
  const auto& log = core_.logger();
  const JID from = node.AttrGetter().JID("from");
  if (from == types::ServerJID) {
    auto ag = node.GetChildByTag({"count"}).AttrGetter();
    auto [value, found] = ag.GetInt64("value", true);
    // A count that is missing or cannot be read must not reach the comparison below, where a
    // default value could start an upload.
    if (!found || !ag.OK()) {
      log->Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
      return;
    }
    log->Infof("Got prekey count from server: {}", node.String());
    // The comparison is strict, so a count equal to MinPreKeyCount uploads nothing.
    if (value < MinPreKeyCount) hooks_.uploadPreKeys(ctx);
    return;
  }
  if (!node.GetOptionalChildByTag({"identity"}).second) {
    log->Debugf("Got unknown encryption notification from server: {}", node.String());
    return;
  }
  log->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from.String(),
              node.String());
  auto& device = core_.device();
  // Both deletes go by the user part alone, so they are not limited to the device named in the
  // address. The sessions are deleted even when deleting the identities failed.
  if (auto s = device.Identities->DeleteAllIdentities(ctx, from.User); !s) {
    log->Warnf("Failed to delete all identities of {} from store after identity change: {}", from.String(),
               s.error().Text());
  }
  if (auto s = device.Sessions->DeleteAllSessions(ctx, from.User); !s) {
    log->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from.String(),
               s.error().Text());
  }
  const base::Time ts = node.AttrGetter().UnixTime("t");
  // Tokens are kept under the address resolved here, which can differ from the sender's, so the
  // load, the timestamp check and the re-issue all have to use it.
  const JID storage = hooks_.resolveTCTokenStorageLID(ctx, from);
  // Stays zero when no token is stored or the load fails; the check below is made in either case.
  base::Time sender_ts;
  if (auto token = device.PrivacyTokens->GetPrivacyToken(ctx, storage); !token) {
    log->Debugf("Failed to load tctoken for identity change re-issue {}: {}", storage.String(), token.error().Text());
  } else if (token->has_value()) {
    sender_ts = (*token)->SenderTimestamp;
  }
  if (hooks_.validateAndSetTCTokenSenderTS(storage, sender_ts)) {
    // The timestamp is read back through the hook and not taken from sender_ts; a zero one means
    // there is nothing to re-issue.
    const base::Time remembered = hooks_.getTCTokenSenderTS(storage);
    if (!remembered.IsZero()) {
      log->Debugf("Identity changed for {}, re-issuing tctoken", from.String());
      // The hook and both values are captured by copy because the task may run after this method
      // has returned.
      core_.runTask([issue = hooks_.issuePrivacyTokenAndSave, storage, remembered](Core&) { issue(storage, remembered); });
    }
  }
  // Sent last, once both deletes have been tried, and whether or not a token is re-issued.
  core_.dispatchEvent(events::Event::Make(events::IdentityChange{from, ts, false}));
}

// One notification can hold several items, and each child is handled by its own tag, so an unknown
// one is logged without stopping those after it.
void Notifications::handleAccountSyncNotification(const base::Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const base::Time ts = ag.UnixTime("t");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      hooks_.handleOwnDevicesNotification(ctx, child, from);
    } else if (child.Tag == "picture") {
      // Nothing is read from the child: the event names the account's own address without its
      // device part, with an empty author and an empty picture ID.
      core_.dispatchEvent(
          events::Event::Make(events::Picture{core_.device().GetJID().ToNonAD(), JID{}, ts, false, ""}));
    } else if (child.Tag == "privacy") {
      hooks_.handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      core_.logger()->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

// Gathers the changes into one event. A child with a bad jid or action is left out with a warning,
// so three children with a malformed second give two changes, and the event goes out even when
// none remain.
void Notifications::handleBlocklist(const base::Context&, const Node& node) {
  auto ag = node.AttrGetter();
  events::Blocklist evt;
  evt.Action = events::BlocklistAction(ag.OptionalString("action"));
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const JID jid = cag.JID("jid");
    const std::string action = cag.String("action");
    if (auto err = cag.Error()) {
      core_.logger()->Warnf("Unexpected data in blocklist event child {}: {}", child.String(), err->Text());
      continue;
    }
    evt.Changes.push_back({jid, events::BlocklistChangeAction(action)});
  }
  core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

// Problems with the notification as a whole, such as a missing sender, end the method. After that
// each token stands alone, and an unusable one is skipped without affecting the others.
void Notifications::handlePrivacyTokenNotification(const base::Context& ctx, const Node& node) {
  const auto& log = core_.logger();
  if (core_.device().GetJID().IsEmpty()) {
    log->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  const Node& tokens = node.GetChildByTag({"tokens"});
  // The lookup returns a node even when no child matches, so the tag has to be compared to know
  // whether it was found.
  if (tokens.Tag != "tokens") {
    log->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from").ToNonAD();
  const auto sender_lid = ag.OptionalJID("sender_lid");
  if (auto err = ag.Error()) {
    log->Warnf("privacy_token notification didn't have a sender ({})", err->Text());
    return;
  }
  JID sender;
  // An explicit sender_lid spares the lookup. Otherwise the address comes from the same hook that
  // handleEncryptNotification uses to load a token, so what is stored here can be found there.
  if (sender_lid) {
    sender = sender_lid->ToNonAD();
  } else {
    sender = hooks_.resolveTCTokenStorageLID(ctx, from);
  }
  for (const auto& child : tokens.GetChildren()) {
    if (child.Tag != "token") {
      log->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.String("type");
    if (type != "trusted_contact") {
      log->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const auto* bytes = std::get_if<Bytes>(&child.Content);
    if (bytes == nullptr) {
      log->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const base::Time ts = cag.UnixTime("t");
    // This only warns: a token without its time is still stored, with the zero time.
    if (auto err = cag.Error()) log->Warnf("privacy_token notification is missing some fields: {}", err->Text());
    if (auto s = core_.device().PrivacyTokens->PutPrivacyTokens(ctx, {store::PrivacyToken{sender, *bytes, ts, {}}});
        !s) {
      log->Errorf("Failed to save privacy token from {}: {}", sender.String(), s.error().Text());
    } else {
      log->Debugf("Received privacy token from {} (ts: {})", sender.String(), ts.RFC3339Nano());
    }
  }
}

void Notifications::handlePictureNotification(const base::Context&, const Node& node) {
  const base::Time ts = node.AttrGetter().UnixTime("t");
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = ag.JID("jid");
    evt.Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      // Read only for add and set. Asking a delete for its id would record an error when the
      // attribute is absent, and the check below would then drop the event.
      evt.PictureID = ag.String("id");
    } else {
      // An unknown tag is passed over before the attribute check, so it leaves no log line.
      continue;
    }
    if (auto err = ag.Error()) {
      core_.logger()->Debugf("Ignoring picture change notification with unexpected attributes: {}", err->Text());
      continue;
    }
    core_.dispatchEvent(events::Event::Make(std::move(evt)));
  }
}

void Notifications::handleStatusNotification(const base::Context&, const Node& node) {
  // The text sits in the set child, while the sender and the time are attributes of the
  // notification itself.
  auto [set, found] = node.GetOptionalChildByTag({"set"});
  if (!found) {
    core_.logger()->Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  auto text = ByteText(set);
  if (!text) {
    core_.logger()->Warnf("Set status notification has unexpected content ({})", binary::KindName(set.Content));
    return;
  }
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const base::Time ts = ag.UnixTime("t");
  core_.dispatchEvent(events::Event::Make(events::UserAbout{from, *text, ts}));
}

}  // namespace pellix::notification
