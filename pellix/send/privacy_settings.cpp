// Privacy settings and push registration.
#include "pellix/send/privacy_settings.h"

#include "pellix/client.h"
#include "pellix/errors.h"

namespace pellix::send {

namespace {

// The wire name of each category, the settings field it fills and the event flag it raises.
struct Category {
  std::string_view name;
  types::PrivacySetting types::PrivacySettings::*field;
  bool events::PrivacySettings::*flag;
};

// One row ties a category together for both directions: "last" from the server fills LastSeen and
// raises LastSeenChanged, and setting "last" updates the same field. A new category needs its row
// here, or parsing and SetPrivacySetting pass over it.
constexpr Category kCategories[] = {
    {"groupadd", &types::PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
    {"last", &types::PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
    {"status", &types::PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
    {"profile", &types::PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
    {"readreceipts", &types::PrivacySettings::ReadReceipts, &events::PrivacySettings::ReadReceiptsChanged},
    {"online", &types::PrivacySettings::Online, &events::PrivacySettings::OnlineChanged},
    {"calladd", &types::PrivacySettings::CallAdd, &events::PrivacySettings::CallAddChanged},
    {"messages", &types::PrivacySettings::Messages, &events::PrivacySettings::MessagesChanged},
    {"defense", &types::PrivacySettings::Defense, &events::PrivacySettings::DefenseChanged},
    {"stickers", &types::PrivacySettings::Stickers, &events::PrivacySettings::StickersChanged},
};

// Null for a name outside the table. Callers then leave the settings untouched, so a category the
// server adds does not make parsing fail.
const Category* FindCategory(std::string_view name) {
  for (const auto& c : kCategories) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Hands out a shared pointer to constant settings, so a reader keeps a consistent snapshot even
// when store replaces it a moment later. Null means nothing is cached yet.
std::shared_ptr<const types::PrivacySettings> PrivacySettingsCache::cached() const {
  std::lock_guard g(cacheLock);
  return privacySettingsCache;
}

void PrivacySettingsCache::store(std::shared_ptr<const types::PrivacySettings> settings) {
  std::lock_guard g(cacheLock);
  privacySettingsCache = std::move(settings);
}

// The lock is held only inside cached and store, not during the query, so callers that find the
// cache empty at the same time may each ask the server. An error leaves the cache as it was.
base::Result<std::shared_ptr<const types::PrivacySettings>> PrivacySettingsCache::TryFetchPrivacySettings(
    const base::Context& ctx, bool ignoreCache) {
  if (!ignoreCache) {
    if (auto c = cached()) return c;
  }
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "privacy",
                                          .Type = "get",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{binary::Node{"privacy", {}, {}}}});
  if (!resp) return base::Fail(resp.error());
  auto [privacy, ok] = resp->GetOptionalChildByTag({"privacy"});
  if (!ok) return base::Fail(MakeElementMissingError("privacy", "response to privacy settings query"));
  // Starts from default settings, not from the cached ones, so a category absent from the reply
  // ends up with its default value.
  auto settings = std::make_shared<types::PrivacySettings>();
  // The returned change flags are dropped: a fetch fills the cache but raises no event.
  parsePrivacySettings(privacy, *settings);
  store(settings);
  return settings;
}

// Has no way to report failure: Messenger mode and a failed fetch both give default settings.
// Defaults from a failure are not cached, so the next call tries the server again.
types::PrivacySettings PrivacySettingsCache::GetPrivacySettings(const base::Context& ctx) {
  if (messengerMode_()) return {};
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    core_.logger()->Errorf("Failed to fetch privacy settings: {}", settings.error().Text());
    return {};
  }
  return **settings;
}

// `name` is the wire name, so "last" rather than LastSeen. The current settings are fetched first,
// and if that fails nothing is sent; otherwise there would be no full set to apply the change to
// and return.
base::Result<types::PrivacySettings> PrivacySettingsCache::SetPrivacySetting(const base::Context& ctx,
                                                                             const std::string& name,
                                                                             const std::string& value) {
  auto current = TryFetchPrivacySettings(ctx, false);
  if (!current) return base::Fail(current.error());
  binary::Node category{"category", {{"name", name}, {"value", value}}, {}};
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "privacy",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{binary::Node{
                                              "privacy", {}, binary::NodeList{std::move(category)}}}});
  if (!resp) return base::Fail(resp.error());
  // Changes a copy, because other threads may still be reading the shared snapshot.
  auto updated = std::make_shared<types::PrivacySettings>(**current);
  // Reached only after the server accepted the change. A name outside the table is still sent, but
  // then the returned settings equal the earlier ones.
  if (const auto* c = FindCategory(name)) (*updated).*(c->field) = value;
  store(updated);
  return *updated;
}

// Overwrites only the categories present in the node and keeps the rest of `settings`, which lets
// it serve both full replies and partial notifications. A flag means that the category was listed,
// not that its value differs from before.
events::PrivacySettings PrivacySettingsCache::parsePrivacySettings(const binary::Node& privacyNode,
                                                                   types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const auto& child : privacyNode.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    auto name = ag.OptionalString("name");
    auto value = ag.OptionalString("value");
    if (const auto* c = FindCategory(name)) {
      settings.*(c->field) = value;
      evt.*(c->flag) = true;
    }
  }
  return evt;
}

void PrivacySettingsCache::handlePrivacySettingsNotification(const base::Context& ctx,
                                                             const binary::Node& privacyNode) {
  core_.logger()->Debugf("Parsing privacy settings change notification");
  // The notification may list only some categories, so it needs a full set to build on. With an
  // empty cache this queries the server first; if that fails, the change is logged and dropped
  // without an event.
  auto current = TryFetchPrivacySettings(ctx, false);
  if (!current) {
    core_.logger()->Errorf("Failed to fetch privacy settings when handling change: {}", current.error().Text());
    return;
  }
  auto updated = std::make_shared<types::PrivacySettings>(**current);
  auto evt = parsePrivacySettings(privacyNode, *updated);
  // Stored before the event goes out, so a handler that asks for the settings already gets the new
  // values.
  store(updated);
  core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

base::Status PrivacySettingsCache::SetDefaultDisappearingTimer(const base::Context& ctx,
                                                               std::chrono::nanoseconds timer) {
  // Fractions of a second are cut off, not rounded: 90 s is sent as "90", 1500 ms as "1" and 999
  // ms as "0".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timer).count();
  auto resp = core_.sendIQ(
      ctx, infoQuery{.Namespace = "disappearing_mode",
                     .Type = "set",
                     .To = types::ServerJID,
                     .Content = binary::NodeList{
                         binary::Node{"disappearing_mode", {{"duration", std::to_string(seconds)}}, {}}}});
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// Returns the server's whole reply node unparsed; the caller has to find the settings in it.
base::Result<binary::Node> PrivacySettingsCache::GetServerPushNotificationConfig(const base::Context& ctx) {
  return core_.sendIQ(ctx, infoQuery{.Namespace = "urn:xmpp:whatsapp:push",
                                     .Type = "get",
                                     .To = types::ServerJID,
                                     .Content = binary::NodeList{binary::Node{"settings", {}, {}}}});
}

base::Status PrivacySettingsCache::RegisterForPushNotifications(const base::Context& ctx, const PushConfig& config) {
  binary::AttrMap attrs;
  // The config object alone supplies the node's attributes, so supporting another kind of push
  // needs no change here.
  for (auto& [k, v] : config.GetPushConfigAttrs()) attrs[k] = v;
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "urn:xmpp:whatsapp:push",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{binary::Node{"config", std::move(attrs), {}}}});
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace pellix::send

namespace pellix {

// This and the Client methods below forward to one PrivacySettingsCache, so they share its cached
// settings with the notification handler.
base::Result<std::shared_ptr<const types::PrivacySettings>> Client::TryFetchPrivacySettings(const base::Context& ctx,
                                                                                            bool ignoreCache) {
  return privacySettings_->TryFetchPrivacySettings(ctx, ignoreCache);
}
types::PrivacySettings Client::GetPrivacySettings(const base::Context& ctx) {
  return privacySettings_->GetPrivacySettings(ctx);
}
base::Result<types::PrivacySettings> Client::SetPrivacySetting(const base::Context& ctx, const std::string& name,
                                                               const std::string& value) {
  return privacySettings_->SetPrivacySetting(ctx, name, value);
}
base::Status Client::SetDefaultDisappearingTimer(const base::Context& ctx, std::chrono::nanoseconds timer) {
  return privacySettings_->SetDefaultDisappearingTimer(ctx, timer);
}
base::Result<binary::Node> Client::GetServerPushNotificationConfig(const base::Context& ctx) {
  return privacySettings_->GetServerPushNotificationConfig(ctx);
}
base::Status Client::RegisterForPushNotifications(const base::Context& ctx, const PushConfig& config) {
  return privacySettings_->RegisterForPushNotifications(ctx, config);
}

}  // namespace pellix
