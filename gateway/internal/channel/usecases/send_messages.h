// The send use cases: one new outgoing message of one kind through a connected channel, and the forward.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/usecases/channel_checks.h"

namespace tolm::gateway::channel::usecases {

// --- list items, shared by request and input (their rules apply to each element of the request's list) ------------

struct ContactInfo {
  // The rules in Fields require a name and a phone number; organization and email may stay empty.
  std::string FullName{};
  std::string PhoneNumber{};
  std::string Organization{};
  std::string Email{};

  // Each entry ties a member to its JSON key and, where needed, to a rule string. The send handler
  // does not repeat these rules, so they have to be applied before it runs.
  static constexpr auto Fields() {
    using R = ContactInfo;
    using base::json::Field;
    return std::tuple{
        Field{.name = "FullName", .key = "fullName", .member = &R::FullName, .rules = "required"},
        Field{.name = "PhoneNumber", .key = "phoneNumber", .member = &R::PhoneNumber, .rules = "required"},
        Field{.name = "Organization", .key = "organization", .member = &R::Organization},
        Field{.name = "Email", .key = "email", .member = &R::Email, .rules = "omitempty,email"},
    };
  }
};

struct PollOption {
  // Wrapped in a struct, so each option is a JSON object with an "optionName" key and not a bare
  // string.
  std::string OptionName{};

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "OptionName", .key = "optionName", .member = &PollOption::OptionName, .rules = "required"}};
  }
};

struct ListRow {
  std::string Title{};
  std::string Description{};
  // Written as "rowId" in JSON and required together with the title; the description may be empty.
  std::string RowID{};

  static constexpr auto Fields() {
    using R = ListRow;
    using base::json::Field;
    return std::tuple{
        Field{.name = "Title", .key = "title", .member = &R::Title, .rules = "required"},
        Field{.name = "Description", .key = "description", .member = &R::Description},
        Field{.name = "RowID", .key = "rowId", .member = &R::RowID, .rules = "required"},
    };
  }
};

// `Rows` may be an empty list but must be present.
struct ListSection {
  std::string Title{};
  // Optional so that a missing list can be told from an empty one. If it is still missing when the
  // handler runs, the section is sent with no rows.
  std::optional<std::vector<ListRow>> Rows{};

  static constexpr auto Fields() {
    using R = ListSection;
    using base::json::Field;
    // "dive" extends the check to the elements, so each row's own rules apply as well.
    return std::tuple{
        Field{.name = "Title", .key = "title", .member = &R::Title, .rules = "required"},
        Field{.name = "Rows", .key = "rows", .member = &R::Rows, .rules = "required,dive"},
    };
  }
};

// Both fields are required. The limit of 3 buttons is not stated here but tested in the button
// handler.
struct ButtonItem {
  std::string ButtonID{};
  std::string DisplayText{};

  static constexpr auto Fields() {
    using R = ButtonItem;
    using base::json::Field;
    return std::tuple{
        Field{.name = "ButtonID", .key = "buttonId", .member = &R::ButtonID, .rules = "required"},
        Field{.name = "DisplayText", .key = "displayText", .member = &R::DisplayText, .rules = "required"},
    };
  }
};

// --- inputs (the request records' fields; `CallerOwnerID` is filled from the caller's owner, when known) ---------

