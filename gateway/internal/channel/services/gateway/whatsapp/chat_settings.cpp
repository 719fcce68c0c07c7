// Pinning, muting, archiving and marking chats read: account-wide settings sent as app-state patches. A collection
// whose local copy drifted from the service's is rebuilt once from a full snapshot before the patch goes out again.
#include <optional>

#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "pellix/appstate/processor.h"
#include "pellix/util/log/stdout.h"

namespace tolm::gateway::channel::whatsapp {

namespace appstate = pellix::appstate;

// The four setters work alike: they turn remoteID, bare digits or a full address, into a JID,
// build the patch and leave the sending to sendAppStatePatch. An address that does not parse is
// refused before anything is sent. The operation name is used for the log only.
base::Status PellixChannel::PinChat(const base::Context& ctx, const std::string& remoteID, bool pin) {
  auto jid = parseOrBuildJID(remoteID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid JID", jid.error()));
  return sendAppStatePatch(ctx, "PinChat", remoteID, appstate::BuildPin(*jid, pin));
}

// The end is in Unix milliseconds and counts only for a mute with a positive value: true with 0
// mutes for ever, true with 1900000000000 mutes until then, and false with 1900000000000 drops the
// end.
base::Status PellixChannel::MuteChat(const base::Context& ctx, const std::string& remoteID, bool mute,
                                     int64_t muteEndUnixMilli) {
  auto jid = parseOrBuildJID(remoteID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid JID", jid.error()));
  // Without an end the builder mutes for ever; an unmute has no end.
  std::optional<int64_t> end;
  if (mute && muteEndUnixMilli > 0) end = muteEndUnixMilli;
  return sendAppStatePatch(ctx, "MuteChat", remoteID, appstate::BuildMuteAbs(*jid, mute, end));
}

// Archiving also leaves a pinned chat unpinned.
base::Status PellixChannel::ArchiveChat(const base::Context& ctx, const std::string& remoteID, bool archive) {
  auto jid = parseOrBuildJID(remoteID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid JID", jid.error()));
  return sendAppStatePatch(ctx, "ArchiveChat", remoteID, appstate::BuildArchive(*jid, archive, base::Time{}, nullptr));
}

base::Status PellixChannel::MarkChatRead(const base::Context& ctx, const std::string& remoteID, bool read) {
  auto jid = parseOrBuildJID(remoteID);
  if (!jid) return base::Fail(base::Error::Wrap("invalid JID", jid.error()));
  return sendAppStatePatch(ctx, "MarkChatRead", remoteID,
                           appstate::BuildMarkChatAsRead(*jid, read, base::Time{}, nullptr));
}

// Sends the patch and, for a conflict or hash mismatch, rebuilds the collection and sends it once
// more. SendAppState is called at most twice here; there is no loop.
base::Status PellixChannel::sendAppStatePatch(const base::Context& ctx, const std::string& op,
                                              const std::string& remoteID, const appstate::PatchInfo& patch) {
  auto first = client_->SendAppState(ctx, patch);
  if (first) return first;
  const std::string& text = first.error().Text();
  // The kind of error is told by its text, case-sensitively, so this depends on the client's
  // wording: "LTHash mismatch" leads to a resync, "internal-server-error" goes straight back to
  // the caller.
  if (text.find("conflict") == std::string::npos && text.find("LTHash") == std::string::npos) return first;

  const std::string channelID = instanceID_.String();
  log_.Warn("app state conflict: resyncing without MAC validation and retrying",
            {{"channelId", channelID}, {"op", op}, {"remoteId", remoteID}, {"error", first.error()}});
  if (auto resynced = fetchAppStateSkipValidation(ctx, patch.Type); !resynced) {
    log_.Warn("app state resync failed", {{"channelId", channelID}, {"op", op}, {"error", resynced.error()}});
    // The caller learns why the setting was refused; the resync's own failure is only in the log.
    return first;
  }
  auto retry = client_->SendAppState(ctx, patch);
  if (!retry) {
    log_.Warn("app state patch retry failed after resync",
              {{"channelId", channelID}, {"op", op}, {"remoteId", remoteID}, {"error", retry.error()}});
  }
  return retry;
}

// Rebuilds one collection in a fixed order: drop the stored MACs and version, fetch everything,
// decode, save the new version. A failed fetch or decode returns before a version is saved again.
base::Status PellixChannel::fetchAppStateSkipValidation(const base::Context& ctx, const std::string& name) {
  const std::string channelID = instanceID_.String();
  // The MAC rows are keyed by the device's own JID, so without one, or without a database, this
  // step is skipped. A failed delete is logged and the resync goes on.
  if (auto own = device_->GetID(); db_ && own) {
    auto cleaned = db_->Exec(ctx, "DELETE FROM pellix_app_state_mutation_macs WHERE jid = ? AND name = ?",
                             own->String(), name);
    if (!cleaned) {
      log_.Warn("app state MAC cleanup failed",
                {{"channelId", channelID}, {"namespace", name}, {"error", cleaned.error()}});
    }
  }
  if (auto deleted = device_->AppState->DeleteAppStateVersion(ctx, name); !deleted) {
    return base::Fail(base::Error::Wrap("delete app state version", deleted.error()));
  }
  // From version 0 and with a snapshot, so the answer does not build on the local copy that
  // drifted.
  auto patches = client_->FetchAppStatePatches(ctx, name, 0, true);
  if (!patches) return base::Fail(base::Error::Wrap("fetch patches", patches.error()));

  // A processor of its own: its key cache starts empty, and what it decodes reaches no event handler.
  appstate::Processor proc(*device_, pellix::log::Stdout("appstate-noverify", "WARN", true));
  // Decoding starts from an empty hash state because the snapshot carries the whole collection.
  // The last argument turns off MAC validation.
  auto decoded = proc.DecodePatches(ctx, *patches, appstate::HashState{}, false);
  if (decoded.Err) return base::Fail(base::Error::Wrap("decode patches", *decoded.Err));
  // Version and hash are saved together, as the decoder ended with them. After two patches from
  // the phone, for example, the saved version is 2.
  if (auto saved = device_->AppState->PutAppStateVersion(ctx, name, decoded.State.Version, decoded.State.Hash);
      !saved) {
    return base::Fail(base::Error::Wrap("save app state version", saved.error()));
  }
  log_.Info("app state resynced without MAC validation",
            {{"channelId", channelID}, {"namespace", name}, {"version", decoded.State.Version}});
  return base::Ok();
}

}  // namespace tolm::gateway::channel::whatsapp
