/*
 * Turns pushed newsletter traffic into events for the core to dispatch. One path parses the
 * messages of a live update into a single event; the other walks the update children of a mex
 * notification, decodes each JSON document and raises the event of the object found in it. Both
 * handlers run inline and report no failure, so a malformed document costs a log line and its own
 * event, not the acknowledgement. Register has to run before the client connects, because later
 * registrations are refused.
 */
#include "pellix/notification/newsletter_notifications.h"

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "pellix/newsletter/newsletters.h"
#include "pellix/types/events/events.h"

namespace pellix::notification {

using binary::Node;

namespace {

// The "data" object of a pushed document: the four kinds the client knows. The first present one wins.
struct MexUpdateData {
  std::optional<types::NewsletterMetadata> Join;
  std::optional<events::NewsletterLeave> Leave;
  std::optional<events::NewsletterMuteChange> MuteChange;
  std::optional<events::NotifyAccountReachoutTimelock> ReachoutTimelock;
  static constexpr auto Fields() {
    using base::json::Field;
    using D = MexUpdateData;
    return std::tuple{Field{.name = "Join", .key = "xwa2_notify_newsletter_on_join", .member = &D::Join},
                      Field{.name = "Leave", .key = "xwa2_notify_newsletter_on_leave", .member = &D::Leave},
                      Field{.name = "MuteChange", .key = "xwa2_notify_newsletter_on_mute_change", .member = &D::MuteChange},
                      Field{.name = "ReachoutTimelock", .key = "xwa2_notify_account_reachout_timelock",
                            .member = &D::ReachoutTimelock}};
  }
};

struct MexUpdate {
  // Stays empty when the document has no "data" key, as in {"errors":[]}; the handler then skips
  // the update without a log line.
  std::optional<MexUpdateData> Data;
  static constexpr auto Fields() {
    return std::tuple{base::json::Field{.name = "Data", .key = "data", .member = &MexUpdate::Data}};
  }
};

// The event of the first kind present, stamped with the update's time and operation; nothing when none is.
std::optional<events::Event> MexEvent(MexUpdateData data, const events::MexNotificationData& mex) {
  // The order of these checks decides, not the order in the document: a leave written before a
  // join still raises the join.
  if (data.Join) {
    events::NewsletterJoin join;
    // The parsed metadata is only the base part of the join event, so it is moved into that part
    // and Mex is filled in separately.
    static_cast<types::NewsletterMetadata&>(join) = std::move(*data.Join);
    join.Mex = mex;
    return events::Event::Make(std::move(join));
  }
  if (data.Leave) {
    data.Leave->Mex = mex;
    return events::Event::Make(std::move(*data.Leave));
  }
  if (data.MuteChange) {
    data.MuteChange->Mex = mex;
    return events::Event::Make(std::move(*data.MuteChange));
  }
  if (data.ReachoutTimelock) {
    data.ReachoutTimelock->Mex = mex;
    return events::Event::Make(std::move(*data.ReachoutTimelock));
  }
  return std::nullopt;
}

}  // namespace

void NewsletterNotifications::Register() {
  core_.registerNotificationHandler("newsletter", Core::Run::kInline, [this](const base::Context& ctx, const Node& n) {
    // Returning false afterwards reports no failure; true would make handleNotification withhold
    // the ack.
    handleNewsletterNotification(ctx, n);
    return false;
  });
  core_.registerNotificationHandler("mex", Core::Run::kInline, [this](const base::Context& ctx, const Node& n) {
    handleMexNotification(ctx, n);
    return false;
  });
}

void NewsletterNotifications::handleNewsletterNotification(const base::Context&, const Node& node) {
  // Without a live_updates child, messages placed directly under the notification are read, so its
  // absence must not end the handler.
  const Node& updates = node.GetChildByTag({"live_updates"});
  auto ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  auto messages = newsletter::parseNewsletterMessages(updates, core_.logger());
  evt.Messages.reserve(messages.size());
  for (auto& m : messages) evt.Messages.push_back(std::make_shared<types::NewsletterMessage>(std::move(m)));
  core_.dispatchEvent(events::Event::Make(std::move(evt)));
}

void NewsletterNotifications::handleMexNotification(const base::Context&, const Node& node) {
  const base::Time ts = node.AttrGetter().OptionalUnixTime("t");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "update") continue;
    // The time belongs to the notification and is shared by its updates, while op_name is read
    // from each one.
    const events::MexNotificationData mex{ts, child.AttrGetter().OptionalString("op_name")};
    const auto* bytes = std::get_if<Bytes>(&child.Content);
    if (bytes == nullptr) continue;
    // A fresh object per child keeps values decoded from one document out of the next.
    MexUpdate update;
    if (auto s = base::json::Unmarshal(AsText(*bytes), update); !s) {
      core_.logger()->Errorf("Failed to unmarshal JSON in mex event: {}", s.error().Text());
      continue;
    }
    if (!update.Data) continue;
    if (auto evt = MexEvent(std::move(*update.Data), mex)) core_.dispatchEvent(*evt);
  }
}

}  // namespace pellix::notification
