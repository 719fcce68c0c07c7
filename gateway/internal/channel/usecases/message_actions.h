// The use cases that act on an existing message, a chat's typing indicator or the platform's address book.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/channel/usecases/send_messages.h"

namespace tolm::gateway::channel::usecases {

// RemoteID, MessageID, FromMe and SenderID together form the key of the message reacted to;
// RemoteID is also where the reaction is sent.
struct SendReactionInput {
  std::string ChannelID{}, RemoteID{}, MessageID{};
  bool FromMe = false;
  // Reaction is handed on as given; the handler does not check its text.
  std::string SenderID{}, Reaction{};
  std::string CallerOwnerID{};
};
struct SendChatPresenceInput {
  std::string ChannelID{}, RemoteID{};
  // Passed to the live connection unchanged.
  contracts::ChatPresenceType Presence{};
  std::string CallerOwnerID{};
};
// Text replaces the content of the message that RemoteID and MessageID identify together.
struct EditMessageInput {
  std::string ChannelID{}, RemoteID{}, MessageID{}, Text{};
  std::string CallerOwnerID{};
};
struct DeleteMessageInput {
  // Both IDs also go into the stored deletion event.
  std::string ChannelID{}, RemoteID{}, MessageID{};
  std::string CallerOwnerID{};
};
struct CheckIsOnPlatformInput {
  std::string ChannelID{};
  // Optional so that a missing list can be represented; the handler refuses missing and empty
  // alike with the same error code.
  std::optional<std::vector<std::string>> Identifiers{};
  std::string CallerOwnerID{};
};

// Shared result of the actions that have nothing to return. Failures travel as the error of
// base::Result, so a handler that returns this output has set Success to true.
struct SuccessOutput {
  bool Success = false;

  // Maps the member to its JSON key. The derived outputs inherit it, so a key changed here changes
  // in all of them.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Success", .key = "success", .member = &SuccessOutput::Success}};
  }
};
// Separate empty types keep each use case's result distinct in the type system while sharing the
// field and its JSON form.
struct SendReactionOutput : SuccessOutput {};
struct SendChatPresenceOutput : SuccessOutput {};
struct EditMessageOutput : SuccessOutput {};
struct DeleteMessageOutput : SuccessOutput {};

// One answer per checked identifier, copied field by field from what the live connection returned.
struct ContactCheck {
  std::string Identifier{};
  bool IsOnPlatform = false;
  std::string PlatformID{};

  // The keys are the wire names; note that PlatformID is written as "platformId".
  static constexpr auto Fields() {
    using R = ContactCheck;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Identifier", .key = "identifier", .member = &R::Identifier},
        Field{.name = "IsOnPlatform", .key = "isOnPlatform", .member = &R::IsOnPlatform},
        Field{.name = "PlatformID", .key = "platformId", .member = &R::PlatformID},
    };
  }
};

struct CheckIsOnPlatformOutput {
  std::vector<ContactCheck> Results{};

  // Wraps the list in an object under "results" instead of returning a bare array.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Results", .key = "results", .member = &CheckIsOnPlatformOutput::Results}};
  }
};

class SendReactionHandler : public MessagingHandlerBase {
 public:
  using MessagingHandlerBase::MessagingHandlerBase;
  std::string Name() const { return "send_reaction"; }
  // Const, and the handler keeps nothing between calls: everything specific to a request arrives
  // in `in` and `ctx`.
  base::Result<SendReactionOutput> Execute(const base::Context& ctx, const SendReactionInput& in) const;
};

class SendChatPresenceHandler : public MessagingHandlerBase {
 public:
  using MessagingHandlerBase::MessagingHandlerBase;
  std::string Name() const { return "send_chat_presence"; }
  base::Result<SendChatPresenceOutput> Execute(const base::Context& ctx, const SendChatPresenceInput& in) const;
};

class EditMessageHandler : public MessagingHandlerBase {
 public:
  using MessagingHandlerBase::MessagingHandlerBase;
  std::string Name() const { return "edit_message"; }
  base::Result<EditMessageOutput> Execute(const base::Context& ctx, const EditMessageInput& in) const;
};

class CheckIsOnPlatformHandler : public MessagingHandlerBase {
 public:
  using MessagingHandlerBase::MessagingHandlerBase;
  std::string Name() const { return "check_is_on_platform"; }
  // Fails on an absent or empty identifier list before the channel is looked at.
  base::Result<CheckIsOnPlatformOutput> Execute(const base::Context& ctx, const CheckIsOnPlatformInput& in) const;
};

// The one messaging use case that stores an event: "channel.message_deleted", after the platform revoked it.
class DeleteMessageHandler : public MessagingHandlerBase {
 public:
  // Needs its own constructor because the inherited one takes only the repository and the pool.
  // All four pointers are dereferenced in Execute, so none may be null.
  DeleteMessageHandler(std::shared_ptr<ChannelRepository> integrationRepo, std::shared_ptr<ChannelPool> pool,
                       std::shared_ptr<repositories::DomainEventRepository> domainEventRepo,
                       std::shared_ptr<core::unitofwork::UnitOfWork> uow)
      : MessagingHandlerBase(std::move(integrationRepo), std::move(pool)),
        domainEventRepo_(std::move(domainEventRepo)), uow_(std::move(uow)) {}
  std::string Name() const { return "delete_message"; }
  // The order matters: the platform deletion comes first and the event second, so a refused
  // deletion leaves no event.
  base::Result<DeleteMessageOutput> Execute(const base::Context& ctx, const DeleteMessageInput& in) const;

 private:
  // Used only inside the uow_ callback, with the context that callback receives, so that the save
  // belongs to that unit of work.
  std::shared_ptr<repositories::DomainEventRepository> domainEventRepo_;
  std::shared_ptr<core::unitofwork::UnitOfWork> uow_;
};

}  // namespace tolm::gateway::channel::usecases
