// The service's answer for one collection, parsed, and the record changes decoded from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/appstate/keys.h"
#include "pellix/binary/node.h"
#include "pellix/util/bytes.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace pellix::appstate {

struct PatchList {
  WAPatchName Name{};
  bool HasMorePatches = false;
  std::vector<WAWebProtobufsServerSync::SyncdPatch> Patches{};
  std::optional<WAWebProtobufsServerSync::SyncdSnapshot> Snapshot{};
};

struct Mutation {
  Bytes KeyID;
  WAWebProtobufsServerSync::SyncdMutation::SyncdOperation Operation = WAWebProtobufsServerSync::SyncdMutation::SET;
  // Shared with the events made from this mutation, which point into it.
  std::shared_ptr<WAWebProtobufSyncAction::SyncActionValue> Action;
  int32_t Version = 0;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
  uint64_t PatchVersion = 0;
};

// Fetches and decrypts an external blob (a snapshot or a patch's mutations).
using DownloadExternalFunc = std::function<base::Result<Bytes>(const base::Context&,
                                                               const WAWebProtobufsServerSync::ExternalBlobReference&)>;

// Parses a "collection" node. On an attribute problem the list comes back too, beside the error.
struct ParsedPatchList {
  std::optional<PatchList> list;
  std::optional<base::Error> err;
};
ParsedPatchList ParsePatchList(const base::Context& ctx, const binary::Node& collection,
                               const DownloadExternalFunc& download);

// The index JSON text as a list of texts.
base::Result<std::vector<std::string>> ParseIndex(std::string_view json);
// Compact JSON array of texts with <, > and & escaped.
std::string EncodeIndex(const std::vector<std::string>& index);

}  // namespace pellix::appstate
