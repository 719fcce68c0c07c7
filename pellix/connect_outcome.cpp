// What the service's top-level answers do to the client: success starts the post-login work, failure and stream
// errors decide about the reconnect and the device record, ib carries offline-sync notices.
#include <cmath>

#include "pellix/client.h"
#include "pellix/store/client_payload.h"
#include "pellix/tctoken/privacy_tokens.h"

namespace pellix {

// Call this while the client is being built: connectLocked sets nodeHandlersFrozen, and
// registerNodeHandler refuses new tags once the client has connected. The handlers run one node at
// a time on the handler worker, so work that waits for a later node or for the connection's end
// has to move to a client task.
void Client::registerConnectionHandlers() {
  // The connection's own nodes take no answer.
  registerNodeHandler("success", [this](const base::Context& ctx, const binary::Node& n) {
    handleConnectSuccess(ctx, n);
    return delivery::Answer::None();
  });
  registerNodeHandler("failure", [this](const base::Context& ctx, const binary::Node& n) {
    handleConnectFailure(ctx, n);
    return delivery::Answer::None();
  });
  registerNodeHandler("stream:error", [this](const base::Context& ctx, const binary::Node& n) {
    handleStreamError(ctx, n);
    return delivery::Answer::None();
  });
  registerNodeHandler("ib", [this](const base::Context& ctx, const binary::Node& n) {
    handleIB(ctx, n);
    return delivery::Answer::None();
  });
}

namespace {
// A missing attribute and one that holds a type other than string both give an empty string, so
// callers can compare codes directly but can't tell the two cases apart.
std::string StringAttr(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}
}  // namespace

// The shared socketLock is held while the hook runs, so no connect can start dialling until the
// refresh is over. The hook must therefore not call Connect or Disconnect, which need the same
// lock exclusively. Both callers test RefreshCAT before coming here.
void Client::refreshCAT(const base::Context& ctx) {
  std::shared_lock lock(socketLock);
  auto s = RefreshCAT(ctx);
  lock.unlock();
  if (!s) {
    Log->Errorf("Failed to refresh CAT: {}", s.error().Text());
    // A reconnect with the old token would be pointless, so a failed refresh marks the disconnect
    // as expected: onDisconnect then starts no reconnect, and a loop that is already waiting ends.
    forceAutoReconnect = false;
    expectedDisconnect.Set();
    dispatchLifecycleEvent(events::Event::Make(events::CATRefreshError{s.error()}));
  }
}

// The order of the branches matters. A "replaced" conflict is recognised whatever the code, but
// only after 515 and the 401 removal have been ruled out. Codes 413 and 414 need the RefreshCAT
// hook; without it they fall through to the unknown-error event, unlike in handleConnectFailure.
void Client::handleStreamError(const base::Context& ctx, const binary::Node& node) {
  isLoggedIn = false;
  clearResponseWaiters(node);
  std::string code = StringAttr(node, "code");
  std::string conflict = StringAttr(node.GetChildByTag({"conflict"}), "type");
  if (code == "515") {
    if (DisableLoginAutoReconnect) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      dispatchLifecycleEvent(events::Event::Make(events::ManualLoginReconnect{}));
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    // Disconnect waits on handlerQueueWait, the channel given to the handler queue loop. Called
    // from this handler it would hold up the very loop whose end it awaits, hence the task.
    // Disconnect also marks the closure as expected, so no automatic reconnect competes with the
    // connect that follows, and that connect clears the mark again.
    runClientTask([ctx](Client& self) {
      self.Disconnect();
      if (auto s = self.connect(ctx); !s) self.Log->Errorf("Failed to reconnect after 515 code: {}", s.error().Text());
    });
  } else if (code == "401" && conflict == "device_removed") {
    // Both flags are set before the event is raised and the record deleted, so the stream's end
    // finds the disconnect expected and starts no reconnect for a device that is no longer linked.
    forceAutoReconnect = false;
    expectedDisconnect.Set();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    // The first field is false here and true in handleConnectFailure, which tells a removal during
    // a running stream from a refusal at connect. The event is queued before the deletion, so its
    // handlers can't rely on the record being gone.
    dispatchLifecycleEvent(events::Event::Make(events::LoggedOut{false, events::ConnectFailureLoggedOut}));
    if (auto s = Store->Delete(ctx); !s) {
      Log->Warnf("Failed to delete store after device_removed error: {}", s.error().Text());
    }
  } else if (conflict == "replaced") {
    forceAutoReconnect = false;
    expectedDisconnect.Set();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchLifecycleEvent(events::Event::Make(events::StreamReplaced{}));
  } else if (code == "503") {
    // The reconnect flags stay untouched on purpose: when the remote side closes the stream,
    // onDisconnect finds the disconnect unexpected and starts the reconnect loop.
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "414" || code == "413")) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    refreshCAT(ctx);
  } else {
    Log->Errorf("Unknown stream error: {}", logNode(node));
    // The event is queued and can outlive this handler's reference to the node, so it carries its
    // own copy.
    dispatchLifecycleEvent(events::Event::Make(
        events::StreamError{code, std::make_shared<binary::Node>(node)}));
  }
}

