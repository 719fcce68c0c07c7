// The channel-management use cases: create, get-or-create, get, list, connect, restart, logout, delete and presence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/log/logger.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/usecases/channel_checks.h"

namespace tolm::gateway::channel::usecases {

using core::unitofwork::UnitOfWork;

// --- inputs -------------------------------------------------------------------------------------------------------
// `CallerOwnerID` is not part of any request record: the controller fills it from the caller's owner header when
// one is present, and an operation on one channel then refuses another owner's channel as not found.

struct CreateChannelInput {
  // Not checked here: entities::NewChannel judges the three values, and its error goes back to the
  // caller as it is.
  std::string Name{};
  contracts::ChannelKind Platform{};
  std::string OwnerID{};
};

// Holds no name, because the handler derives one from these two fields when it has to create the
// channel.
struct GetOrCreateChannelInput {
  contracts::ChannelKind Platform{};
  std::string OwnerID{};
};

struct ListChannelsInput {
  std::string OwnerID{};
  // Zero means "not given" and becomes 20 in the handler.
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// What an operation on one channel needs at least. As these members sit in a base, the derived
// inputs are filled by assignment and not by designated initialisers that name them.
struct ChannelIDInput {
  std::string ID{};
  // Empty switches the owner check off, so a controller that leaves it unset gives access to a
  // channel of any owner.
  std::string CallerOwnerID{};
};
// The derived inputs add nothing, but each handler gets a type of its own, so an input for delete
// cannot be passed to restart by mistake.
struct GetChannelInput : ChannelIDInput {};
struct ConnectChannelInput : ChannelIDInput {};
struct RestartChannelInput : ChannelIDInput {};
struct LogoutChannelInput : ChannelIDInput {};
struct DeleteChannelInput : ChannelIDInput {};

// Stands apart from ChannelIDInput and repeats its two fields, so a change to the base does not
// reach it.
struct SetPresenceInput {
  std::string ID{};
  contracts::PresenceType Presence{};
  std::string CallerOwnerID{};
};

// --- outputs ------------------------------------------------------------------------------------------------------

struct CreateChannelOutput {
  std::string ID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  contracts::ChannelStatus Status{};
  // Text made by FormatCreatedAt, as in the other outputs with this field.
  std::string CreatedAt{};

  // Ties each member to its JSON key. A member added to the struct needs an entry here too, since
  // nothing else in the record names its key.
  static constexpr auto Fields() {
    using R = CreateChannelOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
        Field{.name = "Status", .key = "status", .member = &R::Status},
        Field{.name = "CreatedAt", .key = "createdAt", .member = &R::CreatedAt, .format = "date-time"},
    };
  }
};

struct GetOrCreateChannelOutput {
  std::string ID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  // Empty when the channel was just created: only a row found in the repository can bring an
  // address.
  std::string OwnerRemoteID{};
  contracts::ChannelStatus Status{};
  std::string CreatedAt{};
  // True when this call stored the channel, false when it found one for the owner and platform.
  bool Created = false;

  static constexpr auto Fields() {
    using R = GetOrCreateChannelOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
        Field{.name = "OwnerRemoteID", .key = "ownerRemoteId", .member = &R::OwnerRemoteID},
        Field{.name = "Status", .key = "status", .member = &R::Status},
        Field{.name = "CreatedAt", .key = "createdAt", .member = &R::CreatedAt, .format = "date-time"},
        Field{.name = "Created", .key = "created", .member = &R::Created},
    };
  }
};

struct GetChannelOutput {
  std::string ID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  std::string OwnerRemoteID{};
  // Raw JSON, copied from the entity without being interpreted by the handler.
  base::json::RawJson Credentials{};
  contracts::ChannelStatus Status{};
  std::string CreatedAt{};

  static constexpr auto Fields() {
    using R = GetChannelOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
        Field{.name = "OwnerRemoteID", .key = "ownerRemoteId", .member = &R::OwnerRemoteID},
        Field{.name = "Credentials", .key = "credentials", .member = &R::Credentials},
        Field{.name = "Status", .key = "status", .member = &R::Status},
        Field{.name = "CreatedAt", .key = "createdAt", .member = &R::CreatedAt, .format = "date-time"},
    };
  }
};

// One row of the list: the fields of GetChannelOutput without OwnerRemoteID, so a client that
// needs the address has to get the channel itself.
struct ListChannelsItem {
  std::string ID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  base::json::RawJson Credentials{};
  contracts::ChannelStatus Status{};
  std::string CreatedAt{};

  static constexpr auto Fields() {
    using R = ListChannelsItem;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
        Field{.name = "Credentials", .key = "credentials", .member = &R::Credentials},
        Field{.name = "Status", .key = "status", .member = &R::Status},
        Field{.name = "CreatedAt", .key = "createdAt", .member = &R::CreatedAt, .format = "date-time"},
    };
  }
};

struct ListChannelsOutput {
  std::vector<ListChannelsItem> Items{};
  // Copied from the repository's page and not computed from Items, so the two may differ.
  int64_t Total = 0;

  static constexpr auto Fields() {
    using R = ListChannelsOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Items", .key = "items", .member = &R::Items},
        Field{.name = "Total", .key = "total", .member = &R::Total},
    };
  }
};

// State is the live connection state and not the stored status: CONNECTING is answered even when
// storing it failed or was skipped because the row had changed.
struct ConnectChannelOutput {
  std::string ID{};
  std::string State{};
  // Empty when the instance was connected or connecting already, when a stored session was used,
  // and when the code stream ended without a code. The key is then left out of the JSON.
  std::string QRCode{};

  static constexpr auto Fields() {
    using R = ConnectChannelOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "State", .key = "state", .member = &R::State},
        Field{.name = "QRCode", .key = "qrCode", .member = &R::QRCode, .omit = base::json::Omit::kEmpty},
    };
  }
};

