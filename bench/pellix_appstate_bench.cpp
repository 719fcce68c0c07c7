// Decoding a 10,000-record app-state snapshot (MAC checks, decryption, the collection hash and the stored MAC rows
// on a real SQLite device store) beside the bare OpenSSL work the same records need: per record one HMAC-SHA512 value
// MAC, one AES-256-CBC decryption, one HMAC-SHA256 index MAC and the HKDF expansion of the summable hash.
//
// `--ratios` prints one line instead: ratio <name> <ours records/s> <peer records/s> <ours/peer> <goal>.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "pellix/appstate/processor.h"
#include "pellix/store/sqlstore/container.h"
#include "testkit/pellix/placeholder_account.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"

namespace {

using pellix::Bytes;
using pellix::ByteView;
using namespace pellix::appstate;
namespace ss = WAWebProtobufsServerSync;

// Builds one encrypted snapshot of contact records, then times two passes over it: the processor's
// full decode against a stored device, and a plain OpenSSL loop over the same blobs. A single
// Snapshot object, shared by both benchmarks and the ratio mode, holds the device, the keys, the
// encoded list and the per-record index data. Its constructor makes the input by encoding a patch
// with the processor and moving the patch's records into a snapshot that carries its own MAC. Both
// passes return a bool, which the benchmarks turn into an error.
constexpr int kRecords = 10'000;
constexpr std::string_view kName = "critical_unblock_low";

[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s failed: %s\n", what, err.Text().c_str());
  std::exit(1);
}

class Snapshot {
 public:
  Snapshot() {
    auto db = base::sqlite::Database::Open(dir_.File("store.db"),
                                           base::sqlite::Options{.journal_mode = "WAL",
                                                                 .busy_timeout = std::chrono::milliseconds(5000),
                                                                 .foreign_keys = true,
                                                                 .begin_mode = base::sqlite::BeginMode::kImmediate});
    container_ = *pellix::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
    (void)container_->Upgrade(ctx_);
    device_ = container_->NewDevice();
    auto account = testkit::PlaceholderAccount();
    device_->UpdateIdentity([&](pellix::store::DeviceIdentity& id) {
      id.ID = pellix::types::JID{"15550001", 0, 3, 0, std::string(pellix::types::DefaultUserServer)};
      id.Account = account;
    });
    key_data_ = Bytes(32, 5);
    if (auto s = device_->Save(ctx_); !s) Die("saving the device", s.error());
    // Must come before EncodePatch and DecodePatches: they are given a key id, not the key bytes.
    if (auto s = device_->AppStateKeys->PutAppStateSyncKey(ctx_, key_id_, {key_data_, {}, 1}); !s) {
      Die("storing the key", s.error());
    }
    proc_ = std::make_unique<Processor>(*device_, pellix::log::Noop());

    PatchInfo info{.Type = std::string(kName)};
    for (int i = 0; i < kRecords; ++i) {
      MutationInfo m{.Index = {"contact", std::to_string(15550000000 + i) + "@s.whatsapp.net"}, .Version = 2};
      m.Value.mutable_contactaction()->set_fullname("Contact " + std::to_string(i));
      info.Mutations.push_back(std::move(m));
      // Read back from info because m has been moved from. The order matters: CryptoOnce pairs
      // indexes_[i] with record i.
      indexes_.push_back(EncodeIndex(info.Mutations.back().Index));
    }
    auto encoded = proc_->EncodePatch(ctx_, key_id_, {}, info);
    if (!encoded) Die("encoding the snapshot", encoded.error());
    ss::SyncdPatch patch;
    patch.ParseFromString(pellix::ToString(*encoded));
    ss::SyncdSnapshot snap;
    snap.mutable_version()->set_version(1);
    snap.mutable_keyid()->set_id(pellix::ToString(key_id_));
    // Points into patch, which therefore has to stay alive and unchanged until updateHash has run.
    std::vector<const ss::SyncdMutation*> ms;
    for (const auto& m : patch.mutations()) {
      *snap.add_records() = m.record();
      ms.push_back(&m);
      index_macs_.push_back(pellix::ToBytes(m.record().index().blob()));
    }
    // The version matches the one set in the snapshot. The callback reports no earlier value for
    // any index, since this collection starts out empty; the MAC is then taken from the updated
    // state.
    HashState state{.Version = 1};
    (void)state.updateHash(ms, [](ByteView, size_t) -> base::Result<std::optional<Bytes>> { return std::nullopt; });
    snap.set_mac(pellix::ToString(state.generateSnapshotMAC(kName, expandAppStateKeys(key_data_).SnapshotMAC)));
    list_.Name = std::string(kName);
    list_.Snapshot = std::move(snap);
  }

  // Ours: the whole decode, stored.
  bool DecodeOnce() {
    (void)device_->AppState->DeleteAppStateMutationMACs(ctx_, kName, index_macs_);
    auto r = proc_->DecodePatches(ctx_, list_, {}, true);
    // A decode that ends without an error but yields fewer or more than 10,000 mutations also
    // counts as failed.
    return !r.Err && r.Mutations.size() == static_cast<size_t>(kRecords);
  }

