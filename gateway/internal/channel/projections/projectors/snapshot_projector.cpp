/*
 * Copies a channel's contact list into the stored chat rows once its gateway sync completes, then
 * repairs what depends on it. SyncContactSnapshot drains the contact stream into memory, writes
 * chats and group memberships, moves messages filed under LIDs to phone IDs, and backfills
 * previews, in that order. Avatars are fetched last, in a background task that outlives the call.
 * Store failures are logged and the remaining steps still run, so a partial result is possible;
 * only an undecodable event is returned as an error.
 */
#include "gateway/internal/channel/projections/projectors/snapshot_projector.h"

#include <map>
#include <utility>

#include "gateway/contracts/enums.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::projectors {

RemoteSnapshotProjector::RemoteSnapshotProjector(std::shared_ptr<pool::ChannelPool> pool,
                                                 std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                                                 std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                                                 base::log::Logger logger)
    : pool_(std::move(pool)), repo_(std::move(repo)), msgRepo_(std::move(msgRepo)), log_(std::move(logger)) {}

// The avatar task holds a raw this pointer, so it has to be stopped before the members it uses are
// destroyed.
RemoteSnapshotProjector::~RemoteSnapshotProjector() { Stop(); }

std::shared_ptr<RemoteSnapshotProjector> NewRemoteSnapshotProjector(
    std::shared_ptr<pool::ChannelPool> pool, std::shared_ptr<repositories::RemoteProjectionRepository> repo,
    std::shared_ptr<repositories::MessageProjectionRepository> msgRepo, base::log::Logger logger) {
  return std::make_shared<RemoteSnapshotProjector>(std::move(pool), std::move(repo), std::move(msgRepo),
                                                   std::move(logger));
}

void RemoteSnapshotProjector::Stop() { avatars_.Stop(); }
// Waits for avatar work without asking it to stop, unlike Stop.
void RemoteSnapshotProjector::Wait() { avatars_.Wait(); }

// Has three outcomes: an error if the payload cannot be decoded, an empty optional if the channel
// is not in the pool, and otherwise a result, even when some of the writes failed.
base::Result<std::optional<SnapshotResult>> RemoteSnapshotProjector::SyncContactSnapshot(
    const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = core::UnmarshalDomainEvent<events::ChannelGatewaySyncCompletePayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  const std::string channelID = p.ChannelID.String();

  auto [ch, pooled] = pool_->Get(p.ChannelID);
  if (!pooled) {
    log_.Info("remote snapshot: channel not in pool — skipping", {{"channelId", channelID}});
    return std::optional<SnapshotResult>();
  }
  // One timestamp serves the whole snapshot, so its rows and memberships carry the same time
  // however long the stream takes.
  const base::Time now = base::Time::Now().UTC();

  std::vector<records::Remote> allRemotes;
  std::vector<std::string> allRemoteIDs;
  std::map<std::string, std::vector<repositories::MembershipRow>> allMemberships;
  auto stream = ch->StreamContactSnapshot(ctx);
  for (;;) {
    auto next = stream.Recv(ctx);
    // Entries received before the end are kept and written, even if the stream was cut short.
    if (!next || !*next) break;  // the port closed the stream, or the request ended
    auto& entry = **next;
    allRemoteIDs.push_back(entry.RemoteID);
    allRemotes.push_back(records::Remote{.ChannelID = channelID,
                                             .RemoteID = entry.RemoteID,
                                             .Type = entry.RemoteType,
                                             .Platform = contracts::PlatformWhatsApp,
                                             .Name = entry.Name,
                                             .CreatedAt = now,
                                             .UpdatedAt = now});
    // A group that arrives without members gets no entry in the map, rather than an empty list
    // that would read as a group with nobody in it.
    if (entry.RemoteType == contracts::RemoteTypeGroup && !entry.Members.empty()) {
      std::vector<repositories::MembershipRow> members;
      members.reserve(entry.Members.size());
      for (const auto& m : entry.Members) {
        // JoinedAt is the time of this sync, as the entry's member data used here gives only an ID
        // and the admin flag.
        members.push_back({.MemberID = m.RemoteID, .IsAdmin = m.IsAdmin, .JoinedAt = now});
      }
      // If a group appears twice in the stream, the later member list replaces the earlier one.
      allMemberships[entry.RemoteID] = std::move(members);
    }
  }

  // Chats go in before memberships, so the groups are written ahead of the rows that refer to
  // them.
  if (!allRemotes.empty()) {
    if (auto s = repo_->UpsertContactSnapshot(ctx, allRemotes); !s) {
      log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
               "remote snapshot: upsert failed", {{"channelId", channelID}, {"error", s.error()}});
    }
  }
  if (!allMemberships.empty()) {
    if (auto s = repo_->BulkUpdateMemberships(ctx, channelID, allMemberships); !s) {
      log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
               "remote snapshot: bulk memberships failed", {{"channelId", channelID}, {"error", s.error()}});
    }
  }
  // Runs before the backfill so that previews are worked out with messages already filed under
  // their phone IDs.
  normalizeLIDMessages(ctx, *ch, channelID);
  if (auto s = repo_->BackfillLastMessagePreview(ctx, channelID); !s) {
    log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
             "remote snapshot: backfill last message preview failed", {{"channelId", channelID}, {"error", s.error()}});
  }
  // Counts the entries received from the stream, not the rows the store changed.
  const auto total = static_cast<int32_t>(allRemotes.size());
  log_.Info("remote snapshot: contact projection complete", {{"channelId", channelID}, {"total", total}});

  // The ID list is moved away here, so nothing after this line may use it. The channel pointer is
  // copied, which keeps the channel alive for the task even if the pool lets go of it.
  hydrateContactAvatars(ch, channelID, std::move(allRemoteIDs));
  return std::optional<SnapshotResult>(
      SnapshotResult{.ChannelID = p.ChannelID, .OwnerID = p.OwnerID, .Total = total, .Inserted = total});
}

