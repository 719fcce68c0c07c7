// The 37 controllers over one set of collaborators, in the module's order (for tests and the API document; the
// module itself offers each one to the container on its own).
#pragma once

#include <memory>
#include <vector>

#include "gateway/internal/channel/controllers/controllers.h"

namespace tolm::gateway::channel::controllers {

// The shared dependencies of the handlers. Each handler is given shared pointers to the same
// objects, so the struct itself may be a temporary. A value-initialized one holds four null
// pointers, which is how Routes uses it.
struct Collaborators {
  std::shared_ptr<repositories::ChannelRepository> repo;
  std::shared_ptr<pool::ChannelPool> pool;
  std::shared_ptr<repositories::DomainEventRepository> events;
  std::shared_ptr<core::unitofwork::UnitOfWork> uow;
};

// Builds a new handler for each controller on every call; two calls share nothing but the
// collaborators. The elements of the returned list keep their written order, and Routes passes
// that order on, so moving an entry also moves its route record.
inline std::vector<core::ControllerPtr> AllControllers(const Collaborators& c) {
  using namespace usecases;
  // Handlers that need just the repository and the pool. H appears in no parameter and cannot be
  // deduced, which is why the calls below name it through operator()<H>. For example,
  // SendTextHandler gets c.repo and c.pool.
  auto rp = [&]<class H>() { return std::make_shared<H>(c.repo, c.pool); };
  // Handlers that also take the event repository and the unit of work: deleting a message and the
  // eight pin, archive, mute and read-state operations on remotes. Handlers whose constructor
  // takes another set of arguments, such as repo and uow for CreateChannelHandler, are made in
  // place in the list.
  auto ops = [&]<class H>() { return std::make_shared<H>(c.repo, c.pool, c.events, c.uow); };
  return {
      NewCreateWhatsAppChannelController(std::make_shared<CreateChannelHandler>(c.repo, c.uow)),
      NewListChannelsController(std::make_shared<ListChannelsHandler>(c.repo)),
      NewGetChannelController(std::make_shared<GetChannelHandler>(c.repo)),
      NewDeleteChannelController(std::make_shared<DeleteChannelHandler>(c.repo, c.pool, c.uow)),
      NewConnectChannelController(std::make_shared<ConnectChannelHandler>(c.repo, c.pool, c.uow)),
      NewRestartChannelController(std::make_shared<RestartChannelHandler>(c.repo, c.pool, c.uow)),
      NewLogoutChannelController(rp.template operator()<LogoutChannelHandler>()),
      NewSetPresenceController(rp.template operator()<SetPresenceHandler>()),
      NewGetOrCreateChannelController(std::make_shared<GetOrCreateChannelHandler>(c.repo, c.uow)),
      NewSendTextController(rp.template operator()<SendTextHandler>()),
      NewSendMediaController(rp.template operator()<SendMediaHandler>()),
      NewCheckIsOnPlatformController(rp.template operator()<CheckIsOnPlatformHandler>()),
      NewDeleteMessageController(ops.template operator()<DeleteMessageHandler>()),
      NewSendImageController(rp.template operator()<SendImageHandler>()),
      NewSendVideoController(rp.template operator()<SendVideoHandler>()),
      NewSendFileController(rp.template operator()<SendFileHandler>()),
      NewSendAudioController(rp.template operator()<SendAudioHandler>()),
      NewSendStickerController(rp.template operator()<SendStickerHandler>()),
      NewSendLinkController(rp.template operator()<SendLinkHandler>()),
      NewSendLocationController(rp.template operator()<SendLocationHandler>()),
      NewSendContactController(rp.template operator()<SendContactHandler>()),
      NewSendReactionController(rp.template operator()<SendReactionHandler>()),
      NewSendPollController(rp.template operator()<SendPollHandler>()),
      NewSendListController(rp.template operator()<SendListHandler>()),
      NewSendButtonController(rp.template operator()<SendButtonHandler>()),
      NewSendStatusController(rp.template operator()<SendStatusHandler>()),
      NewEditMessageController(rp.template operator()<EditMessageHandler>()),
      NewForwardMessageController(rp.template operator()<ForwardMessageHandler>()),
      NewSendChatPresenceController(rp.template operator()<SendChatPresenceHandler>()),
      NewPinRemoteController(ops.template operator()<PinRemoteHandler>()),
      NewUnpinRemoteController(ops.template operator()<UnpinRemoteHandler>()),
      NewArchiveRemoteController(ops.template operator()<ArchiveRemoteHandler>()),
      NewUnarchiveRemoteController(ops.template operator()<UnarchiveRemoteHandler>()),
      NewMuteRemoteController(ops.template operator()<MuteRemoteHandler>()),
      NewUnmuteRemoteController(ops.template operator()<UnmuteRemoteHandler>()),
      NewMarkRemoteAsUnreadController(ops.template operator()<MarkRemoteAsUnreadHandler>()),
      NewMarkRemoteAsSeenController(ops.template operator()<MarkRemoteAsSeenHandler>()),
  };
}

// The route records of the 37 routes.
inline std::vector<core::ControllerMetadata> Routes() {
  // Collects the records by value, so they outlive the controllers, which are destroyed when the
  // loop ends.
  std::vector<core::ControllerMetadata> out;
  // The empty braces make all four collaborators null. This works only as long as no handler
  // constructor, controller factory or Metadata() dereferences one, so a new handler must not use
  // its dependencies while it is being built. The controllers made here serve for reading metadata
  // and must not handle requests.
  for (const auto& c : AllControllers({})) out.push_back(c->Metadata());
  return out;
}

}  // namespace tolm::gateway::channel::controllers
