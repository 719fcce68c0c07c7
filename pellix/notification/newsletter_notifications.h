// Newsletter traffic that is not a message: live updates of a followed newsletter's messages (views, reactions,
// new posts), and the query interface's pushed documents about joins, leaves, mute changes and reach-out time locks.
#pragma once

#include "base/context.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"

namespace pellix::notification {

class NewsletterNotifications {
 public:
  explicit NewsletterNotifications(Core& core) : core_(core) {}

  // Registers "newsletter" and "mex" with the core's notification router.
  void Register();

  // One NewsletterLiveUpdate per notification, an empty one included.
  void handleNewsletterNotification(const base::Context& ctx, const binary::Node& node);
  // At most one event per "update" child.
  void handleMexNotification(const base::Context& ctx, const binary::Node& node);

 private:
  Core& core_;
};

}  // namespace pellix::notification
