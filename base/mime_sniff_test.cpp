#include "base/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using namespace std::string_literals;

// Two frame headers with bit-rate index 9 and 44.1 kHz, the second where the standard's frame-size rule puts it: its
// version bits (3) select the second rate table (80,000) and the scale 144, so 80000 * 144 / 44100 = 261 bytes.
std::string Mp3Frames() {
  const std::string frame = "\xFF\xFB\x90\x00"s;
  return frame + std::string(261 - frame.size(), '\0') + frame;
}

TEST(MimeSniff, SignaturesOfTheStandard) {
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x24\0\0\0" "AVI LIST"s, "video/avi"},
      {"BM\x3A\0\0\0"s, "image/bmp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {" \t\n<html><body>"s, "text/html"},      // leading whitespace, lower case, '>' ends the tag
      {"<!doctype html>"s, "text/html"},
      {"<p hello"s, "text/html"},
      {"<htmlx>"s, "text/plain"},               // not a tag: no space or '>' after the name
      {"\n<?xml version=\"1.0\"?>"s, "text/xml"},
      {"ID3\x04\0\0"s, "audio/mpeg"},
      {Mp3Frames(), "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"FORM\0\0\0\x10" "AIFFCOMM"s, "audio/aiff"},
      // An "ftyp" box whose major brand is not mp4 but whose compatible brands list one.
      {"\0\0\0\x18" "ftypisom\0\0\x02\0isommp41"s, "video/mp4"},
      {"\0\0\0\x14" "ftypmp42\0\0\0\0mp42"s, "video/mp4"},
      {"\0\0\0\x1A" "ftypmp42\0\0\0\0mp42"s, "application/octet-stream"},  // box size not a multiple of 4
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar \x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"\xEF\xBB\xBFtext"s, "text/plain"},
      {"Ol\xC3\xA1, tudo bem?\r\n"s, "text/plain"},
      {""s, "text/plain"},
      {"abc\x01"s, "application/octet-stream"},
      {"\0\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.type << " for " << ::testing::PrintToString(c.data);
}

TEST(MimeSniff, LooksAtTheFirst512BytesOnly) {
  EXPECT_EQ(DetectContentType(std::string(kSniffLength, 'a') + "\x01"s), "text/plain");
  EXPECT_EQ(DetectContentType(std::string(kSniffLength - 1, 'a') + "\x01"s), "application/octet-stream");
}

}  // namespace
}  // namespace base
