/*
 * Turns the built-in token text into tables and answers lookups in both directions. The first
 * lookup makes Loaded parse the text with ParseTables and build the reverse maps; later calls
 * share that one constant Index. ParseTables fixes the table sizes and rejects duplicates, and the
 * lookups rely on both. The returned views point into the shared tables, so they stay valid while
 * the program runs.
 */
#include "pellix/binary/token/token.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace pellix::binary::token {

namespace detail {
extern const std::string_view kTokensTxt;
}

namespace {

// The map keys are views of the strings in tables, so those strings must not be changed or
// reallocated, and a copied Index would have keys pointing into the original.
struct Index {
  Tables tables;
  std::unordered_map<std::string_view, uint8_t> single;
  std::unordered_map<std::string_view, std::pair<uint8_t, uint8_t>> dbl;
};

const Index& Loaded() {
  // A local static is initialised once, even when several threads make the first call. Broken
  // built-in data aborts the program, so callers need no error path for it.
  static const Index index = [] {
    auto tables = ParseTables(BuiltInData());
    if (!tables) {
      std::fprintf(stderr, "pellix: built-in token tables are broken: %s\n", tables.error().Text().c_str());
      std::abort();
    }
    Index ix;
    // The tables must reach their final place before the maps are filled, since the keys refer to
    // them. Moving ix out later is fine because a moved vector keeps its elements where they are.
    ix.tables = std::move(*tables);
    // Slot 0 is never a token, so the reverse map starts at 1.
    for (size_t i = 1; i < ix.tables.single.size(); ++i) {
      if (!IsPlaceholder(ix.tables.single[i])) ix.single.emplace(ix.tables.single[i], static_cast<uint8_t>(i));
    }
    for (size_t d = 0; d < kDictionaries; ++d) {
      for (size_t i = 0; i < kDictionarySize; ++i) {
        if (IsPlaceholder(ix.tables.dicts[d][i])) continue;
        ix.dbl.emplace(ix.tables.dicts[d][i], std::pair{static_cast<uint8_t>(d), static_cast<uint8_t>(i)});
      }
    }
    return ix;
  }();
  return index;
}

}  // namespace

std::string_view BuiltInData() { return detail::kTokensTxt; }

bool IsPlaceholder(std::string_view text) { return text.starts_with(kPlaceholderPrefix); }

base::Result<Tables> ParseTables(std::string_view text) {
  Tables t;
  std::vector<std::string>* cur = nullptr;
  size_t pos = 0;
  // With <= a final line without a line feed is still read; after a closing line feed the last
  // pass sees an empty line and skips it.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line == "[single]") {
      cur = &t.single;
    } else if (line.size() == 10 && line.starts_with("[double ") && line[9] == ']' && line[8] >= '0' && line[8] <= '3') {
      cur = &t.dicts[line[8] - '0'];
    } else if (cur == nullptr) {
      return base::Fail(base::Error::New("token entry before any section"));
    } else {
      // The first single-byte slot is never a token; its line only keeps the indexes aligned.
      cur->emplace_back(cur == &t.single && cur->empty() ? std::string() : std::string(line));
    }
  }
  if (t.single.size() != kSingleByteCount) {
    return base::Fail(base::Error::New(fmt::format("{} single-byte tokens, want {}", t.single.size(), kSingleByteCount)));
  }
  // One set covers the single-byte table and all dictionaries, so a text has just one encoding.
  // Placeholders are checked as well and must differ from each other.
  std::unordered_map<std::string_view, int> seen;
  for (size_t i = 1; i < t.single.size(); ++i) {
    if (!seen.emplace(t.single[i], 1).second) return base::Fail(base::Error::New("duplicate single-byte token " + t.single[i]));
  }
  for (const auto& d : t.dicts) {
    if (d.size() != kDictionarySize) return base::Fail(base::Error::New("double-byte dictionary of wrong size"));
    for (const auto& s : d) {
      if (!seen.emplace(s, 2).second) return base::Fail(base::Error::New("duplicate double-byte token " + s));
    }
  }
  return t;
}

const std::vector<std::string>& SingleByteTokens() { return Loaded().tables.single; }
const std::array<std::vector<std::string>, kDictionaries>& DoubleByteTokens() { return Loaded().tables.dicts; }

base::Result<std::string_view> GetSingleToken(uint8_t index) {
  const auto& single = Loaded().tables.single;
  // All three cases carry ErrUnknownToken as the cause, including slot 0 and indexes from 236 up.
  if (index == 0 || index >= single.size() || IsPlaceholder(single[index])) {
    return base::Fail(base::Error::WithCause(fmt::format("{}: single-byte index {}", ErrUnknownToken.Text(), index),
                                             ErrUnknownToken));
  }
  return std::string_view(single[index]);
}

base::Result<std::string_view> GetDoubleToken(int dict, int index) {
  if (dict < 0 || dict >= static_cast<int>(kDictionaries)) {
    return base::Fail(base::Error::New(fmt::format("index out of double byte token bounds {}-{}", dict, index)));
  }
  const auto& d = Loaded().tables.dicts[dict];
  // Range errors are plain errors; just a placeholder slot carries ErrUnknownToken, so callers can
  // tell the two apart.
  if (index < 0 || index >= static_cast<int>(d.size())) {
    return base::Fail(base::Error::New(fmt::format("index out of double byte token index {} bounds {}", dict, index)));
  }
  if (IsPlaceholder(d[index])) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: double-byte dictionary {} index {}", ErrUnknownToken.Text(), dict, index), ErrUnknownToken));
  }
  return std::string_view(d[index]);
}

std::optional<uint8_t> IndexOfSingleToken(std::string_view text) {
  const auto& m = Loaded().single;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view text) {
  const auto& m = Loaded().dbl;
  auto it = m.find(text);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace pellix::binary::token
