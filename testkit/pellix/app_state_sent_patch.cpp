// Reading a patch a client sent, as another device of the account would: every record decrypted under the shared
// key, and each MAC recomputed from what the service holds rather than taken from the client.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>

#include "testkit/pellix/app_state_crypto.h"
#include "testkit/pellix/app_state_service.h"

namespace testkit {

using pellix::ByteView;
using pellix::Bytes;
namespace crypto = app_state_crypto;
namespace ss = WAWebProtobufsServerSync;

namespace {

// Views of different lengths compare as unequal, so a missing or cut-off MAC counts as a mismatch.
bool Same(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// The index as the JSON array of texts it was written as; nullopt for anything else.
std::optional<std::vector<std::string>> IndexOf(const std::string& json) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(json, ec);
  if (ec || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : parsed.as_array()) {
    if (!v.is_string()) return std::nullopt;
    out.emplace_back(v.as_string().c_str());
  }
  return out;
}

}  // namespace

// Answer calls this with mu_ held and before Apply, so c is still the state the patch was meant to
// build on. Findings are collected rather than thrown, and reading goes on after each, so one
// patch can report several. Only the current keys are tried, so a patch written under the key
// before a RotateKey is reported.
AppStateService::SentPatch AppStateService::Read(const std::string& name, const Collection& c, uint64_t base,
                                                 const ss::SyncdPatch& patch) const {
  SentPatch out;
  out.name = name;
  out.base_version = base;
  auto problem = [&](std::string p) { out.problems.push_back(std::move(p)); };
  if (!Same(pellix::AsBytes(patch.keyid().id()), key_id_)) problem("the patch names a key the phone never shared");

  // The collection's hash moved by this patch, as the service applies it.
  std::array<uint8_t, 128> hash = c.hash;
  // A working copy of the value MACs by index MAC, updated as the mutations go by. When one patch
  // sets the same index twice, the second SET must take out the MAC the first put in: hash + v1 -
  // v1 + v2.
  std::map<std::string, Bytes> values;
  for (const auto& [k, r] : c.records) values[k] = r.value_mac;
  Bytes value_macs;
  for (int i = 0; i < patch.mutations_size(); ++i) {
    const auto& m = patch.mutations(i);
    SentMutation sm;
    sm.set = m.operation() == ss::SyncdMutation::SET;
    const std::string& blob = m.record().value().blob();
    if (!Same(pellix::AsBytes(m.record().keyid().id()), key_id_)) {
      problem(fmt::format("mutation {}: a key the phone never shared", i));
    }
    // The least a value can hold is a 16-byte IV, one 16-byte cipher block and a 32-byte MAC, 64
    // bytes in all. A shorter one still gets an entry, so that out.mutations keeps the patch's
    // numbering, but it moves neither the hash nor value_macs.
    if (blob.size() < 16 + 16 + 32) {
      problem(fmt::format("mutation {}: a value of {} bytes", i, blob.size()));
      out.mutations.push_back(std::move(sm));
      continue;
    }
    const ByteView all = pellix::AsBytes(blob);
    const ByteView content = all.first(all.size() - 32);
    const ByteView vmac = all.last(32);
    // Every value MAC goes in, a REMOVE's too, in mutation order, because the patch MAC covers
    // them all. The hash below takes in only those of SETs.
    value_macs.insert(value_macs.end(), vmac.begin(), vmac.end());
    if (!Same(crypto::ValueMac(keys_[2], sm.set ? 1 : 2, key_id_, content), vmac)) {
      problem(fmt::format("mutation {}: the value MAC does not validate", i));
    }
    // Decryption is tried even when the value MAC failed, so a test can tell a wrong MAC from an
    // unreadable value.
    auto plain = crypto::Decrypt(keys_[1], content.first(16), content.subspan(16));
    WAWebProtobufSyncAction::SyncActionData data;
    if (!plain || !data.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
      problem(fmt::format("mutation {}: the value does not decrypt", i));
    } else {
      const std::string& index_blob = m.record().index().blob();
      // The index travels in clear only inside the encrypted value; outside it is an HMAC.
      // Recomputing that HMAC ties the record's lookup key to the index the value names.
      if (!Same(crypto::Mac(EVP_sha256(), keys_[0], {pellix::AsBytes(data.index())}), pellix::AsBytes(index_blob))) {
        problem(fmt::format("mutation {}: the index MAC does not validate", i));
      }
      if (auto index = IndexOf(data.index())) {
        sm.index = std::move(*index);
      } else {
        problem(fmt::format("mutation {}: the index {} is not a list of texts", i, data.index()));
      }
      sm.value = data.value();
      sm.version = data.version();
    }
    const std::string& k = m.record().index().blob();
    // The old value leaves the hash before a new one enters. A REMOVE of an index that is not held
    // changes nothing.
    if (auto it = values.find(k); it != values.end()) {
      crypto::LaneSum(hash, it->second, true);
      values.erase(it);
    }
    if (sm.set) {
      crypto::LaneSum(hash, vmac, false);
      values[k] = Bytes(vmac.begin(), vmac.end());
    }
    out.mutations.push_back(std::move(sm));
  }

  // The MACs cover the version the patch creates, not the one it builds on: a patch based on 4 is
  // checked with 5.
  const Bytes version = crypto::BE64(base + 1);
  const Bytes pmac = crypto::Mac(EVP_sha256(), keys_[4],
                                 {pellix::AsBytes(patch.snapshotmac()), value_macs, version, pellix::AsBytes(name)});
  if (!Same(pmac, pellix::AsBytes(patch.patchmac()))) problem("the patch MAC does not validate");
  // With an older base the client hashed a different set of records than c holds, so the
  // comparison would say nothing about its arithmetic.
  if (base == c.version) {
    const Bytes smac = crypto::Mac(EVP_sha256(), keys_[3], {hash, version, pellix::AsBytes(name)});
    if (!Same(smac, pellix::AsBytes(patch.snapshotmac()))) {
      problem("the snapshot MAC does not validate: the client's LTHash is not the collection's");
    }
  }
  return out;
}

}  // namespace testkit