void Client::handleConnectFailure(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::ConnectFailureReason reason{ag.OptionalInt("reason")};
  std::string message = ag.OptionalString("message");
  const int64_t code = reason.code;
  const bool cat = code == 413 || code == 414;
  const bool server_side = code == 500 || code == 503;
  // Reasons 413, 414, 500 and 503 leave the reconnect open; any other reason, unknown ones
  // included, stops it. For example, after 503 the remote close leads onDisconnect to reconnect,
  // while after 405 the same close passes quietly as expected.
  if (!cat && !server_side) {
    forceAutoReconnect = false;
    expectedDisconnect.Set();
  }
  if (code == 403) {
    Log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  // Tested ahead of the individual codes, so a reason that counts as logged out gets the LoggedOut
  // event and the deletion, and none of the branches below.
  if (reason.IsLoggedOut()) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    dispatchLifecycleEvent(events::Event::Make(events::LoggedOut{true, reason}));
    if (auto s = Store->Delete(ctx); !s) {
      Log->Warnf("Failed to delete store after {} failure: {}", code, s.error().Text());
    }
  } else if (code == 402) {
    Log->Warnf("Temporary ban connect failure: {}", logNode(node));
    // This "code" attribute is the reason for the ban, not the failure code, which was read from
    // "reason" above. The "expire" value is a length in seconds, not a point in time: 3600 becomes
    // a duration of one hour.
    int64_t ban = ag.OptionalInt("code");
    int64_t expire = ag.OptionalInt("expire");
    dispatchLifecycleEvent(events::Event::Make(events::TemporaryBan{
        events::TempBanReason{ban}, std::chrono::duration_cast<base::Duration>(std::chrono::seconds(expire))}));
  } else if (code == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})", store::GetWAVersion().String());
    dispatchLifecycleEvent(events::Event::Make(events::ClientOutdated{}));
  } else if (cat) {
    // Without a refresh hook this behaves like a failure on the service's side: the reconnect follows the close.
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", code, message);
    if (RefreshCAT) refreshCAT(ctx);
  } else if (server_side) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    Log->Warnf("Unknown connect failure: {}", logNode(node));
    dispatchLifecycleEvent(events::Event::Make(
        events::ConnectFailure{reason, message, std::make_shared<binary::Node>(node)}));
  }
}