struct SendTextInput {
  // QuotedMessageID may stay empty; the handler passes it on either way.
  std::string ChannelID{}, RemoteID{}, Text{}, QuotedMessageID{};
  std::string CallerOwnerID{};
};
// URL becomes the message text; title, description and thumbnail only feed the preview.
struct SendLinkInput {
  std::string ChannelID{}, RemoteID{}, URL{}, Title{}, Description{}, ThumbnailURL{};
  std::string CallerOwnerID{};
};
struct SendImageInput {
  // MediaURL and MediaPath travel side by side to the gateway, and the handler does not check that
  // one of them is set.
  std::string ChannelID{}, RemoteID{}, MediaURL{}, MediaPath{}, Caption{};
  std::vector<std::string> Mentioned{};
  std::string CallerOwnerID{};
};
struct SendVideoInput {
  std::string ChannelID{}, RemoteID{}, MediaURL{}, MediaPath{}, Caption{};
  std::string CallerOwnerID{};
};
struct SendAudioInput {
  // AudioURL plays the part that MediaURL has in the other media inputs.
  std::string ChannelID{}, RemoteID{}, AudioURL{}, MediaPath{};
  std::string CallerOwnerID{};
};
struct SendFileInput {
  // MimeType is what the caller declares; the handler does not compare it with the file.
  std::string ChannelID{}, RemoteID{}, MediaURL{}, MediaPath{}, FileName{}, MimeType{};
  std::string CallerOwnerID{};
};
struct SendMediaInput {
  std::string ChannelID{}, RemoteID{};
  // Decides the message type sent, where the other media inputs have a fixed one per handler.
  contracts::MessageType MediaType{};
  std::string MediaURL{}, MediaPath{}, Caption{}, FileName{};
  std::string CallerOwnerID{};
};
struct SendStickerInput {
  // No media path here: a sticker can only be given by URL.
  std::string ChannelID{}, RemoteID{}, StickerURL{};
  std::string CallerOwnerID{};
};
struct SendContactInput {
  std::string ChannelID{}, RemoteID{};
  // Must hold at least one contact; absent and empty give the same error.
  std::optional<std::vector<ContactInfo>> Contacts{};
  std::string CallerOwnerID{};
};
struct SendLocationInput {
  std::string ChannelID{}, RemoteID{};
  // In degrees. The handler accepts -90 to 90 and -180 to 180, limits included, so the default 0,
  // 0 passes.
  double Latitude = 0, Longitude = 0;
  std::string Name{}, Address{};
  std::string CallerOwnerID{};
};
struct SendPollInput {
  std::string ChannelID{}, RemoteID{}, PollName{};
  // Needs 2 to 12 entries; a missing list counts as zero.
  std::optional<std::vector<PollOption>> Options{};
  // Passed to the gateway as given, without being compared with the number of options.
  int64_t SelectableCount = 0;
  std::string CallerOwnerID{};
};
struct SendListInput {
  std::string ChannelID{}, RemoteID{}, Title{}, Description{}, ButtonText{}, FooterText{};
  // Must hold at least one section, though a section itself may have no rows.
  std::optional<std::vector<ListSection>> Sections{};
  std::string CallerOwnerID{};
};
struct SendButtonInput {
  std::string ChannelID{}, RemoteID{}, Title{}, Description{}, Footer{};
  // May be missing or empty, but not longer than 3.
  std::optional<std::vector<ButtonItem>> Buttons{};
  std::string CallerOwnerID{};
};
// Has no RemoteID, because the handler always sends a status to the broadcast address.
struct SendStatusInput {
  std::string ChannelID{};
  // Describes the status content and goes inside it; the outgoing message type is the status type
  // regardless.
  contracts::MessageType StatusType{};
  std::string Content{}, Caption{}, BackgroundColor{}, Font{};
  std::string CallerOwnerID{};
};
struct ForwardMessageInput {
  // RemoteID is the destination; SourceRemoteID and MessageID locate the message to forward.
  std::string ChannelID{}, RemoteID{}, SourceRemoteID{}, MessageID{};
  std::string CallerOwnerID{};
};

// --- output -------------------------------------------------------------------------------------------------------

struct SendMessageOutput {
  std::string MessageID{};
  // Taken from the send result, or from the local clock when that result carries 0.
  int64_t Timestamp = 0;  // Unix seconds

