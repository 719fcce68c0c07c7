#include "pellix/appstate/lthash.h"

#include <algorithm>

#include "pellix/appstate/hmac.h"

namespace pellix::appstate {
namespace {

// HKDF-SHA256 with an empty salt, written out over HMAC: this runs once per record of a snapshot, and the HMAC
// contexts are far cheaper than a KDF object per item.
Bytes Expand(ByteView item, std::string_view info, size_t length) {
  static const uint8_t kZeroSalt[32] = {};
  Bytes prk = concatAndHMAC(Digest::kSHA256, ByteView(kZeroSalt, sizeof kZeroSalt), {item});
  Bytes out;
  out.reserve(length + 32);
  Bytes block;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    HMAC h(Digest::kSHA256, prk);
    h.Update(block);
    h.Update(AsBytes(info));
    h.Update(ByteView(&counter, 1));
    block = h.Final();
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

}  // namespace

void LTHash::multipleOp(std::span<uint8_t> base, const std::vector<ByteView>& items, bool subtract) const {
  for (ByteView item : items) {
    Bytes expanded = Expand(item, HKDFInfo, HKDFSize);
    size_t n = std::min(base.size(), expanded.size());
    for (size_t k = 0; k + 1 < n; k += 2) {
      uint16_t a = static_cast<uint16_t>(base[k] | (base[k + 1] << 8));
      uint16_t b = static_cast<uint16_t>(expanded[k] | (expanded[k + 1] << 8));
      uint16_t r = subtract ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(a + b);
      base[k] = static_cast<uint8_t>(r & 0xff);
      base[k + 1] = static_cast<uint8_t>(r >> 8);
    }
  }
}

void LTHash::SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<ByteView>& subtract,
                                    const std::vector<ByteView>& add) const {
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

}  // namespace pellix::appstate
