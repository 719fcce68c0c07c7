#include "pellix/media/write_worker.h"

namespace pellix::media {

WriteWorker::WriteWorker(Writer& out, bool positioned)
    : out_(out), positioned_(positioned), worker_([this](ByteView piece) { Take(piece); }) {}

void WriteWorker::Take(ByteView piece) {
  if (Failed()) return;
  // A writer that throws fails the write (see WriteCaught): the piece ends, so the stream's wait for it does too.
  auto s = positioned_ ? WriteAtCaught(out_, piece, offset_) : WriteCaught(out_, piece);
  offset_ += piece.size();
  if (s) return;
  {
    std::lock_guard lock(mu_);
    error_ = s.error();
  }
  failed_.store(true, std::memory_order_release);
}

base::Status WriteWorker::Check() {
  std::lock_guard lock(mu_);
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

base::Status WriteWorker::Finish() {
  worker_.WaitAll();
  std::lock_guard lock(mu_);
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

}  // namespace pellix::media
