// The request records of the channel routes: where each field comes from and the rules it must meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.h"
#include "gateway/core/pkg/validation/decode.h"
#include "gateway/internal/channel/usecases/channel_lifecycle.h"
#include "gateway/internal/channel/usecases/chat_operations.h"

namespace tolm::gateway::channel::controllers {

namespace detail {
using base::json::Field;
// The five OwnerID fields below share this one rule text, so a change here reaches all five routes
// at once. A missing X-Owner-Id breaks "required", and one that is not a UUID breaks "uuid".
inline constexpr char kOwnerRules[] = "required,uuid";
}  // namespace detail

// Deriving from the use case input means member pointers such as &Input::Name address the record
// itself, so decoding needs no second set of members.
struct CreateWhatsAppChannelRequest : usecases::CreateChannelInput {
  using Input = usecases::CreateChannelInput;
  // This route always creates a WhatsApp channel; a "platform" key in the body is not read.
  Input ToInput() const {
    // Platform is inherited as well, but no entry in Fields() fills it, so it has to be set here.
    return Input{.Name = Name, .Platform = contracts::PlatformWhatsApp, .OwnerID = OwnerID};
  }
  static constexpr auto Fields() {
    using namespace detail;
    // An entry without .from, like Name, is read from the body. A name of length 100 meets the
    // rules, while an empty one or one of length 101 does not.
    return std::tuple{
        Field{.name = "Name", .key = "name", .member = &Input::Name, .rules = "required,min=1,max=100"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &Input::OwnerID, .from = "header", .rules = kOwnerRules},
    };
  }
};

struct GetOrCreateChannelRequest : usecases::GetOrCreateChannelInput {
  using Input = usecases::GetOrCreateChannelInput;
  static constexpr auto Fields() {
    using namespace detail;
    // WHATSAPP is the sole accepted platform, so a new platform must be added to this oneof list
    // before the route can resolve it.
    return std::tuple{
        Field{.name = "Platform", .key = "platform", .member = &Input::Platform, .from = "query",
              .rules = "required,oneof=WHATSAPP"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &Input::OwnerID, .from = "header", .rules = kOwnerRules},
    };
  }
};

struct ListChannelsRequest : usecases::ListChannelsInput {
  using Input = usecases::ListChannelsInput;
  static constexpr auto Fields() {
    using namespace detail;
    // Because of omitempty, a request without limit or offset still meets the rules. When given,
    // limit=100 passes and limit=101 fails, while offset has a lower bound only. No default page
    // size is set here.
    return std::tuple{
        Field{.name = "Limit", .key = "limit", .member = &Input::Limit, .from = "query",
              .rules = "omitempty,min=1,max=100"},
        Field{.name = "Offset", .key = "offset", .member = &Input::Offset, .from = "query", .rules = "omitempty,min=0"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &Input::OwnerID, .from = "header", .rules = kOwnerRules},
    };
  }
};

// The five routes that take only the channel id from the path.
template <class In>
struct ChannelIDRequest : In {
  using Input = In;
  static constexpr auto Fields() {
    using namespace detail;
    // The pointer names the common base ChannelIDInput, so In has to derive from it (or be it) for
    // this one entry to serve every instantiation. These routes read no owner header.
    return std::tuple{Field{.name = "ID", .key = "id", .member = &usecases::ChannelIDInput::ID, .from = "param",
                            .rules = "required,uuid"}};
  }
};
// This and the next four structs add no members. They exist so that each route has a request type
// of its own, with its own Input.
struct GetChannelRequest : ChannelIDRequest<usecases::GetChannelInput> {};
struct ConnectChannelRequest : ChannelIDRequest<usecases::ConnectChannelInput> {};
struct RestartChannelRequest : ChannelIDRequest<usecases::RestartChannelInput> {};
struct LogoutChannelRequest : ChannelIDRequest<usecases::LogoutChannelInput> {};
struct DeleteChannelRequest : ChannelIDRequest<usecases::DeleteChannelInput> {};

struct SetPresenceRequest : usecases::SetPresenceInput {
  using Input = usecases::SetPresenceInput;
  static constexpr auto Fields() {
    using namespace detail;
    // The channel comes from the path and the presence from the body. The oneof values are
    // separated by spaces, so a single value cannot contain one.
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &Input::ID, .from = "param", .rules = "required,uuid"},
        Field{.name = "Presence", .key = "presence", .member = &Input::Presence,
              .rules = "required,oneof=AVAILABLE UNAVAILABLE COMPOSING RECORDING PAUSED"},
    };
  }
};

// The eight chat operations: channel and chat from the body, the owner from the header.
template <class In>
struct RemoteOperationRequest : In {
  using Input = In;
  static constexpr auto Fields() {
    using namespace detail;
    using B = usecases::RemoteOperationInput;
    // The pointers go through RemoteOperationInput, which In must therefore derive from. remoteId
    // only has to be present: unlike channelId, its format is not checked here.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &B::ChannelID, .rules = "required,uuid"},
        Field{.name = "RemoteID", .key = "remoteId", .member = &B::RemoteID, .rules = "required"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &B::OwnerID, .from = "header", .rules = kOwnerRules},
    };
  }
};
struct ArchiveRemoteRequest : RemoteOperationRequest<usecases::ArchiveRemoteInput> {};
struct UnarchiveRemoteRequest : RemoteOperationRequest<usecases::UnarchiveRemoteInput> {};
struct PinRemoteRequest : RemoteOperationRequest<usecases::PinRemoteInput> {};
struct UnpinRemoteRequest : RemoteOperationRequest<usecases::UnpinRemoteInput> {};
struct UnmuteRemoteRequest : RemoteOperationRequest<usecases::UnmuteRemoteInput> {};
struct MarkRemoteAsSeenRequest : RemoteOperationRequest<usecases::MarkRemoteAsSeenInput> {};
struct MarkRemoteAsUnreadRequest : RemoteOperationRequest<usecases::MarkRemoteAsUnreadInput> {};

// Lists its own fields instead of using RemoteOperationRequest because it adds muteExpiration, so
// a change to the three common entries has to be made in both places.
struct MuteRemoteRequest : usecases::MuteRemoteInput {
  using Input = usecases::MuteRemoteInput;
  // The last instant whose time an event can carry (9999-12-31T23:59:59.999Z): a later end is refused before the
  // platform is asked, since the mute could then be made but never recorded.
  static constexpr int64_t kLastMuteExpiration = 253402300799999;
  // An empty result means the value is acceptable. The bound itself still passes: 253402300799999
  // gives nullopt, and 253402300800000 gives an error that names the key and quotes the number.
  std::optional<core::validation::WrongForm> CheckBodyForm() const {
    if (MuteExpiration <= kLastMuteExpiration) return std::nullopt;  // 0 or less: a mute without end
    return core::validation::WrongForm{
        .key = "muteExpiration",
        .error = base::json::MismatchError(
            {"number " + std::to_string(MuteExpiration), "Unix milliseconds before the year 10000", {}})};
  }
  static constexpr auto Fields() {
    using namespace detail;
    using B = usecases::RemoteOperationInput;
    // MuteExpiration carries no rules, so leaving it out is not refused by them; its upper limit
    // is kept by CheckBodyForm instead.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &B::ChannelID, .rules = "required,uuid"},
        Field{.name = "RemoteID", .key = "remoteId", .member = &B::RemoteID, .rules = "required"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &B::OwnerID, .from = "header", .rules = kOwnerRules},
        Field{.name = "MuteExpiration", .key = "muteExpiration", .member = &Input::MuteExpiration},
    };
  }
};

}  // namespace tolm::gateway::channel::controllers
