/*
 * Builds the text of a pairing QR code and chooses the platform code that ends it. FormatQRText
 * checks none of its inputs: the ref goes in as it is, while keys and secret pass through base64,
 * whose alphabet has no comma to clash with the separator. QRClientTypeFor tries its sources in
 * order and stops at the first that gives a code.
 */
#include "pellix/pair/qr_code.h"

namespace pellix::pair {

std::string FormatQRText(ByteView ref, const keys::Key32& noise_pub, const keys::Key32& identity_pub,
                         ByteView adv_secret, std::string_view platform) {
  std::string out(LinkedDevicesLink);
  out.append("#").append(AsText(ref));
  out.append(",").append(Base64Encode(noise_pub));
  out.append(",").append(Base64Encode(identity_pub));
  out.append(",").append(Base64Encode(adv_secret));
  out.append(",").append(platform);
  return out;
}

PairClientType QRClientTypeFor(const PairClientType& configured, const WACompanionReg::DeviceProps& props,
                               const WAWebProtobufsWa6::ClientPayload& base) {
  if (!configured.empty()) return configured;
  using P = WACompanionReg::DeviceProps;
  // Protobuf getters return a default for an unset field, so presence is tested first; -1 stands
  // for unset and leads on to the user agent.
  switch (props.has_platformtype() ? static_cast<int>(props.platformtype()) : -1) {
    case P::CHROME:
      return PairClientChrome;
    case P::FIREFOX:
      return PairClientFirefox;
    case P::IE:
      return PairClientIE;
    case P::OPERA:
      return PairClientOpera;
    case P::SAFARI:
      return PairClientSafari;
    case P::EDGE:
      return PairClientEdge;
    case P::ANDROID_PHONE:
      return PairClientAndroidPhone;
    case P::UWP:
      return PairClientUWP;
    default:
      break;
  }
  using UA = WAWebProtobufsWa6::ClientPayload_UserAgent;
  switch (static_cast<int>(base.useragent().platform())) {
    case UA::WEB:
      return PairClientOtherWebClient;
    case UA::MACOS:
      return PairClientMacOS;
    default:
      return PairClientUnknown;
  }
}

}  // namespace pellix::pair
