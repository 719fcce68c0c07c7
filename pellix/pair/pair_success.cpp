// "pair-success": the phone accepted this device. The signed identity is checked (HMAC with the ADV secret, the
// account's signature), countersigned, stored with the device, and confirmed to the server.
#include <cmath>

#include "pellix/pair/device_signature.h"
#include "pellix/pair/pairing.h"
#include "pellix/proto/proto_util.h"
#include "pellix/signal_state.h"
#include "pellix/store/device.h"
#include "pellix/types/servers.h"

namespace pellix::pair {

namespace {

// Turns a "pair-success" stanza into a saved and confirmed device. handlePairSuccess unpacks the
// stanza and queues a task; the task runs handlePair and reports its result as a PairSuccess or
// PairError event. handlePair goes from checks to storage to confirmation, and each stage relies
// on the ones before it. A failure before the confirmation is answered through sendPairError,
// while a confirmation that cannot be sent only removes the saved device again.
Bytes BytesContent(const binary::Node& node) {
  const auto* b = std::get_if<Bytes>(&node.Content);
  return b ? *b : Bytes{};
}

// Compared with two separate fields: the account type in the outer container, which goes into the
// HMAC check, and the device type in the innermost details, which goes into the signature check.
constexpr int kADVHosted = 1;  // ADVEncryptionType HOSTED

}  // namespace

void Pairing::handlePairSuccess(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  base::Time server_time = ag.OptionalUnixTime("t");
  // The offset is server time minus local time, rounded to the nearest second: a server clock 2.6
  // s ahead gives 3 s. A zero time leaves the offset as it was.
  if (!server_time.IsZero()) {
    auto diff = server_time.Sub(base::Time::Now());
    core.setServerTimeOffset(std::chrono::round<std::chrono::seconds>(diff));
  }
  const std::string id = ag.OptionalString("id");
  const auto& success = node.GetChildByTag({"pair-success"});
  Bytes identity = BytesContent(success.GetChildByTag({"device-identity"}));
  std::string business = success.GetChildByTag({"biz"}).AttrGetter().OptionalString("name");
  types::JID jid = success.GetChildByTag({"device"}).AttrGetter().OptionalJIDOrEmpty("jid");
  types::JID lid = success.GetChildByTag({"device"}).AttrGetter().OptionalJIDOrEmpty("lid");
  std::string platform = success.GetChildByTag({"platform"}).AttrGetter().OptionalString("name");
  Bytes props_bytes = BytesContent(success.GetChildByTag({"client-props"}));
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  // The props are only passed on in the events, so a decoding failure is logged and pairing goes
  // on.
  if (auto s = proto::Decode(AsText(props_bytes), *props); !s) {
    log->Warnf("Failed to parse client pairing props: {}", s.error().Text());
  }
  // The captures are copies or moved values, so the task does not need `node` after this method
  // has returned.
  core.runTask([this, ctx, identity = std::move(identity), id, business, platform, jid, lid, props](Core&) {
    auto s = handlePair(ctx, identity, id, business, platform, jid, lid);
    if (!s) {
      log->Errorf("Failed to pair device: {}", s.error().Text());
      core.disconnect();
      events::PairError evt;
      // PairError derives from PairSuccess: assigning the base part gives listeners the same
      // addresses and names as on success, and the error is added after it.
      static_cast<events::PairSuccess&>(evt) = events::PairSuccess{jid, lid, business, platform, props};
      evt.Error = s.error();
      core.dispatchEvent(events::Event::Make(std::move(evt)));
      return;
    }
    log->Infof("Successfully paired {}", core.device().GetJID().String());
    core.runTask([](Core& c) { c.sendUnifiedSession(); });
    core.dispatchEvent(events::Event::Make(events::PairSuccess{jid, lid, business, platform, props}));
  });
}

base::Status Pairing::handlePair(const base::Context& ctx, ByteView deviceIdentityBytes, const std::string& reqID,
                                 const std::string& businessName, const std::string& platform, const types::JID& jid,
                                 const types::JID& lid) {
  // The server gets only the code and the short text; the detailed error goes to the caller.
  auto refuse = [&](int code, const std::string& text, base::Error err) {
    sendPairError(ctx, reqID, code, text);
    return base::Fail(std::move(err));
  };
  auto& dev = core.device();

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (auto s = proto::Decode(AsText(deviceIdentityBytes), container); !s) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to parse device identity container in pair success message", s.error()));
  }
  const bool hosted_account =
      proto::RawEnum(container, WAAdv::ADVSignedDeviceIdentityHMAC::kAccountTypeFieldNumber) == kADVHosted;
  // Computed over the details bytes exactly as received. Encoding a decoded message again need not
  // give the same bytes, and the HMAC would then differ.
  Bytes expected = DeviceIdentityHMAC(advSecret(), hosted_account, AsBytes(container.details()));
  // The comparison takes equally long wherever the first difference lies, so its timing tells
  // nothing about the expected value.
  if (!ConstantTimeEqual(expected, AsBytes(container.hmac()))) {
    log->Warnf("Invalid HMAC from pair success message");
    return refuse(401, "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC);
  }

  // The messages are nested as bytes: container.details holds the signed identity, and its details
  // hold the device identity. Neither is decoded until the HMAC over the outer bytes has matched.
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (auto s = proto::Decode(container.details(), signed_identity); !s) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to parse signed device identity in pair success message", s.error()));
  }
  WAAdv::ADVDeviceIdentity details;
  if (auto s = proto::Decode(signed_identity.details(), details); !s) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to parse device identity details in pair success message", s.error()));
  }
  const bool hosted_device = proto::RawEnum(details, WAAdv::ADVDeviceIdentity::kDeviceTypeFieldNumber) == kADVHosted;
  if (!verifyAccountSignature(signed_identity, dev.IdentityKey, hosted_device)) {
    return refuse(401, "signature-mismatch", ErrPairInvalidDeviceSignature);
  }
  // This signature also covers the account's key, so it has to be made while that key is still in
  // the message, before the clearing below.
  auto device_sig = generateDeviceSignature(signed_identity, dev.IdentityKey);
  signed_identity.set_devicesignature(ToString(device_sig));

  // A device saved without a phone-number address could never log in again: refuse it before anything is stored.
  if (jid.User.empty() || jid.Server != types::DefaultUserServer) {
    return refuse(500, "internal-error", ErrPairInvalidDeviceJID);
  }
  // Optional. It runs after the cryptographic checks and before the identity is changed, so a
  // refusal here leaves the device's stored data untouched.
  if (prePairCallback && !prePairCallback(jid, platform, businessName)) {
    return refuse(500, "internal-error", ErrPairRejectedLocally);
  }

  // Copied before the account key is cleared: the stored account keeps the key, while the encoding
  // sent to the server goes without it.
  auto account = std::make_shared<const WAAdv::ADVSignedDeviceIdentity>(signed_identity);
  keys::Key32 main_identity{};
  std::copy(signed_identity.accountsignaturekey().begin(), signed_identity.accountsignaturekey().end(),
            main_identity.begin());
  // The account's key is filed as the identity of the main device. A LID with device 12 becomes
  // the same user with device 0, which matches the ":0" in the address below.
  types::JID main_lid = lid;
  main_lid.Device = 0;

  signed_identity.clear_accountsignaturekey();
  auto self_signed = proto::Encode(signed_identity);
  if (!self_signed) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to marshal self-signed device identity", self_signed.error()));
  }

  // The last encoding that could fail is done, so from here on only storage and sending can stop
  // the pairing.
  dev.UpdateIdentity([&](store::DeviceIdentity& identity) {
    identity.ID = jid;
    identity.LID = lid;
    identity.BusinessName = businessName;
    identity.Platform = platform;
    identity.Account = account;
  });
  if (auto s = dev.Save(ctx); !s) {
    return refuse(500, "internal-error", MakePairDatabaseError("failed to save device store", s.error()));
  }
  core.storeLIDPNMapping(ctx, lid, jid);
  const std::string main_address = main_lid.SignalAddressUser() + ":0";
  auto put = core.signalState().Run(ctx, [&](SignalState::Locked& locked) {
    return locked.Device().Identities->PutIdentity(locked.Ctx(), main_address, main_identity);
  });
  if (!put) {
    // The device is already saved at this point and would otherwise remain half paired. A failed
    // delete is only logged, and the caller still gets the storage error.
    if (auto d = dev.Delete(ctx); !d) log->Errorf("Failed to delete device after failed pairing: {}", d.error().Text());
    return refuse(500, "internal-error", MakePairDatabaseError("failed to store main device identity", put.error()));
  }

  // Both are set before the confirmation goes out, so that a disconnect following directly on it
  // finds them in place.
  core.expectDisconnect();
  core.setPaired(true);

  const uint32_t key_index = details.keyindex();
  binary::Node confirm{
      "iq",
      {{"to", types::ServerJID}, {"type", std::string("result")}, {"id", reqID}},
      binary::NodeList{binary::Node{
          "pair-device-sign",
          {},
          binary::NodeList{binary::Node{
              "device-identity", {{"key-index", static_cast<uint64_t>(key_index)}}, ToBytes(*self_signed)}}}}};
  // No error node follows here, since sending is the very thing that failed.
  if (auto s = core.sendNodeAndGetData(ctx, confirm); !s) {
    if (auto d = dev.Delete(ctx); !d) log->Errorf("Failed to delete device after failed pairing: {}", d.error().Text());
    return base::Fail(base::Error::Wrap("failed to send pairing confirmation", s.error()));
  }
  return base::Ok();
}

// Answers the request under its own id. A failure to send is logged and not returned, so it cannot
// hide the reason for the refusal.
void Pairing::sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text) {
  binary::Node answer{
      "iq",
      {{"to", types::ServerJID}, {"type", std::string("error")}, {"id", id}},
      binary::NodeList{binary::Node{"error", {{"code", static_cast<int64_t>(code)}, {"text", text}}, {}}}};
  if (auto s = core.sendNodeAndGetData(ctx, answer); !s) {
    log->Errorf("Failed to send pair error node: {}", s.error().Text());
  }
}

}  // namespace pellix::pair
