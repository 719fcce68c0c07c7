/*
 * Wraps the Brotli library for buffers held in memory. Decoding streams through a fixed chunk,
 * accepts exactly one complete stream and returns every failure as an error; encoding works in one
 * call.
 */
#include "desktop/config/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>

namespace tolm::desktop::config {

base::Result<std::string> brotli_decode(std::span<const uint8_t> stream, size_t max_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return base::Fail(base::Error::New("brotli: out of memory"));
  std::string out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  for (;;) {
    uint8_t chunk[16384];
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    // Checked after each chunk, so the output exceeds the limit by at most 16384 bytes before it
    // is refused.
    if (out.size() > max_size) return base::Fail(base::Error::New("brotli: decoded size over the limit"));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // The decoder stops at the end of its stream; leftover input means the data is more than one
      // stream.
      if (avail_in != 0) return base::Fail(base::Error::New("brotli: data after the end of the stream"));
      return out;
    }
    // The decoder has advanced next_in and avail_in itself, so the next round continues with an
    // empty chunk.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at the start, so a request for more means the stream is cut
    // short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return base::Fail(base::Error::New("brotli: truncated stream"));
    return base::Fail(base::Error::New(std::string("brotli: ") +
                                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

std::vector<uint8_t> brotli_encode(std::string_view data) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the compressed length.
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace tolm::desktop::config
