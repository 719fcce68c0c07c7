/*
 * Passes a body through two batches in turn: one is gathered while the worker threads read the
 * other. Write calls Flush for each full batch, and Finish flushes the remainder and drains the
 * workers before giving the totals.
 */
#include "pellix/media/batch_writer.h"

#include "pellix/media/gather.h"

namespace pellix::media {

BatchWriter::BatchWriter(Writer& out, StreamMAC* mac, StreamPlainHash* plain)
    : mac_(mac),
      plain_(plain),
      mac_worker_([mac](ByteView b) { mac->Update(b); }, mac != nullptr),
      plain_worker_([plain](ByteView b) { plain->Update(b); }, plain != nullptr),
      writer_(out, false) {
  for (auto& b : batches_) b.reserve(kBatch);
}

base::Status BatchWriter::Write(ByteView piece) {
  while (!piece.empty()) {
    if (Gather(batches_[current_], kBatch, piece)) {
      if (auto s = Flush(); !s) return s;
    }
  }
  return base::Ok();
}

base::Status BatchWriter::Flush() {
  Bytes& b = batches_[current_];
  if (b.empty()) return base::Ok();
  hashed_[current_] = hash_.Add(b);
  // Each ticket is stored under the batch's index, so that the next switch back knows what to wait
  // for.
  if (mac_ != nullptr) maced_[current_] = mac_worker_.Add(b);
  if (plain_ != nullptr) opened_[current_] = plain_worker_.Add(b);
  written_at_[current_] = writer_.Add(b);
  written_ += static_cast<int64_t>(b.size());
  current_ ^= 1;
  // The other batch is gathered into again only once it is written and every hash has taken it.
  writer_.Wait(written_at_[current_]);
  hash_.Wait(hashed_[current_]);
  mac_worker_.Wait(maced_[current_]);
  plain_worker_.Wait(opened_[current_]);
  // A write error can belong to an earlier batch; it surfaces at a later Flush or in Finish.
  if (auto s = writer_.Check(); !s) return s;
  batches_[current_].clear();
  return base::Ok();
}

base::Result<std::pair<int64_t, Bytes>> BatchWriter::Finish() {
  if (auto s = Flush(); !s) return base::Fail(s.error());
  if (auto s = writer_.Finish(); !s) return base::Fail(s.error());
  // The caller reads the MAC and the plaintext hash next, so their workers must be done.
  mac_worker_.WaitAll();
  plain_worker_.WaitAll();
  return std::pair{written_, hash_.Sum()};
}

}  // namespace pellix::media
