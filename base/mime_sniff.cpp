/*
 * Guesses a MIME type from the leading bytes by running a fixed sequence of tests in which the
 * first match wins. Fixed signatures go through Match, directly or by way of Prefix, and HTML tags
 * through HtmlTag. MP4, WebM and MP3 data without an ID3 tag have no single telling prefix, so
 * small parsers walk their headers. The absence of binary bytes is tried last, since many earlier
 * signatures would pass for text too. The helpers keep no state and work on views into the
 * caller's data.
 */
#include "base/mime_sniff.h"

#include <array>
#include <cstdint>
#include <optional>

namespace base {
namespace {

using Bytes = std::string_view;

// Plain char may be signed, in which case 0xFF would read as -1 and never equal the unsigned
// constants used here.
uint8_t At(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool IsWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// pattern and mask are of equal length; leading whitespace is skipped first when asked.
bool Match(Bytes d, Bytes pattern, Bytes mask, bool skip_whitespace) {
  size_t s = 0;
  if (skip_whitespace) {
    while (s < d.size() && IsWhitespace(At(d, s))) ++s;
  }
  // s never exceeds d.size(), so the subtraction cannot wrap, even for input that is empty or all
  // whitespace.
  if (d.size() - s < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const uint8_t m = mask.empty() ? 0xFF : static_cast<uint8_t>(mask[i]);
    // Only the data is masked, so the pattern must hold zero bits wherever the mask does, or it
    // could never match.
    if ((At(d, s + i) & m) != static_cast<uint8_t>(pattern[i])) return false;
  }
  return true;
}

bool Prefix(Bytes d, Bytes pattern) { return Match(d, pattern, {}, false); }

// An HTML start: the name in any case after optional whitespace, then a space or '>'.
bool HtmlTag(Bytes d, Bytes name) {
  size_t s = 0;
  while (s < d.size() && IsWhitespace(At(d, s))) ++s;
  // The extra byte is the terminator: "<p" at the very end of the data is not a match.
  if (d.size() - s < name.size() + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    uint8_t c = At(d, s + i);
    const uint8_t want = static_cast<uint8_t>(name[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' 0x68 becomes 0x48. It is done for letters
    // alone, because '1' (0x31) would turn into 0x11 and "<H1" could not match.
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  const uint8_t end = At(d, s + name.size());
  return end == 0x20 || end == 0x3E;
}

// Reads a big-endian box size, then looks for "mp4" at offset 8 and in every fourth byte position
// from 16 to the box's end. With size 0x18 = 24, "isom" at 16 fails and "mp41" at 20 matches.
bool IsMp4(Bytes d) {
  if (d.size() < 12) return false;
  const uint32_t box = (uint32_t{At(d, 0)} << 24) | (uint32_t{At(d, 1)} << 16) | (uint32_t{At(d, 2)} << 8) | At(d, 3);
  // The whole box must lie within the sniffed bytes, which also keeps the reads in the loop below
  // in range.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read + 3 <= box; read += 4) {
    if (d.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of the variable-size integer that starts at d[i]: one more byte for each leading zero bit.
size_t VintSize(Bytes d, size_t i) {
  // A first byte of 0x84 has its top bit set and gives 1; 0x42 has one leading zero and gives 2.
  // The result stops at 8 and may reach past the data, so the caller checks the position
  // afterwards.
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < d.size() && (At(d, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// After the four-byte signature, searches up to offset 37 for the pair 42 82, steps over the size
// that follows it and expects "webm". The first such pair decides; no later one is tried.
bool IsWebm(Bytes d) {
  if (d.size() < 4 || !Prefix(d, "\x1A\x45\xDF\xA3")) return false;
  for (size_t i = 4; i < d.size() && i < 38; ++i) {
    if (i + 1 < d.size() && At(d, i) == 0x42 && At(d, i + 1) == 0x82) {
      i += 2;
      if (i >= d.size()) break;
      i += VintSize(d, i);
      // At least one more byte must follow the four of the name, so data that ends right after
      // "webm" is refused.
      if (i + 4 >= d.size()) break;
      // The document type may be padded with zero bytes in front.
      while (i < d.size() && At(d, i) == 0) ++i;
      return d.substr(i).starts_with("webm");
    }
  }
  return false;
}

struct Mp3Frame {
  uint32_t version, bitrate, frequency, padding;
};

// Decodes the four header bytes at s, or gives nothing when the sync bits or a field rule them
// out. Third byte 0x90 yields bit-rate index 9 and frequency index 0, which is 44100.
std::optional<Mp3Frame> Mp3Header(Bytes d, size_t s) {
  if (d.size() < s + 4) return std::nullopt;
  if (At(d, s) != 0xFF || (At(d, s + 1) & 0xE0) != 0xE0) return std::nullopt;
  if (((At(d, s + 1) & 0x06) >> 1) == 0) return std::nullopt;  // layer
  const uint32_t bitrate_index = (At(d, s + 2) & 0xF0) >> 4;
  // The tables have 15 and 3 entries, so refusing index 15 here and 3 below keeps the lookups in
  // bounds.
  if (bitrate_index == 15) return std::nullopt;
  const uint32_t rate_index = (At(d, s + 2) & 0x0C) >> 2;
  if (rate_index == 3) return std::nullopt;
  static constexpr std::array<uint32_t, 15> kMp3Rates = {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000,
                                                         112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<uint32_t, 15> kMp25Rates = {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000,
                                                          64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<uint32_t, 3> kFrequencies = {44100, 48000, 32000};
  const uint32_t version = (At(d, s + 1) & 0x18) >> 3;
  return Mp3Frame{version, (version & 1) ? kMp25Rates[bitrate_index] : kMp3Rates[bitrate_index],
                  kFrequencies[rate_index], static_cast<uint32_t>((At(d, s + 2) & 0x02) >> 1)};
}

// Two frame headers in a row, the second where the first one's size says.
bool IsMp3WithoutId3(Bytes d) {
  const auto first = Mp3Header(d, 0);
  if (!first) return false;
  size_t size = first->bitrate * (first->version == 1 ? 72 : 144) / first->frequency;
  if (first->padding) ++size;
  // Bit-rate index 0 gives a size of 0, or 1 with padding. Requiring 4 stops the first header from
  // being matched against itself or an overlap.
  if (size < 4 || size > d.size()) return false;
  return Mp3Header(d, size).has_value();
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through.
bool HasBinaryByte(Bytes d) {
  for (char ch : d) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  const Bytes d = data.substr(0, kSniffLength);

  // Letters must be upper case here, since HtmlTag folds the data only where the name has a
  // capital.
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (HtmlTag(d, tag)) return "text/html";
  }
  if (Match(d, "<?xml", {}, true)) return "text/xml";
  if (Prefix(d, "%PDF-")) return "application/pdf";

  if (Prefix(d, "%!PS-Adobe-")) return "application/postscript";
  if (Prefix(d, "\xFE\xFF") || Prefix(d, "\xFF\xFE") || Prefix(d, "\xEF\xBB\xBF")) return "text/plain";

  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes. Converted from a plain literal, this pattern would end at
  // its first zero, be empty and match everything.
  if (Prefix(d, "\x00\x00\x01\x00"sv) || Prefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Prefix(d, "BM")) return "image/bmp";
  if (Prefix(d, "GIF87a") || Prefix(d, "GIF89a")) return "image/gif";
  if (Match(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false)) {
    return "image/webp";
  }
  if (Prefix(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (Prefix(d, "\xFF\xD8\xFF")) return "image/jpeg";

  if (Prefix(d, ".snd")) return "audio/basic";
  // The literal is split because a hex escape takes in every hex digit after it, and the 'A' of
  // "AIFF" is one. The zero mask bytes let the four bytes at offset 4 hold anything.
  if (Match(d, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "audio/aiff";
  }
  if (Prefix(d, "ID3")) return "audio/mpeg";
  if (Prefix(d, "OggS\x00"sv)) return "application/ogg";
  if (Prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Match(d, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "video/avi";
  }
  if (Match(d, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "audio/wave";
  }
  if (IsMp4(d)) return "video/mp4";
  if (IsWebm(d)) return "video/webm";
  if (IsMp3WithoutId3(d)) return "audio/mpeg";

  if (Prefix(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (Prefix(d, "PK\x03\x04")) return "application/zip";
  if (Prefix(d, "Rar \x1A\x07\x00"sv)) return "application/x-rar-compressed";

  // Empty input matches no signature above and has no binary byte, so it ends up as plain text.
  if (!HasBinaryByte(d)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace base