  static constexpr auto Fields() {
    using R = SendMessageOutput;
    using base::json::Field;
    return std::tuple{
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID},
        Field{.name = "Timestamp", .key = "timestamp", .member = &R::Timestamp},
    };
  }
};
// Distinct empty types give each use case its own result type. sendThrough fills them through the
// inherited MessageID and Timestamp, and they share the base's JSON form.
struct SendTextOutput : SendMessageOutput {};
struct SendLinkOutput : SendMessageOutput {};
struct SendImageOutput : SendMessageOutput {};
struct SendVideoOutput : SendMessageOutput {};
struct SendAudioOutput : SendMessageOutput {};
struct SendFileOutput : SendMessageOutput {};
struct SendMediaOutput : SendMessageOutput {};
struct SendStickerOutput : SendMessageOutput {};
struct SendContactOutput : SendMessageOutput {};
struct SendLocationOutput : SendMessageOutput {};
struct SendPollOutput : SendMessageOutput {};
struct SendListOutput : SendMessageOutput {};
struct SendButtonOutput : SendMessageOutput {};
struct SendStatusOutput : SendMessageOutput {};
struct ForwardMessageOutput : SendMessageOutput {};

// --- handlers -----------------------------------------------------------------------------------------------------

// The common shape: the channel repository and the pool, nothing else, no state between calls.
class MessagingHandlerBase {
 public:
  // Both pointers are dereferenced by the handlers without a test, so neither may be null.
  MessagingHandlerBase(std::shared_ptr<ChannelRepository> integrationRepo, std::shared_ptr<ChannelPool> pool)
      : integrationRepo_(std::move(integrationRepo)), pool_(std::move(pool)) {}

 protected:
  // Protected so that derived handlers, including those in message_actions.h, can use both members
  // directly.
  std::shared_ptr<ChannelRepository> integrationRepo_;
  std::shared_ptr<ChannelPool> pool_;
};

// Declares one handler class: the inherited constructor, a name and Execute, whose body has to be
// written in the .cpp. The macro ends without a semicolon, so each use supplies it. It is
// undefined after the last use to keep it away from files that include this header.
#define TOLM_SEND_HANDLER(Type, Op, In, Out)                                              \
  class Type : public MessagingHandlerBase {                                              \
   public:                                                                                \
    using MessagingHandlerBase::MessagingHandlerBase;                                     \
    std::string Name() const { return Op; }                                               \
    base::Result<Out> Execute(const base::Context& ctx, const In& in) const;              \
  }

// The second argument is the string that Name returns; the types after it are the input and output
// of Execute. A new kind of message needs a line here, its two structs above and an Execute
// definition.
TOLM_SEND_HANDLER(SendTextHandler, "send_text", SendTextInput, SendTextOutput);
TOLM_SEND_HANDLER(SendLinkHandler, "send_link", SendLinkInput, SendLinkOutput);
TOLM_SEND_HANDLER(SendImageHandler, "send_image", SendImageInput, SendImageOutput);
TOLM_SEND_HANDLER(SendVideoHandler, "send_video", SendVideoInput, SendVideoOutput);
TOLM_SEND_HANDLER(SendAudioHandler, "send_audio", SendAudioInput, SendAudioOutput);
TOLM_SEND_HANDLER(SendFileHandler, "send_file", SendFileInput, SendFileOutput);
TOLM_SEND_HANDLER(SendMediaHandler, "send_media", SendMediaInput, SendMediaOutput);
TOLM_SEND_HANDLER(SendStickerHandler, "send_sticker", SendStickerInput, SendStickerOutput);
TOLM_SEND_HANDLER(SendContactHandler, "send_contact", SendContactInput, SendContactOutput);
TOLM_SEND_HANDLER(SendLocationHandler, "send_location", SendLocationInput, SendLocationOutput);
TOLM_SEND_HANDLER(SendPollHandler, "send_poll", SendPollInput, SendPollOutput);
TOLM_SEND_HANDLER(SendListHandler, "send_list", SendListInput, SendListOutput);
TOLM_SEND_HANDLER(SendButtonHandler, "send_button", SendButtonInput, SendButtonOutput);
TOLM_SEND_HANDLER(SendStatusHandler, "send_status", SendStatusInput, SendStatusOutput);
TOLM_SEND_HANDLER(ForwardMessageHandler, "forward_message", ForwardMessageInput, ForwardMessageOutput);

#undef TOLM_SEND_HANDLER

}  // namespace tolm::gateway::channel::usecases
