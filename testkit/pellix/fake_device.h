// A fake peer device for tests: its own SQL device store on a temporary file and its own Signal context. It publishes
// pre-key bundles, opens sessions from the bundles of others, encrypts "pkmsg", "msg" and "skmsg" parts and message
// nodes for the client, and decrypts what is addressed to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/test_temp_dir.h"
#include "pellix/binary/node.h"
#include "pellix/store/device.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/types/jid.h"
#include "pellix/util/keys/keys.h"
#include "pellix/util/signal/context.h"
#include "pellix/util/signal/engine.h"

namespace testkit {

// Keys that a test fixes so that what the library makes from them is known bytes.
struct FixedKeys {
  pellix::keys::KeyPair identity;
  pellix::keys::PreKey signed_pre_key;  // with its signature by `identity`
  uint32_t registration_id = 0;
  std::optional<pellix::keys::PreKey> one_time;  // stored (already marked uploaded) when set
};

// Gives a device the fixed identity, signed pre-key and registration id, saves it under `jid`, and stores the
// one-time key.
base::Status ApplyFixedKeys(pellix::sqlstore::Container& container, pellix::store::Device& device,
                            const pellix::types::JID& jid, const FixedKeys& keys);

// The device's own bundle as the Signal library takes it, with this one-time key (or none).
pellix::signal::PreKeyBundle BundleOf(const pellix::store::Device& device, int32_t device_id,
                                      const std::optional<pellix::keys::PreKey>& one_time);

// Appends 1 to 15 bytes, each holding their count, as message parts are padded; the count is the low four bits of
// `draw` (15 when they are 0).
pellix::Bytes Pad(pellix::ByteView plaintext, uint8_t draw);
// Removes that padding; an error when the last byte does not describe it.
base::Result<pellix::Bytes> Unpad(pellix::ByteView padded);

// How a fake device is made (declared outside it, so that its defaults are known where the device takes it).
struct FakeDeviceOptions {
  std::optional<FixedKeys> keys;
  // The Signal library's and the padding's random source; null is the operating system's.
  pellix::signal::Context::RandomSource random;
  // Pairwise parts go out without their padding, as a faulty sender's do.
  bool unpadded = false;
};

class FakeDevice {
 public:
  using Options = FakeDeviceOptions;

  // What the service handed to this device: one "enc" part of a message, and what became of it.
  struct Delivery {
    pellix::types::JID from;
    std::string id;
    std::string type;  // "pkmsg", "msg" or "skmsg"
    std::optional<pellix::Bytes> plaintext;
    std::string error;  // set when decryption failed
  };

  static base::Result<std::shared_ptr<FakeDevice>> New(pellix::types::JID jid, Options options = {});
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  const pellix::types::JID& DeviceJID() const { return jid_; }

  // The "user" node of an answer to a pre-key fetch; each call hands out a fresh one-time key.
  base::Result<pellix::binary::Node> BundleNode();

  // Opens a session with a peer device from its bundle.
  base::Status StartSession(const pellix::types::JID& peer, const pellix::signal::PreKeyBundle& bundle);
  // The padded plaintext encrypted for a peer device as an "enc" node: "pkmsg" until the peer has answered, then
  // "msg".
  base::Result<pellix::binary::Node> Encrypt(const pellix::types::JID& peer, pellix::ByteView plaintext);
  // A "message" node from this device to the device `to` carrying one "enc" part.
  base::Result<pellix::binary::Node> Message(const pellix::types::JID& to, pellix::ByteView plaintext,
                                             const std::string& id);

  // This device's sender key for a group, as a distribution message for the other members.
  base::Result<pellix::Bytes> SenderKeyDistribution(const pellix::types::JID& group);
  // Takes another member's sender key from its distribution message.
  base::Status ProcessSenderKey(const pellix::types::JID& group, const pellix::types::JID& sender,
                                pellix::ByteView distribution);
  // A group "message" node from this device (as participant) carrying one "skmsg" part.
  base::Result<pellix::binary::Node> GroupMessage(const pellix::types::JID& group, pellix::ByteView plaintext,
                                                  const std::string& id);

  // A retry receipt from this device for message `id`, as a device that could not decrypt it sends one: the retry
  // count, this device's registration id and, with `keys`, its identity, a fresh one-time key and its signed key.
  // For a group message (`group` set) the receipt comes from the group and names this device as participant.
  base::Result<pellix::binary::Node> RetryReceipt(const std::string& id, int count, bool keys,
                                                  const pellix::types::JID& group = {});

  // Decrypts one "enc" node from `sender` (for "skmsg", sent to `group`) and removes the padding; a version-3 part
  // keeps its transport record whole, once the padding inside it checks out.
  base::Result<pellix::Bytes> Decrypt(const pellix::types::JID& sender, const pellix::binary::Node& enc,
                                      const pellix::types::JID& group = {});

  // Called by the service for an "enc" part addressed to this device; the outcome is kept in Received(). A pairwise
  // part of a group or status message that carries a sender-key distribution message gives this device that key.
  void Deliver(const pellix::types::JID& from, const pellix::binary::Node& message, const pellix::binary::Node& enc);
  std::vector<Delivery> Received() const;

  pellix::store::Device& Store() { return *device_; }

 private:
  FakeDevice(pellix::types::JID jid, Options options);
  base::Status Open();
  uint8_t Draw();

  pellix::types::JID jid_;
  Options options_;
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<pellix::sqlstore::Container> container_;
  std::shared_ptr<pellix::store::Device> device_;
  pellix::signal::Context signal_;

  // Serialises every read-modify-write of this device's Signal state, and guards received_.
  mutable std::mutex mu_;
  std::vector<Delivery> received_;
};

}  // namespace testkit
