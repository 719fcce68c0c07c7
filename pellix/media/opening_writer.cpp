#include "pellix/media/opening_writer.h"

#include "pellix/media/gather.h"

namespace pellix::media {

OpeningWriter::OpeningWriter(Writer& out, const MediaKeys& keys)
    : decrypt_(keys.cipherKey, keys.iv),
      mac_(keys.macKey, keys.iv),
      mac_worker_([this](ByteView b) { mac_.Update(b); }),
      writer_(out, false),
      plain_worker_([this](ByteView b) { plain_hash_.Update(b); }),
      open_worker_([this](ByteView b) { Open(b); }) {
  for (auto& p : plain_) p.resize(StreamDecrypt::Room(kBatch));
}

base::Status OpeningWriter::Write(ByteView piece) {
  while (!piece.empty()) {
    // A batch is set aside when it is first needed, so that a small file takes one.
    if (batches_[current_].capacity() < kBatch) batches_[current_].reserve(kBatch);
    if (Gather(batches_[current_], kBatch, piece)) {
      if (auto s = Flush(); !s) return s;
    }
  }
  return base::Ok();
}

base::Status OpeningWriter::Flush() {
  Bytes& b = batches_[current_];
  if (b.empty()) return base::Ok();
  hashed_[current_] = hash_.Add(b);
  maced_[current_] = mac_worker_.Add(b);
  opened_[current_] = open_worker_.Add(b);
  received_ += b.size();
  current_ = (current_ + 1) % kBatches;
  // The oldest batch is gathered into again only once every thread has taken it.
  hash_.Wait(hashed_[current_]);
  mac_worker_.Wait(maced_[current_]);
  open_worker_.Wait(opened_[current_]);
  if (auto s = writer_.Check(); !s) return s;
  batches_[current_].clear();
  return base::Ok();
}

void OpeningWriter::Open(ByteView batch) {
  Bytes& p = plain_[plain_current_];
  const size_t n = decrypt_.Update(batch, p);
  if (n == 0) return;
  ByteView plain(p.data(), n);
  plain_hashed_[plain_current_] = plain_worker_.Add(plain);
  written_at_[plain_current_] = writer_.Add(plain);
  plain_written_ += n;
  plain_current_ ^= 1;
  // The other buffer is decrypted into again only once it is hashed and written.
  plain_worker_.Wait(plain_hashed_[plain_current_]);
  writer_.Wait(written_at_[plain_current_]);
}

base::Result<OpenedStream> OpeningWriter::Finish() {
  if (auto s = Flush(); !s) return base::Fail(s.error());
  open_worker_.WaitAll();
  // The decryption's thread is idle now: what it added to the plaintext's threads is all there is.
  plain_worker_.WaitAll();
  if (auto s = writer_.Finish(); !s) return base::Fail(s.error());
  mac_worker_.WaitAll();
  OpenedStream out;
  out.blob_length = received_;
  out.blob_sha256 = hash_.Sum();
  const ByteView held = decrypt_.Held();
  out.mac.assign(held.begin(), held.end());
  out.taken_mac = mac_.Sum();
  out.cipher_length = decrypt_.Fed();
  out.cipher_failed = decrypt_.Failed();
  out.padding = decrypt_.LastByte();
  out.plain_written = plain_written_;
  out.plain_sha256 = plain_hash_.Sum(out.padding);
  return out;
}

}  // namespace pellix::media
