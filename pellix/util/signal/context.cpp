/*
 * Backs a Signal library context with OpenSSL primitives and a lock, and turns the library's
 * numeric codes into errors. The constructor registers C callbacks with the library, which then
 * calls them whenever it needs random bytes, a MAC, a digest or AES. Hash and MAC contexts travel
 * as void pointers from the init callback through update and final to cleanup, which frees them.
 * Random, Lock and Unlock instead reach the heap-held State through their user data, so that
 * record has to outlive the library context. Setup failures end the process, while failures inside
 * the hash and cipher callbacks go back as SG_ERR codes.
 */
#include "pellix/util/signal/context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace pellix::signal {
namespace {

// Ends the process without unwinding, so it can be called from inside a C callback, where no
// exception should cross the library's frames.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "pellix: %s\n", what);
  std::abort();
}

void SecureRandom(uint8_t* data, size_t len) {
  // A failing random source is fatal elsewhere too: no key or nonce can be made without it.
  if (RAND_bytes(data, static_cast<int>(len)) != 1) Fatal("secure random source failed");
}

// The library owns the context from success until it calls HmacCleanup. On failure nothing is
// handed over, so what was allocated here is freed here.
int HmacInit(void** hmac_context, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The new context holds its own reference to the algorithm, so the fetched one can be dropped at
  // once, on success and failure alike.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; length 0
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  if (EVP_MAC_init(ctx, key, key_len, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmac_context = ctx;
  return SG_SUCCESS;
}

int HmacUpdate(void* hmac_context, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int HmacFinal(void* hmac_context, signal_buffer** output, void*) {
  // HMAC-SHA256 yields 32 bytes, so the array fits exactly.
  uint8_t md[32];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac_context), md, &len, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void HmacCleanup(void* hmac_context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context)); }

// Same ownership as HmacInit: the context belongs to the library once it is stored in the
// out-parameter, and ShaCleanup frees it.
int ShaInit(void** digest_context, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digest_context = ctx;
  return SG_SUCCESS;
}

int ShaUpdate(void* digest_context, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int ShaFinal(void* digest_context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context after final, so it must start over.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

void ShaCleanup(void* digest_context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context)); }

// Picks the cipher from mode and key length in bytes: a 32-byte key with SG_CIPHER_AES_CBC_PKCS5
// gives AES-256-CBC. An unknown mode or length gives null, which Crypt reports as SG_ERR_INVAL.
const EVP_CIPHER* Cipher(int cipher, size_t key_len) {
  const bool cbc = cipher == SG_CIPHER_AES_CBC_PKCS5;
  if (!cbc && cipher != SG_CIPHER_AES_CTR_NOPADDING) return nullptr;
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default: return nullptr;
  }
}

// Serves both directions. It works in an oversized scratch buffer, then copies the bytes really
// produced into a new one, because a signal_buffer's length is fixed when it is allocated. The
// output is written only after the cipher has finished without error.
int Crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
          size_t iv_len, const uint8_t* input, size_t input_len) {
  const EVP_CIPHER* evp = Cipher(cipher, key_len);
  // AES has a 16-byte block, and both CBC and CTR take an IV of that size.
  if (evp == nullptr || iv_len != 16) return SG_ERR_INVAL;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1) return SG_ERR_UNKNOWN;
  // PKCS padding adds up to one whole block: 16 input bytes encrypt to 32 in CBC, and 20 bytes
  // also give 32 out of the 36 allocated. In CTR mode the reported block size is 1 and the output
  // is as long as the input.
  signal_buffer* out = signal_buffer_alloc(input_len + EVP_CIPHER_block_size(evp));
  if (out == nullptr) return SG_ERR_NOMEM;
  int n = 0, tail = 0;
  uint8_t* data = signal_buffer_data(out);
  if (EVP_CipherUpdate(ctx.get(), data, &n, input, static_cast<int>(input_len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), data + n, &tail) != 1) {
    // A CBC decryption with bad padding ends here after part of the plaintext may have been
    // written, so the scratch is wiped and not merely freed.
    signal_buffer_bzero_free(out);
    return SG_ERR_UNKNOWN;
  }
  *output = signal_buffer_create(data, static_cast<size_t>(n + tail));
  signal_buffer_bzero_free(out);
  return *output != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

int Encrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* plaintext, size_t plaintext_len, void*) {
  return Crypt(true, output, cipher, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int Decrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv, size_t iv_len,
            const uint8_t* ciphertext, size_t ciphertext_len, void*) {
  return Crypt(false, output, cipher, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}


// Codes without a case, SG_ERR_UNKNOWN among them, read as "unknown error"; LibraryError prints
// the number beside the text, so they can still be told apart.
const char* CodeName(int code) {
  switch (code) {
    case SG_ERR_NOMEM: return "out of memory";
    case SG_ERR_INVAL: return "invalid argument";
    case SG_ERR_DUPLICATE_MESSAGE: return "duplicate message";
    case SG_ERR_INVALID_KEY: return "invalid key";
    case SG_ERR_INVALID_KEY_ID: return "invalid key id";
    case SG_ERR_INVALID_MAC: return "invalid mac";
    case SG_ERR_INVALID_MESSAGE: return "invalid message";
    case SG_ERR_INVALID_VERSION: return "invalid version";
    case SG_ERR_LEGACY_MESSAGE: return "legacy message";
    case SG_ERR_NO_SESSION: return "no session";
    case SG_ERR_STALE_KEY_EXCHANGE: return "stale key exchange";
    case SG_ERR_UNTRUSTED_IDENTITY: return "untrusted identity";
    case SG_ERR_VRF_SIG_VERIF_FAILED: return "signature verification failed";
    case SG_ERR_INVALID_PROTO_BUF: return "invalid protobuf";
    default: return "unknown error";
  }
}

}  // namespace

// The library hands this record back to the random and locking callbacks as their user data.
struct Context::State {
  // Recursive because the library may take the lock again on a thread that already holds it.
  std::recursive_mutex mutex;
  RandomSource random;  // set once at construction
  // Destroyed by Context, not by this struct, so code that drops a State has to destroy the
  // library context first.
  signal_context* ctx = nullptr;
};

namespace {

// Reports success unconditionally, since a RandomSource returns nothing; SecureRandom aborts on
// failure instead of coming back with an unfilled buffer.
int Random(uint8_t* data, size_t len, void* user_data) {
  static_cast<Context::State*>(user_data)->random(data, len);
  return SG_SUCCESS;
}
void Lock(void* user_data) { static_cast<Context::State*>(user_data)->mutex.lock(); }
void Unlock(void* user_data) { static_cast<Context::State*>(user_data)->mutex.unlock(); }

}  // namespace

Context::Context() : Context(SecureRandom) {}

Context::Context(RandomSource random) : state_(std::make_unique<State>()) {
  state_->random = std::move(random);
  // The State's address becomes the user data of the lock callbacks. It sits on the heap, so
  // moving a Context leaves that address valid.
  if (signal_context_create(&state_->ctx, state_.get()) != 0) Fatal("signal context");
  signal_crypto_provider provider{};
  provider.random_func = Random;
  provider.hmac_sha256_init_func = HmacInit;
  provider.hmac_sha256_update_func = HmacUpdate;
  provider.hmac_sha256_final_func = HmacFinal;
  provider.hmac_sha256_cleanup_func = HmacCleanup;
  provider.sha512_digest_init_func = ShaInit;
  provider.sha512_digest_update_func = ShaUpdate;
  provider.sha512_digest_final_func = ShaFinal;
  provider.sha512_digest_cleanup_func = ShaCleanup;
  provider.encrypt_func = Encrypt;
  provider.decrypt_func = Decrypt;
  provider.user_data = state_.get();
  if (signal_context_set_crypto_provider(state_->ctx, &provider) != 0) Fatal("signal crypto provider");
  if (signal_context_set_locking_functions(state_->ctx, Lock, Unlock) != 0) Fatal("signal locking");
}

Context::~Context() {
  // A moved-from Context has a null state_ and nothing to destroy. The library context goes before
  // the State members, whose mutex and random source its callbacks use.
  if (state_ && state_->ctx != nullptr) signal_context_destroy(state_->ctx);
}

Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    // The old library context must be destroyed by hand before state_ is replaced, because freeing
    // the State alone would leak it.
    if (state_ && state_->ctx != nullptr) signal_context_destroy(state_->ctx);
    state_ = std::move(other.state_);
  }
  return *this;
}

// Needs a live state_, so it must not be called on a Context that has been moved from.
signal_context* Context::get() const { return state_->ctx; }

// The code is kept as a typed payload as well as in the text, which lets IsLibraryError match on
// the number and not on the wording.
base::Error LibraryError(int code) {
  return base::Error::With(LibraryCode{code}, fmt::format("signal: {} ({})", CodeName(code), code));
}

bool IsLibraryError(const base::Error& err, int code) {
  const auto* found = err.As<LibraryCode>();
  return found != nullptr && found->Code == code;
}

}  // namespace pellix::signal
