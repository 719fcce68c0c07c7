// The dictionaries of the binary node format: 236 single-byte tokens and four double-byte dictionaries of 256 each.
// They come from one data file (tokens.txt) built into the library and read once, before the first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellix::binary::token {

inline constexpr size_t kSingleByteCount = 236;
inline constexpr size_t kDictionaries = 4;
inline constexpr size_t kDictionarySize = 256;
// Tag bytes 236..239 select a double-byte dictionary.
inline constexpr uint8_t kDictionary0 = 236;

const std::vector<std::string>& SingleByteTokens();
const std::array<std::vector<std::string>, kDictionaries>& DoubleByteTokens();

// The text of dictionary `dict`, index `index`; "index out of double byte token bounds %d-%d" for a dictionary outside
// 0..3, "index out of double byte token index %d bounds %d" for an index outside the dictionary.
base::Result<std::string_view> GetDoubleToken(int dict, int index);
std::optional<uint8_t> IndexOfSingleToken(std::string_view text);
// Dictionary and index.
std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view text);

// Reads the data file's format; exposed for the invariant tests. Fails on a malformed file.
struct Tables {
  std::vector<std::string> single;
  std::array<std::vector<std::string>, kDictionaries> dicts;
};
base::Result<Tables> ParseTables(std::string_view text);
// The text of the built-in data file.
std::string_view BuiltInData();

}  // namespace pellix::binary::token
