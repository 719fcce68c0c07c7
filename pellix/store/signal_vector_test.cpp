// One fixed Signal message per direction, checked as bytes: a fake peer device encrypting for our device store, and
// the engine over our device store encrypting for the peer, both with fixed keys and a fixed random source. The
// expected bytes were computed by testdata/signal_vector.py, an independent implementation of the key agreement,
// ratchet and message format, so the wrappers are not only checked against themselves.
#include <gtest/gtest.h>
#include <signal/protocol.h>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/container.h"
#include "testkit/pellix/fake_device.h"

namespace pellix::store {
namespace {

using types::JID;

// Bytes seed, seed+1, seed+2, ... (modulo 256), across calls.
signal::Context::RandomSource Counting(uint8_t seed) {
  return [next = seed](uint8_t* data, size_t len) mutable {
    for (size_t i = 0; i < len; ++i) data[i] = next++;
  };
}

// A private key from a run of bytes, clamped as the library's own keys are (its signatures assume it).
keys::Key32 Run(uint8_t first) {
  keys::Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

keys::PreKey PreKeyOf(uint8_t first, uint32_t id) {
  keys::PreKey k;
  static_cast<keys::KeyPair&>(k) = keys::NewKeyPairFromPrivateKey(Run(first));
  k.KeyID = id;
  return k;
}

// Keys of a device: identity, signed pre-key, registration id and one one-time pre-key, each from a run of bytes.
testkit::FixedKeys Fixed(uint8_t identity, uint8_t signed_key, uint32_t signed_id, uint32_t registration,
                         uint8_t one_time, uint32_t one_time_id) {
  testkit::FixedKeys k;
  k.identity = keys::NewKeyPairFromPrivateKey(Run(identity));
  k.signed_pre_key = PreKeyOf(signed_key, signed_id);
  k.signed_pre_key.Signature = k.identity.Sign(k.signed_pre_key);
  k.registration_id = registration;
  k.one_time = PreKeyOf(one_time, one_time_id);
  return k;
}

const JID kOurs{"15550001", 0, 3, 0, "s.whatsapp.net"};
const JID kPeer{"15550002", 0, 1, 0, "s.whatsapp.net"};
testkit::FixedKeys OurKeys() { return Fixed(0x01, 0x21, 1, 4660, 0x41, 7); }
testkit::FixedKeys PeerKeys() { return Fixed(0x81, 0xa1, 2, 9029, 0xc1, 9); }

// Computed by testdata/signal_vector.py.
constexpr std::string_view kPeerToOurs =
    "330807122105d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff661a2105883186b800b41d"
    "5cf0429695da9b3cc4f328ebcd184a6e482fa578c103f06c772272330a210534e42d4af5ef94a07a3a84201b889d4cd1"
    "a743cb27b11b6a10438a8feb8e58471000180022402f6c8b80b9eb54f299f5d2aa823fae8ea57af84110996e63d4bed4"
    "7e08ce251cb4c1133359a34320084a6df02c14b258c27019fb21bb6472bf1ec5ae3a6b6353e2b551b5c0d3548328c546"
    "3001";
constexpr std::string_view kOursToPeer =
    "3308091221059fd7ad6dcff4298dd3f96d5b1b2af910a0535b1488d7f8fabb349a982880b6151a210507a37cbc142093"
    "c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c2262330a21053f3e5f6d86926c9c128cf84581574f9684"
    "0d98ee5ab53b1ec3b76e2bb25b945e1000180022301e5e7ede8bd40dbb9473e55e92c8a8328fdbe73df4fb7f7d5b4b6b"
    "b8c596094d878e1f758d104e22cf5235bae020ec122d8085109a107d0428b4243002";
constexpr std::string_view kPeerToOursText = "fixed vector: from the peer device";
constexpr std::string_view kOursToPeerText = "fixed vector: from our device";

// Our device on a fresh SQL store with the fixed keys.
class OurDevice {
 public:
  OurDevice() {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"), base::sqlite::Options{.foreign_keys = true});
    EXPECT_TRUE(db.has_value());
    container_ = sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr).value();
    EXPECT_TRUE(container_->Upgrade(ctx_).has_value());
    device_ = container_->NewDevice();
    auto s = testkit::ApplyFixedKeys(*container_, *device_, kOurs, OurKeys());
    EXPECT_TRUE(s.has_value()) << s.error().Text();
  }
  Device& device() { return *device_; }

 private:
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<Device> device_;
};

TEST(SignalVectors, PeerPreKeyMessageIsKnownBytesAndDecrypts) {
  auto peer = testkit::FakeDevice::New(kPeer, {.keys = PeerKeys(), .random = Counting(0x10)});
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  OurDevice ours;
  auto started = (*peer)->StartSession(kOurs, testkit::BundleOf(ours.device(), 3, OurKeys().one_time));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto enc = (*peer)->Encrypt(kOurs, AsBytes(kPeerToOursText));
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  EXPECT_EQ(enc->AttrGetter().OptionalString("type"), "pkmsg");
  EXPECT_EQ(Hex(std::get<Bytes>(enc->Content)), kPeerToOurs);

  // Our side takes the committed bytes.
  signal::Context signal_ctx;
  SignalStore store(ours.device(), signal_ctx, base::Context::Background());
  auto padded = signal::DecryptPreKeyMessage(store.Store(), pellix::store::SignalAddressOf(kPeer), *FromHex(kPeerToOurs));
  ASSERT_TRUE(padded.has_value()) << padded.error().Text();
  auto plain = testkit::Unpad(*padded);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kPeerToOursText);
  // The one-time key is used up.
  EXPECT_FALSE(ours.device().PreKeys->GetPreKey(base::Context::Background(), 7).value().has_value());
}

TEST(SignalVectors, OurPreKeyMessageIsKnownBytesAndThePeerDecryptsIt) {
  auto peer = testkit::FakeDevice::New(kPeer, {.keys = PeerKeys(), .random = nullptr});
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  OurDevice ours;
  signal::Context signal_ctx(Counting(0x90));
  SignalStore store(ours.device(), signal_ctx, base::Context::Background());
  auto bundle = testkit::BundleOf((*peer)->Store(), 1, PeerKeys().one_time);
  auto started = signal::ProcessBundle(store.Store(), pellix::store::SignalAddressOf(kPeer), bundle);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto ct = signal::Encrypt(store.Store(), pellix::store::SignalAddressOf(kPeer), testkit::Pad(AsBytes(kOursToPeerText), 3));
  ASSERT_TRUE(ct.has_value()) << ct.error().Text();
  EXPECT_EQ(ct->Type, CIPHERTEXT_PREKEY_TYPE);
  EXPECT_EQ(Hex(ct->Serialized), kOursToPeer);

  binary::Node enc{"enc", {{"v", std::string("2")}, {"type", std::string("pkmsg")}}, *FromHex(kOursToPeer)};
  auto plain = (*peer)->Decrypt(kOurs, enc);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kOursToPeerText);
}

}  // namespace
}  // namespace pellix::store
