// A collection's state (version and LTHash), how mutations move it, and the MACs that authenticate it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/util/bytes.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace pellix::appstate {

namespace ss = WAWebProtobufsServerSync;

struct HashState {
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};

  // The previous value MAC of the record with this index MAC, asked for the mutation at position i; none when the
  // record had no value.
  using PrevSetValueMAC = std::function<base::Result<std::optional<Bytes>>(ByteView index_mac, size_t i)>;

  // Moves the hash by the mutations: adds the value MAC of each SET, subtracts the previous value of each record.
  // Returns the warnings; on an error of the supplier the hash is left as it was.
  base::Result<std::vector<base::Error>> updateHash(const std::vector<const ss::SyncdMutation*>& mutations,
                                                    const PrevSetValueMAC& getPrevSetValueMAC);

  Bytes generateSnapshotMAC(std::string_view name, ByteView key) const;

  friend bool operator==(const HashState&, const HashState&) = default;
};

// The 32 bytes after the IV and ciphertext of a value blob; empty when the blob is shorter.
ByteView valueMACOf(const std::string& value_blob);

Bytes generatePatchMAC(const ss::SyncdPatch& patch, std::string_view name, ByteView key, uint64_t version);
// HMAC-SHA512 truncated to 32 bytes over operation+1, key id, IV and ciphertext, and the key id length plus 1.
Bytes generateContentMAC(ss::SyncdMutation::SyncdOperation operation, ByteView data, ByteView key_id, ByteView key);
Bytes generateIndexMAC(ByteView index_json, ByteView key);

}  // namespace pellix::appstate

namespace pellix::appstate {
// Upper-case hexadecimal, as log lines and errors print key ids and index MACs.
std::string UpperHex(ByteView b);
// A list of warnings as one line, "[first second]".
std::string WarningsText(const std::vector<base::Error>& warnings);
}  // namespace pellix::appstate
