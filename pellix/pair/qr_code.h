// The QR text a new device shows for the phone to scan, and the platform code at its end.
#pragma once

#include <string>
#include <string_view>

#include "pellix/util/bytes.h"
#include "pellix/util/keys/keys.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace pellix::pair {

// The one-character platform code of a QR text, also sent as the companion platform in phone-code pairing.
using PairClientType = std::string;
inline const PairClientType PairClientUnknown = "0";
inline const PairClientType PairClientChrome = "1";
inline const PairClientType PairClientEdge = "2";
inline const PairClientType PairClientFirefox = "3";
inline const PairClientType PairClientIE = "4";
inline const PairClientType PairClientOpera = "5";
inline const PairClientType PairClientSafari = "6";
inline const PairClientType PairClientUWP = "8";
inline const PairClientType PairClientOtherWebClient = "9";
inline const PairClientType PairClientMacOS = "c";
inline const PairClientType PairClientAndroidPhone = "e";

// The service's linked-devices link that every QR text starts with.
inline constexpr std::string_view LinkedDevicesLink = "https://wa.me/settings/linked_devices";

// The link, "#", then ref, noise key, identity key, ADV secret and platform code joined by commas (keys and secret in
// standard base64).
std::string FormatQRText(ByteView ref, const keys::Key32& noise_pub, const keys::Key32& identity_pub,
                         ByteView adv_secret, std::string_view platform);

// `configured` when it is set; otherwise the code of the device properties' platform type, and for any other type
// the code of the base payload's user-agent platform.
PairClientType QRClientTypeFor(const PairClientType& configured, const WACompanionReg::DeviceProps& props,
                               const WAWebProtobufsWa6::ClientPayload& base);

}  // namespace pellix::pair
