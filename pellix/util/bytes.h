// Byte strings of the Pellix library and the few conversions every layer needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(b.begin(), b.end()); }
inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Lower-case hexadecimal, two digits per byte, no separators.
std::string Hex(ByteView b);
// The bytes of a hexadecimal text (either case); nullopt for an odd length or a non-hex character.
std::optional<Bytes> FromHex(std::string_view hex);

// Bytes from the operating system's secure random source. A failing source ends the process: no key or nonce can be
// made without it.
Bytes RandomBytes(size_t n);

// Constant-time comparison of two byte strings of equal length; false for different lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace pellix

namespace pellix {
// Standard base64 with padding.
std::string Base64Encode(ByteView b);
// The same, appended to `out` (no text of its own for each value written).
void AppendBase64(std::string& out, ByteView b);
// Nullopt for anything that is not standard padded base64.
std::optional<Bytes> Base64Decode(std::string_view text);
// The same decoding, into a text (for the protocol-buffer string fields that hold key bytes).
std::optional<std::string> Base64DecodeText(std::string_view text);
// The same decoding into an existing text (a protocol-buffer field, say), without a temporary; false, with out
// left unspecified, for anything that is not standard padded base64.
bool Base64DecodeInto(std::string_view text, std::string& out);
}  // namespace pellix
