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

// A slot whose service text is not known here holds a text with this prefix: it keeps every known index in place,
// but it is never a token on the wire, neither read nor written.
inline constexpr std::string_view kPlaceholderPrefix = "~placeholder";
bool IsPlaceholder(std::string_view text);
// A token read from the wire whose slot is such a placeholder.
inline const base::Error& ErrUnknownToken = base::Error::Sentinel("unknown token");

// The tables as loaded, placeholders included.
const std::vector<std::string>& SingleByteTokens();
const std::array<std::vector<std::string>, kDictionaries>& DoubleByteTokens();

// The text of single-byte token `index` (1..235); ErrUnknownToken, naming the index, for a placeholder slot.
base::Result<std::string_view> GetSingleToken(uint8_t index);
// The text of dictionary `dict`, index `index`; "index out of double byte token bounds %d-%d" for a dictionary outside
// 0..3, "index out of double byte token index %d bounds %d" for an index outside the dictionary; ErrUnknownToken,
// naming the dictionary and the index, for a placeholder slot.
base::Result<std::string_view> GetDoubleToken(int dict, int index);
// The reverse lookups know no placeholder, so a text that equals one is written out literally.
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
