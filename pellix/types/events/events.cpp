/*
 * Turns the codes of failed logins and bans into text, tells which events end the connection for
 * good, and peels the wrappers off a received message. The two String methods of the codes look
 * theirs up in a table and fall back to a generic text; the descriptions of several events are
 * built on them. UnwrapRaw stands apart: it works on one Message, whose RawMessage must be filled
 * in first.
 */
#include "pellix/types/events/events.h"

#include <map>
#include <variant>

#include <fmt/format.h>

namespace pellix::events {
namespace {

// Built on first use, so it is ready even while other globals are still being initialised. Codes
// 500 and 503 have constants in the header but no entry here, so 500 reads "500: unknown error".
const std::map<int64_t, std::string_view>& ConnectFailureReasonMessage() {
  static const std::map<int64_t, std::string_view> table{
      {401, "logged out from another device"},
      {402, "account temporarily banned"},
      {403, "primary device was logged out"},
      {405, "client is out of date"},
      {406, "logged out for unknown reason"},
      {409, "client user agent was rejected"},
      {413, "messenger crypto auth token has expired"},
      {414, "messenger crypto auth token is invalid"},
  };
  return table;
}

const std::map<int64_t, std::string_view>& TempBanReasonMessage() {
  static const std::map<int64_t, std::string_view> table{
      {101, "you sent too many messages to people who don't have you in their address books"},
      {102, "too many people blocked you"},
      {103, "you created too many groups with people who don't have you in their address books"},
      {104, "you sent the same message to too many people"},
      {106, "you sent too many messages to a broadcast list"},
  };
  return table;
}

// Hours, minutes and seconds with unit letters, leading zero units left out: "24h0m0s", "1m5s", "0s". Fractions of a
// second are written as decimals of the seconds.
std::string FormatHMS(base::Duration d) {
  using std::chrono::duration_cast;
  // The sign is taken off first because / and % would otherwise give each part its own minus: -90
  // s has to read "-1m30s".
  std::string sign;
  if (d.count() < 0) {
    sign = "-";
    d = -d;
  }
  const int64_t total_ns = d.count();
  const int64_t secs = total_ns / 1000000000;
  int64_t frac = total_ns % 1000000000;
  const int64_t h = secs / 3600;
  const int64_t m = secs / 60 % 60;
  const int64_t s = secs % 60;
  std::string sec_text = std::to_string(s);
  if (frac != 0) {
    // Padding to nine digits keeps the decimal place: 50 ms is 50000000 ns, padded to "050000000"
    // and trimmed to "05", which gives "0.05s". The trimming loop ends before the string is empty
    // because frac is not zero.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    sec_text += "." + digits;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec_text);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec_text);
  return fmt::format("{}{}s", sign, sec_text);
}

}  // namespace

std::string ConnectFailureReason::String() const {
  const auto& table = ConnectFailureReasonMessage();
  auto it = table.find(code);
  return fmt::format("{}: {}", code, it == table.end() ? std::string_view("unknown error") : it->second);
}

std::string TempBanReason::String() const {
  const auto& table = TempBanReasonMessage();
  auto it = table.find(code);
  return fmt::format("{}: {}", code,
                     it == table.end() ? std::string_view("you may have violated the terms of service (unknown error)")
                                       : it->second);
}

std::string TemporaryBan::String() const {
  if (Expire.count() == 0) return fmt::format("You've been temporarily banned: {}", Code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", Code.String(), FormatHMS(Expire));
}

// Event::As matches the exact type, so at most one branch applies and their order is free. A
// further event with such a description needs its own branch here as well as the method.
std::optional<std::string> PermanentDisconnectDescription(const Event& event) {
  if (auto* e = event.As<LoggedOut>()) return e->PermanentDisconnectDescription();
  if (auto* e = event.As<StreamReplaced>()) return e->PermanentDisconnectDescription();
  if (auto* e = event.As<ClientOutdated>()) return e->PermanentDisconnectDescription();
  if (auto* e = event.As<CATRefreshError>()) return e->PermanentDisconnectDescription();
  if (auto* e = event.As<TemporaryBan>()) return e->PermanentDisconnectDescription();
  if (auto* e = event.As<ConnectFailure>()) return e->PermanentDisconnectDescription();
  return std::nullopt;
}

// Starts over from RawMessage on each call, but only sets flags and never clears one. With a null
// RawMessage, Message becomes null and no step below does anything.
Message& Message::UnwrapRaw() {
  using E2E = WAWebProtobufsE2E::Message;
  Message = RawMessage;
  // The inner content stays owned by the raw message; the pointer shares that ownership.
  auto inner = [this](const E2E& m) { return std::shared_ptr<E2E>(RawMessage, const_cast<E2E*>(&m)); };
  // Peels one wrapper, whose field is named by has and get. Returns false and leaves Message as it
  // was when there is no message, the field is unset or the wrapper is empty, so a flag stands
  // only for a wrapper really taken off.
  auto unwrap = [&](bool (E2E::*has)() const, const WAWebProtobufsE2E::FutureProofMessage& (E2E::*get)() const) {
    if (!Message || !((*Message).*has)()) return false;
    const auto& wrapper = ((*Message).*get)();
    if (!wrapper.has_message()) return false;
    Message = inner(wrapper.message());
    return true;
  };
  if (Message && Message->has_devicesentmessage() && Message->devicesentmessage().has_message()) {
    const auto& sent = Message->devicesentmessage();
    Info.DeviceSentMeta = std::make_shared<types::DeviceSentMeta>(
        types::DeviceSentMeta{sent.destinationjid(), sent.phash()});
    Message = inner(sent.message());
  }
  // Each wrapper is tried once, in this order, on what the step before left. An ephemeral message
  // that holds a view-once-v2 one sets IsEphemeral, IsViewOnce and IsViewOnceV2 and ends at the
  // innermost content.
  if (unwrap(&E2E::has_botinvokemessage, &E2E::botinvokemessage)) IsBotInvoke = true;
  if (unwrap(&E2E::has_ephemeralmessage, &E2E::ephemeralmessage)) IsEphemeral = true;
  if (unwrap(&E2E::has_viewoncemessage, &E2E::viewoncemessage)) IsViewOnce = true;
  if (unwrap(&E2E::has_viewoncemessagev2, &E2E::viewoncemessagev2)) IsViewOnce = IsViewOnceV2 = true;
  if (unwrap(&E2E::has_viewoncemessagev2extension, &E2E::viewoncemessagev2extension)) {
    IsViewOnce = IsViewOnceV2 = IsViewOnceV2Extension = true;
  }
  if (unwrap(&E2E::has_lottiestickermessage, &E2E::lottiestickermessage)) IsLottieSticker = true;
  if (unwrap(&E2E::has_documentwithcaptionmessage, &E2E::documentwithcaptionmessage)) IsDocumentWithCaption = true;
  if (unwrap(&E2E::has_editedmessage, &E2E::editedmessage)) IsEdit = true;
  if (Message && Message != RawMessage && !Message->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    // The inner content lives inside the raw message, so giving it the raw context info changes that tree only.
    Message->mutable_messagecontextinfo()->CopyFrom(RawMessage->messagecontextinfo());
  }
  return *this;
}

const WAConsumerApplication::ConsumerApplication* FBMessage::GetConsumerApplication() const {
  // Null for an empty Message as well as for one of another kind; otherwise the pointer leads into
  // this record.
  if (!Message) return nullptr;
  return std::get_if<WAConsumerApplication::ConsumerApplication>(&*Message);
}

const WAArmadilloApplication::Armadillo* FBMessage::GetArmadillo() const {
  if (!Message) return nullptr;
  return std::get_if<WAArmadilloApplication::Armadillo>(&*Message);
}

}  // namespace pellix::events
