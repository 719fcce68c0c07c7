// The plaintext hash taken while a blob streams past: the SHA-256 of the plaintext less its padding, whatever the
// pieces, and nothing for a blob that cannot decrypt.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media_type.h"
#include "pellix/media/test_pattern.h"

namespace pellix::media {
namespace {

using testing::PatternBytes;

// Raw AES-256-CBC of whole blocks, no padding added: blobs with any last byte, as a damaged sender would make them.
Bytes RawCBC(ByteView key, ByteView iv, ByteView blocks) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(blocks.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Tapped(ByteView key, ByteView iv, ByteView blob, size_t piece) {
  StreamPlainHash tap(key, iv);
  for (size_t at = 0; at < blob.size(); at += piece) tap.Update(blob.subspan(at, std::min(piece, blob.size() - at)));
  return tap.Sum();
}

TEST(MediaStreamPlainHash, PlaintextLessPaddingWhateverThePieces) {
  const Bytes media_key(32, 6);
  MediaKeys keys = getMediaKeys(media_key, MediaAudio);
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{254}, size_t{255}, size_t{256},
                      size_t{(1 << 20) + 9}}) {
    const Bytes plain = PatternBytes(size);
    auto enc = encryptMediaWithKey(plain, media_key, MediaAudio);
    ASSERT_TRUE(enc.has_value());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{10}, size_t{16}, size_t{16'384}, size_t{1 << 20}}) {
      SCOPED_TRACE(std::to_string(size) + " in " + std::to_string(piece));
      EXPECT_EQ(Tapped(keys.cipherKey, keys.iv, enc->Blob, piece), SHA256Of(plain));
    }
  }
}

TEST(MediaStreamPlainHash, LongPaddingCountsAndBlobsThatCannotDecrypt) {
  const Bytes key(32, 1), iv(16, 2);
  const Bytes mac(10, 0xee);
  auto blob = [&](Bytes blocks) {
    Bytes b = RawCBC(key, iv, blocks);
    b.insert(b.end(), mac.begin(), mac.end());
    return b;
  };
  // 320 plaintext bytes whose last byte says how many of them are padding.
  auto ending = [](uint8_t count) {
    Bytes p = PatternBytes(320);
    p.back() = count;
    return p;
  };
  struct Case {
    std::string name;
    Bytes blob;
    Bytes want;  // empty: no digest
  } cases[] = {
      {"count 0 keeps every byte", blob(ending(0)), SHA256Of(ending(0))},
      {"count 200", blob(ending(200)), SHA256Of(ByteView(ending(200)).first(120))},
      {"count 255", blob(ending(255)), SHA256Of(ByteView(ending(255)).first(65))},
      {"count above the length", blob(Bytes(32, 200)), {}},
      {"count equal to the length", blob(Bytes(32, 32)), SHA256Of(Bytes{})},
      {"MAC alone", mac, {}},
      {"not whole blocks", [&] {
         Bytes b = blob(PatternBytes(48));
         b.erase(b.begin());
         return b;
       }(), {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{1000}}) {
      SCOPED_TRACE(c.name + " in " + std::to_string(piece));
      EXPECT_EQ(Tapped(key, iv, c.blob, piece), c.want);
    }
  }
}

}  // namespace
}  // namespace pellix::media