// Without pairing it returns before any state changes, so isLoggedIn stays as it was and no
// post-login work starts.
void Client::handleConnectSuccess(const base::Context& ctx, const binary::Node& node) {
  if (!paired) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  {
    std::lock_guard g(lastSuccessLock);
    lastSuccessfulConnect = base::Time::Now();
  }
  // autoReconnect multiplies its delay by this count, so after a login the next drop is retried
  // without delay. Resetting it here, not when the socket opens, keeps the delays growing while
  // connections open but fail to log in.
  AutoReconnectErrors = 0;
  isLoggedIn = true;
  auto ag = node.AttrGetter();
  types::JID lid = ag.OptionalJIDOrEmpty("lid");
  base::Time server_time = ag.OptionalUnixTime("t");
  // The offset is rounded to whole seconds and stored in nanoseconds: server time 103 s against
  // local 100.4 s differs by 2.6 s, which is stored as 3000000000. Without a "t" attribute the
  // earlier offset stays.
  if (!server_time.IsZero()) {
    auto diff = server_time.Sub(base::Time::Now());
    auto rounded = std::chrono::round<std::chrono::seconds>(diff);
    serverTimeOffset = std::chrono::duration_cast<std::chrono::nanoseconds>(rounded).count();
  }
  types::JID mismatched;
  bool changed = false;
  // A differing LID is emptied first so that the second test can fill it. With A stored and B
  // received, mismatched becomes A, the LID becomes B and changed is true. Equal LIDs, or an empty
  // one from the service, change nothing and cause no save. The results leave through locals, so
  // logging and saving happen after the update.
  Store->UpdateIdentity([&](store::DeviceIdentity& identity) {
    if (!identity.LID.IsEmpty() && !lid.IsEmpty() && identity.LID != lid) {
      mismatched = identity.LID;
      identity.LID = types::JID{};
    }
    if (identity.LID.IsEmpty() && !lid.IsEmpty()) {
      identity.LID = lid;
      changed = true;
    }
  });
  if (!mismatched.IsEmpty()) {
    Log->Warnf("Stored LID doesn't match one in connect success: {} != {}", mismatched.String(), lid.String());
  }
  if (changed) {
    if (auto s = Store->Save(ctx); !s) {
      Log->Warnf("Failed to save device after updating LID: {}", s.error().Text());
    } else {
      Log->Infof("Updated LID to {}", lid.String());
    }
    // The mapping is recorded even when the save failed, because the identity in memory already
    // holds the new LID.
    StoreLIDPNMapping(ctx, Store->GetLID(), Store->GetJID());
  }
  privacyTokens_->deleteExpiredPrivacyTokens();
  // postLogin sends queries and waits for their answers, which would keep the handler worker from
  // the nodes that follow.
  runClientTask([ctx](Client& self) { self.postLogin(ctx); });
}

void Client::postLogin(const base::Context& ctx) {
  // The lambda confines early returns to the pre-key step: if a count can't be read, the client
  // still goes active, raises Connected and wakes its waiters.
  [&] {
    auto db_count = Store->PreKeys ? Store->PreKeys->UploadedPreKeyCount(ctx) : base::Result<int>(0);
    if (!db_count) {
      Log->Errorf("Failed to get number of prekeys in database: {}", db_count.error().Text());
      return;
    }
    auto server_count = getServerPreKeyCount(ctx);
    if (!server_count) {
      Log->Warnf("Failed to get number of prekeys on server: {}", server_count.error().Text());
      return;
    }
    Log->Debugf("Database has {} prekeys, server says we have {}", *db_count, *server_count);
    // A shortage on either side triggers the upload. The flag is true only if both counts are
    // zero; a server count of 0 with 30 keys in the database gives false.
    if (*server_count < MinPreKeyCount || *db_count < MinPreKeyCount) {
      uploadPreKeys(ctx, *server_count == 0 && *db_count == 0);
      auto after = getServerPreKeyCount(ctx);
      // A logged 0 can also mean that the second count request failed.
      Log->Debugf("Prekey count after upload: {}", after.value_or(0));
    }
  }();
  if (auto s = SetPassive(ctx, false); !s) Log->Warnf("Failed to send post-connect passive IQ: {}", s.error().Text());
  dispatchLifecycleEvent(events::Event::Make(events::Connected{}));
  // Comes last, so threads asleep in WaitForConnection wake only after the active switch was tried
  // and Connected was queued.
  closeSocketWaitChan();
}

// One ib node may hold several notices, and each child is handled in turn; a tag not listed here
// is skipped. The offline notices call the event handlers directly on this thread, so they are
// done before the next node is handled, whereas the downgrade notice goes through the lifecycle
// queue.
void Client::handleIB(const base::Context&, const binary::Node& node) {
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "downgrade_webclient") {
      dispatchLifecycleEvent(events::Event::Make(events::QRScannedWithoutMultidevice{}));
    } else if (child.Tag == "offline_preview") {
      dispatchEvent(events::Event::Make(events::OfflineSyncPreview{
          ag.OptionalInt("count"), ag.OptionalInt("appdata"), ag.OptionalInt("message"),
          ag.OptionalInt("notification"), ag.OptionalInt("receipt")}));
    } else if (child.Tag == "offline") {
      dispatchEvent(events::Event::Make(events::OfflineSyncCompleted{ag.OptionalInt("count")}));
    }
  }
}

}  // namespace pellix