  // The floor: the cryptography alone, with OpenSSL's one-shot calls and one reused cipher context.
  bool CryptoOnce() {
    auto keys = expandAppStateKeys(key_data_);
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(512);
    unsigned char mac[64];
    unsigned int len = 0;
    bool ok = true;
    std::vector<uint8_t> buf;
    for (int i = 0; i < list_.Snapshot->records_size(); ++i) {
      const std::string& blob = list_.Snapshot->records(i).value().blob();
      const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
      // A value blob is a 16-byte IV, the ciphertext and a 32-byte MAC. For a 112-byte blob,
      // content is 80: the IV and 64 bytes of ciphertext.
      size_t content = blob.size() - 32;
      buf.assign(1, 1);
      buf.insert(buf.end(), key_id_.begin(), key_id_.end());
      buf.insert(buf.end(), b, b + content);
      // Big-endian length of the leading byte plus the key id. "bench-key" has 9 bytes, so the
      // last byte is 10; one byte is enough for an id of up to 254 bytes.
      uint8_t be[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(key_id_.size() + 1)};
      buf.insert(buf.end(), be, be + 8);
      HMAC(EVP_sha512(), keys.ValueMAC.data(), 32, buf.data(), buf.size(), mac, &len);
      // Only the first half of the 64-byte HMAC-SHA512 is stored in the blob. Using &= lets the
      // loop go on after a mismatch, so the amount of work stays the same.
      ok &= CRYPTO_memcmp(mac, b + content, 32) == 0;
      int n = 0, m = 0;
      // 16 bytes more than the ciphertext, the spare block that EVP_DecryptUpdate may require.
      out.resize(content);
      // Run for each record, as it loads that record's IV from the start of the blob and resets
      // the reused context.
      EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, keys.ValueEncryption.data(), b);
      EVP_DecryptUpdate(cctx, out.data(), &n, b + 16, static_cast<int>(content - 16));
      ok &= EVP_DecryptFinal_ex(cctx, out.data() + n, &m) == 1;
      const std::string& index = indexes_[static_cast<size_t>(i)];
      HMAC(EVP_sha256(), keys.Index.data(), 32, reinterpret_cast<const uint8_t*>(index.data()), index.size(), mac, &len);
      // HKDF-SHA256 of the value MAC to 128 bytes: one extract and four expand blocks.
      static const uint8_t zero[32] = {};
      // Room for the previous block (32), the info text (24) and the counter (1), 57 bytes in all.
      unsigned char prk[32], t[32 + 24 + 1];
      HMAC(EVP_sha256(), zero, 32, b + content, 32, prk, &len);
      static constexpr std::string_view kInfo = "WhatsApp Patch Integrity";
      std::memcpy(t + 32, kInfo.data(), kInfo.size());
      for (uint8_t c = 1; c <= 4; ++c) {
        // T(1) = HMAC(info | 1); T(n) = HMAC(T(n-1) | info | n).
        t[32 + kInfo.size()] = c;
        // The first round hashes 25 bytes from t + 32, the later ones all 57 from t. Each output
        // overwrites the first 32 bytes, which puts T(n-1) in place for the next round and leaves
        // the info text intact.
        const uint8_t* in = c == 1 ? t + 32 : t;
        size_t n_in = (c == 1 ? 0 : 32) + kInfo.size() + 1;
        HMAC(EVP_sha256(), prk, 32, in, n_in, t, &len);
      }
    }
    EVP_CIPHER_CTX_free(cctx);
    return ok;
  }

 private:
  // Declared first so that it is destroyed last, after the container, device and processor that
  // use the database in it.
  base::sqlite::testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<pellix::sqlstore::Container> container_;
  std::shared_ptr<pellix::store::Device> device_;
  Bytes key_id_ = pellix::ToBytes("bench-key");
  Bytes key_data_;
  std::unique_ptr<Processor> proc_;
  PatchList list_;
  std::vector<Bytes> index_macs_;
  std::vector<std::string> indexes_;
};

// Built on the first call and kept until the program exits, so the costly setup is paid once
// however many benchmarks run.
Snapshot& Shared() {
  static Snapshot s;
  return s;
}

void BM_DecodeSnapshot10k(benchmark::State& state) {
  Snapshot& s = Shared();  // built before the clock starts
  for (auto _ : state) {
    if (!s.DecodeOnce()) state.SkipWithError("decode failed");
  }
  // Makes the reported rate records per second rather than whole snapshots per second.
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeSnapshot10k)->Unit(benchmark::kMillisecond);

void BM_SnapshotCryptoFloor10k(benchmark::State& state) {
  Snapshot& s = Shared();
  for (auto _ : state) {
    if (!s.CryptoOnce()) state.SkipWithError("crypto failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SnapshotCryptoFloor10k)->Unit(benchmark::kMillisecond);

template <class F>
double Seconds(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int PrintRatios() {
  Snapshot& s = Shared();
  bench::Rounds rounds;
  for (int round = 0; round < 9; ++round) {
    // Ours and the peer alternate within a round, so a change in machine load touches both. A pass
    // of 0.05 s gives 10,000 / 0.05 = 200,000 records/s.
    const double o = kRecords / Seconds([&] { s.DecodeOnce(); });
    rounds.Add(o, kRecords / Seconds([&] { s.CryptoOnce(); }));
  }
  bench::PrintThroughputRatio("appstate_decode_snapshot_10k", rounds, 0.33);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, PrintRatios); }
