/*
 * Builds the protobuf payload that a device announces in its connection handshake. Two
 * process-wide templates, one for the payload and one for the device properties, sit behind a
 * single mutex; they are read by copy and changed in place through a callback.
 * Device::GetClientPayload copies the payload template and branches on whether the device has an
 * ID: without one it adds the registration keys, build hash and serialised device properties, with
 * one it adds the user and device numbers. A template change therefore reaches only payloads built
 * after it.
 */
#include "pellix/store/client_payload.h"

#include <openssl/evp.h>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "pellix/store/device.h"

namespace pellix::store {
namespace {

using Payload = WAWebProtobufsWa6::ClientPayload;

Payload MakeBaseClientPayload() {
  Payload p;
  p.set_connecttype(Payload::WIFI_UNKNOWN);
  p.set_connectreason(Payload::USER_ACTIVATED);
  auto* ua = p.mutable_useragent();
  ua->set_platform(Payload::UserAgent::WEB);
  *ua->mutable_appversion() = GetWAVersion().ProtoAppVersion();
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("0.1");
  // Setting the empty string still marks the field present, so it is encoded as a tag with length
  // zero.
  ua->set_manufacturer("");
  ua->set_device("Desktop");
  ua->set_osbuildnumber("0.1");
  ua->set_releasechannel(Payload::UserAgent::RELEASE);
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("US");
  p.mutable_webinfo()->set_websubplatform(Payload::WebInfo::WEB_BROWSER);
  return p;
}

WACompanionReg::DeviceProps MakeDeviceProps() {
  WACompanionReg::DeviceProps d;
  d.set_os("pellix");
  auto* v = d.mutable_version();
  // The zero parts are set explicitly so that 0.1.0 goes out with all three fields present.
  v->set_primary(0);
  v->set_secondary(1);
  v->set_tertiary(0);
  d.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  d.set_requirefullsync(false);
  auto* h = d.mutable_historysyncconfig();
  h->set_storagequotamb(10240);
  h->set_inlineinitialpayloadine2eemsg(true);
  h->set_supportcallloghistory(true);
  h->set_supportbotuseragentchathistory(true);
  h->set_supportcagreactionsandpolls(true);
  h->set_supportbizhostedmsg(true);
  h->set_supportrecentsyncchunkmessagecounttuning(true);
  h->set_supporthostedgroupmsg(true);
  h->set_supportfbidbotchathistory(true);
  h->set_supportmessageassociation(true);
  h->set_supportgrouphistory(true);
  h->set_thumbnailsyncdayslimit(60);
  h->set_supportmanushistory(true);
  h->set_supporthatchhistory(true);
  return d;
}

// Member initialisers fill both templates on construction; mu guards both of them.
struct Templates {
  std::mutex mu;
  Payload base = MakeBaseClientPayload();
  WACompanionReg::DeviceProps props = MakeDeviceProps();
};

// The function-local static is built on the first call, thread-safely, so use does not depend on
// the initialisation order of other globals.
Templates& GetTemplates() {
  static Templates t;
  return t;
}

// Takes the low bytes of v, most significant first, and drops higher bits: 300 in 3 bytes gives 00
// 01 2c. bytes must not exceed 4, since a shift by 32 or more is undefined.
std::string BigEndian(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string Raw(const keys::Key32& key) { return std::string(key.begin(), key.end()); }

}  // namespace

std::string WAVersionContainer::String() const { return fmt::format("{}.{}.{}", Primary, Secondary, Tertiary); }

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  const std::string text = String();
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 || len != digest.size()) {
    throw std::runtime_error("md5 digest failed");
  }
  return digest;
}

WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion WAVersionContainer::ProtoAppVersion() const {
  WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion v;
  v.set_primary(Primary);
  v.set_secondary(Secondary);
  v.set_tertiary(Tertiary);
  return v;
}

const WAVersionContainer& GetWAVersion() {
  static const WAVersionContainer version{2, 3000, 1048620361};
  return version;
}

// Computed on the first call; if Hash throws, the static stays unset and the next call tries
// again.
const std::array<uint8_t, 16>& GetWAVersionHash() {
  static const std::array<uint8_t, 16> hash = GetWAVersion().Hash();
  return hash;
}

// The returned copy is made before the lock is released, so a concurrent update cannot tear it.
Payload BaseClientPayload() {
  auto& t = GetTemplates();
  std::lock_guard lock(t.mu);
  return t.base;
}

// change runs with the mutex held, and the mutex is not recursive, so it must not call any of the
// four template accessors.
void UpdateBaseClientPayload(const std::function<void(Payload&)>& change) {
  auto& t = GetTemplates();
  std::lock_guard lock(t.mu);
  change(t.base);
}

WACompanionReg::DeviceProps DeviceProps() {
  auto& t = GetTemplates();
  std::lock_guard lock(t.mu);
  return t.props;
}

void UpdateDeviceProps(const std::function<void(WACompanionReg::DeviceProps&)>& change) {
  auto& t = GetTemplates();
  std::lock_guard lock(t.mu);
  change(t.props);
}

Payload Device::GetClientPayload() const {
  Payload payload = BaseClientPayload();
  // One copy of the ID serves both the check and the login fields, so a concurrent identity change
  // cannot mix two states.
  const std::optional<JID> id = GetID();
  if (!id) {
    auto* reg = payload.mutable_devicepairingdata();
    reg->set_eregid(BigEndian(RegistrationID, 4));
    reg->set_ekeytype(std::string(1, static_cast<char>(keys::kDjbType)));
    reg->set_eident(Raw(IdentityKey.Pub));
    // The key id travels in three bytes, so only ids up to 0xffffff survive whole.
    reg->set_eskeyid(BigEndian(SignedPreKey.KeyID, 3));
    reg->set_eskeyval(Raw(SignedPreKey.Pub));
    if (SignedPreKey.Signature) reg->set_eskeysig(std::string(SignedPreKey.Signature->begin(), SignedPreKey.Signature->end()));
    const auto& hash = GetWAVersionHash();
    reg->set_buildhash(std::string(hash.begin(), hash.end()));
    std::string props;
    // A properties record that cannot be encoded leaves the field empty rather than stopping registration.
    if (DeviceProps().SerializeToString(&props)) reg->set_deviceprops(props);
    payload.set_passive(false);
    payload.set_pull(false);
    return payload;
  }
  // An ID that is present but empty is a caller error, distinct from an unpaired device, and must
  // not fall through to a login.
  if (id->IsEmpty()) throw std::logic_error("GetClientPayload called with empty JID");
  payload.set_username(id->UserInt());
  payload.set_device(id->Device);
  payload.set_passive(true);
  payload.set_pull(true);
  payload.set_liddbmigrated(true);
  // A value that the application put in the template wins; 1 is only the default.
  if (!payload.has_lc()) payload.set_lc(1);
  return payload;
}

}  // namespace pellix::store
