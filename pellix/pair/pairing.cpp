// The server's pairing requests and the QR texts they hand out; the ADV secret and its rotation.
#include "pellix/pair/pairing.h"

#include "pellix/store/client_payload.h"
#include "pellix/store/device.h"
#include "pellix/types/events/events.h"

namespace pellix::pair {

// Admits the server's pairing stanzas and builds the texts the phone scans. handleIQ passes a
// stanza to handlePairDevice, which makes one QR text from each usable ref, or to
// handlePairSuccess. The ADV secret lives in the device's identity and is read afresh for each
// text, so a text made before a rotation carries the old secret.
Pairing::Pairing(Core& core, const PairClientType& qrClientType, const PrePairCallbackFunc& prePairCallback)
    : core(core), log(core.logger()), qrClientType(qrClientType), prePairCallback(prePairCallback) {}

Pairing::~Pairing() { emitters.Stop(); }

Bytes Pairing::advSecret() const { return core.device().Identity()->AdvSecretKey; }

void Pairing::setADVSecret(Bytes secret) {
  core.device().UpdateIdentity([&](store::DeviceIdentity& identity) { identity.AdvSecretKey = std::move(secret); });
}

void Pairing::handleIQ(const base::Context& ctx, const binary::Node& node) {
  const auto& children = node.GetChildren();
  // A stanza with no child or several, or whose "from" is not the server's address held as a JID,
  // is dropped without an answer.
  if (children.size() != 1) return;
  auto from = node.Attrs.find("from");
  if (from == node.Attrs.end()) return;
  const auto* jid = std::get_if<types::JID>(&from->second);
  if (!jid || *jid != types::ServerJID) return;
  if (children[0].Tag == "pair-device") {
    handlePairDevice(ctx, node);
  } else if (children[0].Tag == "pair-success") {
    handlePairSuccess(ctx, node);
  }
}

void Pairing::handlePairDevice(const base::Context& ctx, const binary::Node& node) {
  core.setPaired(false);
  // A missing attribute becomes an empty value, so the acknowledgement is still built and sent.
  auto find = [&](std::string_view key) {
    auto it = node.Attrs.find(key);
    return it == node.Attrs.end() ? binary::Value{} : it->second;
  };
  binary::Node ack{"iq", {{"to", find("from")}, {"id", find("id")}, {"type", std::string("result")}}, {}};
  // A failed acknowledgement does not stop the QR event.
  if (auto s = core.sendNode(ctx, ack); !s) {
    log->Warnf("Failed to send acknowledgement for pair-device request: {}", s.error().Text());
  }
  events::QR evt;
  const auto& refs = node.GetChildByTag({"pair-device"}).GetChildren();
  const PairClientType platform = getQRClientType();
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto& child = refs[i];
    // An unusable child costs only its own code: three refs with one of the wrong type give two
    // codes. With none usable, the event still goes out, with an empty list.
    if (child.Tag != "ref") {
      log->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
      continue;
    }
    const auto* ref = std::get_if<Bytes>(&child.Content);
    if (!ref) {
      log->Warnf("pair-device node contains unexpected child content type {} at index {}",
                 binary::KindName(child.Content), i);
      continue;
    }
    evt.Codes.push_back(makeQRData(*ref, platform));
  }
  core.dispatchEvent(events::Event::Make(std::move(evt)));
}

std::string Pairing::makeQRData(ByteView ref, const PairClientType& platform) const {
  const auto& dev = core.device();
  return FormatQRText(ref, dev.NoiseKey.Pub, dev.IdentityKey.Pub, advSecret(), platform);
}

PairClientType Pairing::getQRClientType() const {
  return QRClientTypeFor(qrClientType, store::DeviceProps(), store::BaseClientPayload());
}

void Pairing::rotateADVSecret(const base::Context&) {
  // Read before the replacement, because the event reports both the old and the new secret.
  Bytes old = advSecret();
  Bytes fresh = RandomBytes(32);
  setADVSecret(fresh);
  core.dispatchEvent(events::Event::Make(events::RotateADVSecret{Base64Encode(old), Base64Encode(fresh)}));
}

std::shared_ptr<qrChannel> Pairing::newQRChannel(const base::Context& ctx,
                                                 std::function<void(uint32_t)> removeHandler) {
  return std::make_shared<qrChannel>(core, *this, emitters, ctx, std::move(removeHandler));
}

}  // namespace pellix::pair
