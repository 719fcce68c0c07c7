/*
 * Turns device lists and business names from the service's answers into the client's types, and
 * computes the hash of a device list. Both list parsers copy the user's JID for each device and
 * set its number, skipping devices whose id cannot be read. A verified name is first located in
 * its business element and then decoded by a second function. Nothing here keeps state between
 * calls.
 */
#include "pellix/usync/device_lists.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "pellix/proto/proto_util.h"
#include "pellix/types/servers.h"

namespace pellix::usync {

namespace {

// The "id" attribute as a decimal integer; nothing when it is missing or not one.
std::optional<int64_t> DeviceID(const binary::Node& device) {
  auto it = device.Attrs.find("id");
  if (it == device.Attrs.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  if (text == nullptr) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number has to use up the whole text: 12 is accepted, while 12x, an empty text and a value
  // beyond int64_t are not.
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& deviceNode) {
  std::vector<types::JID> devices;
  // A wrong tag or a missing device-list gives an empty list, not an error.
  if (deviceNode.Tag != "devices") return devices;
  auto [list, found] = deviceNode.GetOptionalChildByTag({"device-list"});
  if (!found) return devices;
  devices.reserve(list.GetChildren().size());
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "device") continue;
    auto id = DeviceID(child);
    if (!id) continue;
    types::JID device = user;
    device.Device = static_cast<uint16_t>(*id);
    if (child.AttrGetter().OptionalBool("is_hosted")) {
      // A hosted device gets a different server from its user's, chosen by whether the user is
      // given by LID or not.
      device.Server = std::string(user.Server == types::HiddenUserServer ? types::HostedLIDServer : types::HostedServer);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// Reads the device children directly, with no device-list between, and keeps the hash that came
// with them instead of computing one.
deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& devicesNode) {
  deviceCache entry;
  for (const auto& child : devicesNode.GetChildren()) {
    if (child.Tag != "device") continue;
    auto id = DeviceID(child);
    if (!id) continue;
    types::JID device = user;
    device.Device = static_cast<uint16_t>(*id);
    entry.devices.push_back(std::move(device));
  }
  entry.dhash = devicesNode.AttrGetter().OptionalString("dhash");
  return entry;
}

// A null pointer in a successful result means there is no verified name, so callers must test both
// layers.
base::Result<std::shared_ptr<types::VerifiedName>> parseVerifiedName(const binary::Node& businessNode) {
  if (businessNode.Tag != "business") return nullptr;
  auto [verified, found] = businessNode.GetOptionalChildByTag({"verified_name"});
  if (!found) return nullptr;
  return parseVerifiedNameContent(verified);
}

base::Result<std::shared_ptr<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedNameNode) {
  const auto* raw = std::get_if<Bytes>(&verifiedNameNode.Content);
  if (raw == nullptr) return nullptr;
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  // The details are a serialized message inside the certificate, so the outer one must be decoded
  // first; malformed bytes in either are an error.
  if (auto s = proto::Decode(AsText(*raw), *cert); !s) return base::Fail(s.error());
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  if (auto s = proto::Decode(cert->details(), *details); !s) return base::Fail(s.error());
  auto name = std::make_shared<types::VerifiedName>();
  name->Certificate = std::move(cert);
  name->Details = std::move(details);
  // Missing or malformed attributes only leave their fields empty.
  auto ag = verifiedNameNode.AttrGetter();
  name->VerifiedLevel = ag.OptionalString("verified_level");
  name->Version = ag.OptionalInt("v");
  name->HostStorage = ag.OptionalInt("host_storage");
  name->ActualActors = ag.OptionalInt("actual_actors");
  name->PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return name;
}

std::string participantListHashV2(const std::vector<types::JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  // Sorting makes the hash independent of the order of devices. Duplicates stay in and change the
  // result.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
  // The first 6 digest bytes make 8 Base64 characters, so the result has 10 with its prefix.
  std::string encoded = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 6));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "2:" + encoded;
}

}  // namespace pellix::usync
