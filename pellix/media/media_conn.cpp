// The media connection: one "media_conn" query, cached until its time to live has passed.
#include "pellix/media/media_conn.h"

#include <chrono>

#include "pellix/media/media.h"

namespace pellix::media {

// Only TTL, counted in seconds, sets the expiry; AuthTTL plays no part. Fetched at 12:00:00 with a
// TTL of 300, the record expires at 12:05:00.
base::Time MediaConn::Expiry() const { return FetchedAt.Add(std::chrono::seconds(TTL)); }

base::Result<std::shared_ptr<const MediaConn>> Media::refreshMediaConn(const base::Context& ctx, bool force) {
  // Held through the query as well, so callers arriving meanwhile wait and then find the new
  // record instead of each sending their own.
  std::lock_guard lock(mediaConnLock);
  // The null test must come first, since the expiry test dereferences the cache.
  if (!mediaConnCache || force || clock_->Now().After(mediaConnCache->Expiry())) {
    auto fresh = queryMediaConn(ctx);
    if (!fresh) {
      // No stale record survives a failure: the next caller asks again.
      mediaConnCache.reset();
      return base::Fail(fresh.error());
    }
    // A new object is made rather than the old one overwritten, because earlier callers may still
    // share the old one.
    mediaConnCache = std::make_shared<const MediaConn>(std::move(*fresh));
  }
  return mediaConnCache;
}

base::Result<MediaConn> Media::queryMediaConn(const base::Context& ctx) {
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "w:m",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{binary::Node{"media_conn", {}, {}}}});
  if (!resp) return base::Fail(base::Error::Wrap("failed to query media connections", resp.error()));
  const auto& children = resp->GetChildren();
  if (children.empty() || children[0].Tag != "media_conn") {
    return base::Fail(base::Error::New("failed to query media connections: unexpected child tag"));
  }
  const binary::Node& conn = children[0];
  MediaConn mc;
  // Read after the reply has arrived, so the time to live doesn't include the wait for it.
  mc.FetchedAt = clock_->Now();
  auto ag = conn.AttrGetter();
  mc.Auth = ag.String("auth");
  mc.TTL = ag.Int("ttl");
  mc.AuthTTL = ag.Int("auth_ttl");
  mc.MaxBuckets = ag.Int("max_buckets");
  // One check covers all four attribute reads above.
  if (auto err = ag.Error()) return base::Fail(base::Error::WithCause("failed to parse media connections: " + err->Text(), *err));
  for (const auto& child : conn.GetChildren()) {
    // An unknown child is only logged and skipped, while a host that fails to parse fails the
    // whole query. A reply with no hosts still succeeds, with Hosts empty.
    if (child.Tag != "host") {
      core_.logger()->Warnf("Unexpected child in media_conn element: {}", child.String());
      continue;
    }
    auto hg = child.AttrGetter();
    std::string hostname = hg.String("hostname");
    if (auto err = hg.Error()) {
      return base::Fail(base::Error::WithCause("failed to parse media connection host: " + err->Text(), *err));
    }
    mc.Hosts.push_back(MediaConnHost{std::move(hostname)});
  }
  return mc;
}

}  // namespace pellix::media