// Common shape of the restart and logout answers. The static Fields is inherited, and its pointers
// to members of this base work on the derived types as well.
struct ChannelStateOutput {
  std::string ID{};
  std::string State{};

  static constexpr auto Fields() {
    using R = ChannelStateOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &R::ID},
        Field{.name = "State", .key = "state", .member = &R::State},
    };
  }
};
// Restart answers with the connecting state: the connection was started, and its outcome is not
// awaited.
struct RestartChannelOutput : ChannelStateOutput {};
// Logout answers with the disconnected state, set by the handler once the instance has logged out
// and left the pool.
struct LogoutChannelOutput : ChannelStateOutput {};

struct DeleteChannelOutput {
  // The id as the request gave it, since the row is gone by the time of the answer.
  std::string ID{};

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &DeleteChannelOutput::ID}};
  }
};

// Success has no data to report; the type keeps this handler's Execute in the same form as the
// others.
struct SetPresenceOutput {};

// --- handlers -----------------------------------------------------------------------------------------------------

class CreateChannelHandler {
 public:
  // Takes shared ownership of what it is given, as the other handlers do, so repository and unit
  // of work live at least as long as the handler.
  CreateChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), uow_(std::move(uow)) {}
  // A fixed identifier, different for each handler in this header.
  std::string Name() const { return "create_channel"; }
  // The name lookup and the save run in one unit of work. A name held by a channel that is not
  // deleted is refused with an error, unlike the get-or-create below, which returns the channel it
  // finds.
  base::Result<CreateChannelOutput> Execute(const base::Context& ctx, const CreateChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<UnitOfWork> uow_;
};

class GetOrCreateChannelHandler {
 public:
  GetOrCreateChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), uow_(std::move(uow)) {}
  std::string Name() const { return "get_or_create_channel"; }
  // Opens a unit of work only when a channel has to be created; finding one is a plain read.
  base::Result<GetOrCreateChannelOutput> Execute(const base::Context& ctx, const GetOrCreateChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<UnitOfWork> uow_;
};

class GetChannelHandler {
 public:
  // Needs the repository alone: it neither writes nor asks the pool, so the status it reports is
  // the stored one and may lag behind the live connection.
  explicit GetChannelHandler(std::shared_ptr<ChannelRepository> repo) : repo_(std::move(repo)) {}
  std::string Name() const { return "get_channel"; }
  base::Result<GetChannelOutput> Execute(const base::Context& ctx, const GetChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
};

class ListChannelsHandler {
 public:
  explicit ListChannelsHandler(std::shared_ptr<ChannelRepository> repo) : repo_(std::move(repo)) {}
  std::string Name() const { return "list_channels"; }
  // Passes owner, limit and offset to the repository and keeps the order of the rows it gets back.
  base::Result<ListChannelsOutput> Execute(const base::Context& ctx, const ListChannelsInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
};

// Connect and restart store CONNECTING through the unit of work, and only while the channel is still stored: a
// delete that finished while they waited keeps the channel deleted.
class ConnectChannelHandler {
 public:
  ConnectChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool,
                        std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), pool_(std::move(pool)), uow_(std::move(uow)) {}
  std::string Name() const { return "connect_channel"; }
  // Waits, without a limit of its own, for the first QR code, the end of the code stream or the end of ctx.
  base::Result<ConnectChannelOutput> Execute(const base::Context& ctx, const ConnectChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
  // Used only after the connection was started, to record CONNECTING; a failure there is logged
  // and does not change the answer.
  std::shared_ptr<UnitOfWork> uow_;
};

class RestartChannelHandler {
 public:
  // The same three parts as connect, but this handler always drops the pooled instance first and
  // never waits for a QR code.
  RestartChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool,
                        std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), pool_(std::move(pool)), uow_(std::move(uow)) {}
  std::string Name() const { return "restart_channel"; }
  base::Result<RestartChannelOutput> Execute(const base::Context& ctx, const RestartChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
  std::shared_ptr<UnitOfWork> uow_;
};

class LogoutChannelHandler {
 public:
  // No unit of work: the handler writes no row itself, so after a logout it leaves the stored
  // status as it found it.
  LogoutChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool)
      : repo_(std::move(repo)), pool_(std::move(pool)) {}
  std::string Name() const { return "logout_channel"; }
  // Refuses with "not connected" when the pool holds no instance, since there is nothing to log
  // out; the instance's own status is not asked.
  base::Result<LogoutChannelOutput> Execute(const base::Context& ctx, const LogoutChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
};

class DeleteChannelHandler {
 public:
  DeleteChannelHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool,
                       std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), pool_(std::move(pool)), uow_(std::move(uow)) {}
  std::string Name() const { return "delete_channel"; }
  // Once the instance is out of the pool, the rest runs on a context that ignores the caller's
  // cancellation, so a client that leaves does not stop the row from being deleted.
  base::Result<DeleteChannelOutput> Execute(const base::Context& ctx, const DeleteChannelInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
  // Groups the save that carries the deletion event with the delete of the row.
  std::shared_ptr<UnitOfWork> uow_;
};

class SetPresenceHandler {
 public:
  // Presence goes straight to the live instance and nothing is stored, so no unit of work is
  // needed.
  SetPresenceHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool)
      : repo_(std::move(repo)), pool_(std::move(pool)) {}
  std::string Name() const { return "set_presence"; }
  base::Result<SetPresenceOutput> Execute(const base::Context& ctx, const SetPresenceInput& in) const;

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
};

// "2026-02-19T10:30:00Z": the instant in UTC to the second.
std::string FormatCreatedAt(const base::Time& t);

}  // namespace tolm::gateway::channel::usecases
