/*
 * Moves a collection's running hash by a batch of mutations and computes the MACs for snapshots,
 * patches, values and indexes. The tail of a value blob, cut off by valueMACOf, is what both
 * updateHash and generatePatchMAC work on. Lengths and versions enter the MACs as eight big-endian
 * bytes.
 */
#include "pellix/appstate/hash.h"

#include <fmt/format.h>

#include "pellix/appstate/errors.h"
#include "pellix/appstate/hmac.h"
#include "pellix/appstate/keys.h"
#include "pellix/appstate/lthash.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::appstate {
namespace {

// Takes the lowest byte first and fills from the back, so 258 becomes six zero bytes, then 01 02.
std::array<uint8_t, 8> BigEndian64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}


}  // namespace

ExpandedAppStateKeys expandAppStateKeys(ByteView key_data) {
  Bytes out = hkdfutil::Expand(key_data, {}, AsBytes("WhatsApp Mutation Keys"), 160);
  // Cuts 32 bytes from the given offset, so cut(32) is bytes 32 to 63. The cuts fill the struct by
  // position: reordering its fields would silently swap keys.
  auto cut = [&](size_t at) { return Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + 32)); };
  return {cut(0), cut(32), cut(64), cut(96), cut(128)};
}

// The result points into value_blob, which must outlive it.
ByteView valueMACOf(const std::string& value_blob) {
  if (value_blob.size() < 32) return {};
  return AsBytes(value_blob).subspan(value_blob.size() - 32);
}

base::Result<std::vector<base::Error>> HashState::updateHash(const std::vector<const ss::SyncdMutation*>& mutations,
                                                             const PrevSetValueMAC& getPrevSetValueMAC) {
  std::vector<ByteView> added;
  std::vector<Bytes> removed_storage;
  removed_storage.reserve(mutations.size());
  std::vector<base::Error> warnings;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const ss::SyncdMutation& m = *mutations[i];
    if (m.operation() == ss::SyncdMutation::SET) added.push_back(valueMACOf(m.record().value().blob()));
    const std::string& index_mac = m.record().index().blob();
    auto prev = getPrevSetValueMAC(AsBytes(index_mac), i);
    if (!prev) return base::Fail(base::Error::Wrap("failed to get value MAC of previous SET operation", prev.error()));
    // A SET over an existing value subtracts the old MAC and adds the new one. A REMOVE with
    // nothing to subtract leaves the sum alone and only warns.
    if (prev->has_value()) {
      removed_storage.push_back(std::move(**prev));
    } else if (m.operation() == ss::SyncdMutation::REMOVE) {
      warnings.push_back(base::Error::WithCause(
          fmt::format("{} for {}", ErrMissingPreviousSetValueOperation.Text(), UpperHex(AsBytes(index_mac))),
          ErrMissingPreviousSetValueOperation));
    }
  }
  std::vector<ByteView> removed(removed_storage.begin(), removed_storage.end());
  // The hash changes only here, after every lookup has succeeded. Version is not touched, so the
  // caller has to set it.
  WAPatchIntegrity.SubtractThenAddInPlace(Hash, removed, added);
  return warnings;
}

Bytes HashState::generateSnapshotMAC(std::string_view name, ByteView key) const {
  auto version = BigEndian64(Version);
  return concatAndHMAC(Digest::kSHA256, key, {Hash, version, AsBytes(name)});
}

Bytes generatePatchMAC(const ss::SyncdPatch& patch, std::string_view name, ByteView key, uint64_t version) {
  HMAC h(Digest::kSHA256, key);
  h.Update(AsBytes(patch.snapshotmac()));
  // Order counts here, unlike in the summed hash: the same value MACs in another order give
  // another patch MAC.
  for (const auto& m : patch.mutations()) h.Update(valueMACOf(m.record().value().blob()));
  auto v = BigEndian64(version);
  h.Update(v);
  h.Update(AsBytes(name));
  return h.Final();
}

Bytes generateContentMAC(ss::SyncdMutation::SyncdOperation operation, ByteView data, ByteView key_id, ByteView key) {
  uint8_t op = static_cast<uint8_t>(static_cast<int>(operation) + 1);
  // The length includes the operation byte: a 6-byte key id is written as 7.
  auto key_len = BigEndian64(key_id.size() + 1);
  HMAC h(Digest::kSHA512, key);
  h.Update(ByteView(&op, 1));
  h.Update(key_id);
  h.Update(data);
  h.Update(key_len);
  Bytes out = h.Final();
  out.resize(32);
  return out;
}

Bytes generateIndexMAC(ByteView index_json, ByteView key) { return concatAndHMAC(Digest::kSHA256, key, {index_json}); }

}  // namespace pellix::appstate

namespace pellix::appstate {
std::string UpperHex(ByteView b) {
  std::string h = Hex(b);
  // toupper is undefined for negative values, hence the unsigned cast.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::string WarningsText(const std::vector<base::Error>& warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ' ';
    out += warnings[i].Text();
  }
  return out + "]";
}
}  // namespace pellix::appstate