// Collects the LIDs found among the channel's messages, asks the channel for each phone ID,
// rewrites the messages in one call and applies the moved ones to their chats. It returns nothing:
// a failure is logged, and the caller carries on with the backfill.
void RemoteSnapshotProjector::normalizeLIDMessages(const base::Context& ctx, gateway::Channel& ch,
                                                   const std::string& channelID) {
  auto lids = msgRepo_->FindDistinctLIDRemoteIDs(ctx, channelID);
  if (!lids) {
    log_.Log(base::log::FailureLevel(ctx, lids.error(), base::log::Level::kWarn),
             "remote snapshot: failed to find LID message remote_ids",
             {{"channelId", channelID}, {"error", lids.error()}});
    return;
  }
  if (lids->empty()) return;
  std::map<std::string, std::string> toPhone;
  for (const auto& lid : *lids) {
    std::string phone = ch.ResolvePhoneJID(ctx, lid);
    // Getting the same ID back means no mapping is known, and such messages stay where they are.
    // With three LIDs of which one resolves, toPhone holds one entry and the final log reports
    // lids as 1.
    if (phone != lid) toPhone.emplace(lid, std::move(phone));
  }
  if (toPhone.empty()) {
    log_.Info("remote snapshot: LID messages found but no PN mappings resolved — skipping normalization",
              {{"channelId", channelID}, {"lids", lids->size()}});
    return;
  }
  auto moved = msgRepo_->RewriteRemoteIDs(ctx, channelID, toPhone);
  if (!moved) {
    log_.Log(base::log::FailureLevel(ctx, moved.error(), base::log::Level::kWarn),
             "remote snapshot: failed to rewrite LID message remote_ids",
              {{"channelId", channelID}, {"error", moved.error()}});
    return;
  }
  // A rewrite that moved no messages leaves nothing to apply, but the summary below is still
  // logged, with messages 0.
  if (!moved->empty()) {
    if (auto s = repo_->ApplyHistoricalMessages(ctx, *moved); !s) {
      log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
               "remote snapshot: failed to apply rewritten messages to remote projections",
                {{"channelId", channelID}, {"error", s.error()}});
    }
  }
  log_.Info("remote snapshot: normalized LID messages to PN",
            {{"channelId", channelID}, {"lids", toPhone.size()}, {"messages", moved->size()}});
}

// Returns at once after starting the task. The task owns its copies of the channel pointer and
// IDs, and uses the group's context, so the end of the sync request does not cut it off.
void RemoteSnapshotProjector::hydrateContactAvatars(std::shared_ptr<gateway::Channel> ch, std::string channelID,
                                                    std::vector<std::string> remoteIDs) {
  if (remoteIDs.empty()) return;
  // On the projector's task group rather than a context of its own: stopping the module cancels and joins it, so
  // no avatar write can reach a closed store.
  avatars_.Go("avatar hydration", [this, ch = std::move(ch), channelID = std::move(channelID),
                                   remoteIDs = std::move(remoteIDs)](const base::Context& ctx) {
    auto updates = ch->HydrateAvatars(ctx, remoteIDs);
    int64_t updated = 0;
    for (;;) {
      auto next = updates.Recv(ctx);
      if (!next || !*next) break;
      const auto& u = **next;
      // No URL means there is nothing to store, so an avatar saved earlier is kept.
      if (u.AvatarURL.empty()) continue;
      if (auto s = repo_->UpdateAvatar(ctx, channelID, u.RemoteID, u.AvatarURL); !s) {
        log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
                 "remote snapshot: update avatar failed",
                  {{"channelId", channelID}, {"remoteId", u.RemoteID}, {"error", s.error()}});
        // One failed write does not end the run. For 10 IDs that yield 7 updates, 2 without a URL
        // and 1 failing to save, the closing log shows total 10 and updated 4.
        continue;
      }
      updated += 1;
    }
    log_.Info("remote snapshot: avatar hydration complete",
              {{"channelId", channelID}, {"total", remoteIDs.size()}, {"updated", updated}});
  });
}

}  // namespace tolm::gateway::channel::projectors
