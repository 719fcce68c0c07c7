// A collection replaced by the plain snapshot the primary phone sends in answer to a fatal-recovery request.
#include <fmt/format.h>
#include <zlib.h>

#include "pellix/appstate/processor.h"
#include "pellix/proto/proto_util.h"

namespace pellix::appstate {
namespace {

namespace sr = WAWebProtobufsSyncdSnapshotRecovery;

// Inflates one gzip stream in 64 KiB steps until zlib reports its end. Every path after a
// successful inflateInit2 must reach inflateEnd, so failures inside the loop are kept in read_err
// and break out instead of returning.
base::Result<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header is expected.
  if (int rc = inflateInit2(&zs, 16 + MAX_WBITS); rc != Z_OK) {
    return base::Fail(base::Error::Wrap("failed to start decompressing", base::Error::New(fmt::format("zlib {}", rc))));
  }
  // Tells a bad gzip header (the stream never started) from a bad stream after it.
  gz_header header{};
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  std::optional<base::Error> read_err;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cut-off input does not end the stream: once the input is used up and nothing more can be
    // written, inflate returns Z_BUF_ERROR, which leaves the loop as "unexpected EOF". Empty input
    // takes this path on the first call.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      read_err = base::Error::New(zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "corrupt data"));
      break;
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so out can pass the limit by at most one buffer (65536 bytes)
    // before the loop stops. A result of exactly kMaxRecoverySnapshotSize bytes is accepted.
    if (out.size() > kMaxRecoverySnapshotSize) {
      read_err = base::Error::New(fmt::format("decompressed size exceeds {} bytes", kMaxRecoverySnapshotSize));
      break;
    }
  }
  inflateEnd(&zs);
  if (read_err) {
    return base::Fail(base::Error::Wrap(header.done == 0 ? "failed to start decompressing" : "failed to decompress",
                                        *read_err));
  }
  return out;
}

}  // namespace

// data points at the caller's string or at plain, so uncompressed input is decoded without a copy.
// plain is declared outside the if because data still refers to it during Decode.
base::Result<sr::SyncdSnapshotRecovery> ParseRecovery(const std::string& collection_snapshot, bool is_compressed) {
  std::string plain;
  const std::string* data = &collection_snapshot;
  if (is_compressed) {
    auto out = Gunzip(collection_snapshot);
    if (!out) return base::Fail(out.error());
    plain = std::move(*out);
    data = &plain;
  }
  sr::SyncdSnapshotRecovery snapshot;
  if (auto s = proto::Decode(*data, snapshot); !s) return base::Fail(s.error());
  return snapshot;
}

// Prepares everything before the first write: a missing key or a bad index in any record fails
// here with the stored state untouched. StoreRecovery does not read the mutations, and they are
// moved out to the caller after it succeeds.
base::Result<std::vector<Mutation>> Processor::ProcessRecovery(const base::Context& ctx,
                                                               const sr::SyncdSnapshotRecovery& snapshot) {
  auto recovery = PrepareRecovery(ctx, snapshot);
  if (!recovery) return base::Fail(recovery.error());
  if (auto s = StoreRecovery(ctx, *recovery); !s) return base::Fail(s.error());
  return std::move(recovery->mutations);
}

base::Result<Processor::Recovery> Processor::PrepareRecovery(const base::Context& ctx,
                                                             const sr::SyncdSnapshotRecovery& snapshot) {
  const std::string& lthash = snapshot.collectionlthash();
  // The copy into out.hash below does not check bounds itself, so the length has to be settled
  // first.
  if (lthash.size() != 128) return base::Fail(base::Error::New(fmt::format("invalid lthash length: {}", lthash.size())));
  Recovery out;
  out.name = snapshot.collectionname();
  out.version = snapshot.version().version();
  // A stored version 0 would read back as a corrupt row and stop every later sync of the collection.
  if (out.version == 0) {
    return base::Fail(base::Error::New(fmt::format("refusing recovery of {} without a version", out.name)));
  }
  std::copy(lthash.begin(), lthash.end(), out.hash.begin());
  auto& mutations = out.mutations;
  auto& macs = out.macs;
  mutations.reserve(static_cast<size_t>(snapshot.mutationrecords_size()));
  macs.reserve(mutations.capacity());
  for (int i = 0; i < snapshot.mutationrecords_size(); ++i) {
    const auto& record = snapshot.mutationrecords(i);
    // Error texts count records from 1.
    int n = i + 1;
    auto keys = getAppStateKey(ctx, AsBytes(record.keyid()));
    if (!keys) {
      return base::Fail(base::Error::Wrap(
          fmt::format("failed to get key {} for mutation #{}", Hex(AsBytes(record.keyid())), n), keys.error()));
    }
    auto index = ParseIndex(record.value().index());
    if (!index) {
      return base::Fail(base::Error::Wrap(fmt::format("failed to unmarshal index for mutation #{}", n), index.error()));
    }
    // The MAC is taken over the index bytes as received, not over the parsed form. It goes into
    // both macs and the mutation, hence a copy first and the move later.
    Bytes index_mac = generateIndexMAC(AsBytes(record.value().index()), keys->Index);
    macs.push_back({index_mac, ToBytes(record.mac())});
    Mutation m;
    m.KeyID = ToBytes(record.keyid());
    // A snapshot lists what exists, so each record becomes a SET. Action stays null when the
    // record carries no value.
    m.Operation = WAWebProtobufsServerSync::SyncdMutation::SET;
    if (record.value().has_value()) {
      m.Action = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>(record.value().value());
    }
    m.Version = record.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = std::move(index_mac);
    m.ValueMAC = ToBytes(record.mac());
    // All mutations get the collection's version here, while Version above is the action value's
    // own.
    m.PatchVersion = out.version;
    mutations.push_back(std::move(m));
  }
  return out;
}

// Replaces the stored version row, then files the MACs under the same version. The version and
// hash written here are the pair sendAppState reads back to build its next patch on.
base::Status Processor::StoreRecovery(const base::Context& ctx, const Recovery& recovery) {
  if (auto s = Store.AppState->DeleteAppStateVersion(ctx, recovery.name); !s) {
    return base::Fail(base::Error::Wrap("failed to reset app state version in database", s.error()));
  }
  if (auto s = Store.AppState->PutAppStateVersion(ctx, recovery.name, recovery.version, recovery.hash); !s) {
    return base::Fail(base::Error::Wrap("failed to update app state version in the database", s.error()));
  }
  if (auto s = Store.AppState->PutAppStateMutationMACs(ctx, recovery.name, recovery.version, recovery.macs); !s) {
    return base::Fail(base::Error::Wrap("failed to insert added mutation MACs to the database", s.error()));
  }
  return base::Ok();
}

}  // namespace pellix::appstate
