// One item of the QR channel: a QR text with how long to show it, a passkey step, or the outcome of the pairing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::events {
struct PairPasskeyRequest;
struct PairPasskeyConfirmation;
}  // namespace pellix::events

namespace pellix::pair {

struct QRChannelItem {
  std::string Event;
  std::optional<base::Error> Error{};
  std::string Code{};  // the QR text of a "code" item
  std::chrono::milliseconds Timeout{0};
  std::shared_ptr<events::PairPasskeyRequest> PasskeyRequest{};
  std::shared_ptr<events::PairPasskeyConfirmation> PasskeyConfirmation{};

  // The item with its field names, as log lines show it. A QR text is a pairing secret: it never appears here.
  std::string String() const;
};

inline const QRChannelItem QRChannelSuccess{"success"};
inline const QRChannelItem QRChannelTimeout{"timeout"};
inline const QRChannelItem QRChannelErrUnexpectedEvent{"err-unexpected-state"};
inline const QRChannelItem QRChannelClientOutdated{"err-client-outdated"};
inline const QRChannelItem QRChannelScannedWithoutMultidevice{"err-scanned-without-multidevice"};
inline constexpr std::string_view QRChannelEventCode = "code";
inline constexpr std::string_view QRChannelEventError = "error";
inline constexpr std::string_view QRChannelEventPasskeyRequest = "passkey-request";
inline constexpr std::string_view QRChannelEventPasskeyConfirmation = "passkey-confirmation";

}  // namespace pellix::pair
