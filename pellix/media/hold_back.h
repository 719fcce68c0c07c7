// A stream passed on but for its last bytes, which are held back until more arrive: a blob's end (its MAC, or its
// plaintext's padding) is known only once the stream has ended.
#pragma once

#include <cstddef>

#include "pellix/util/bytes.h"

namespace pellix::media {

class HoldBack {
 public:
  explicit HoldBack(size_t keep) : keep_(keep) { held_.reserve(2 * keep); }

  // Hands `pass` every byte of the stream so far but the last `keep`, in order, each byte once.
  template <class Pass>
  void Update(ByteView piece, Pass&& pass) {
    if (piece.size() >= keep_) {
      pass(ByteView(held_));
      pass(piece.first(piece.size() - keep_));
      held_.assign(piece.end() - keep_, piece.end());
      return;
    }
    held_.insert(held_.end(), piece.begin(), piece.end());
    if (held_.size() > keep_) {
      const size_t over = held_.size() - keep_;
      pass(ByteView(held_).first(over));
      held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(over));
    }
  }

  // The bytes held back: the stream's last `keep` (all of it when shorter).
  ByteView Held() const { return held_; }

 private:
  size_t keep_;
  Bytes held_;
};

}  // namespace pellix::media
