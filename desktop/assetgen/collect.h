// Turns the console's built files into the shell's asset table: one brotli stream per distinct file, the
// policy hash of every script and of every inline script of each page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::assetgen {

struct BundleEntry {
  std::string path;  // URL path, "/" + the file's path below the root
  size_t stream;     // index into AssetBundle::streams
};

struct AssetBundle {
  std::vector<std::vector<uint8_t>> streams;  // distinct files, compressed
  std::vector<BundleEntry> entries;           // sorted by path
  std::vector<std::string> script_hashes;     // one per script file, in entry order
  std::map<std::string, std::vector<std::string>> page_hashes;  // page path → its inline scripts' hashes
};

// The contents of every <script> element without a src attribute, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// A file from outside the console's folder, served under a URL path of its own (the generated bindings module).
struct ExtraAsset {
  std::string path;  // URL path beginning with "/"
  std::filesystem::path file;
};

// Every file below `root` under "/" + its relative path, and the extra files; a URL path given twice is an error.
base::Result<AssetBundle> collect_assets(const std::filesystem::path& root, const std::vector<ExtraAsset>& extra = {});

// C++ source that defines tolm::desktop::config::embedded_console_assets() over the bundle.
std::string emit_table_source(const AssetBundle& bundle);

}  // namespace tolm::desktop::assetgen
