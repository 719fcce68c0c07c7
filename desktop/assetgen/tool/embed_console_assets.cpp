// Build step: embed_console_assets <console build folder> <output .cpp> [<URL path>=<file>]...
// Each further argument adds one file from outside the folder under its URL path.
#include <cstdio>
#include <fstream>

#include "desktop/assetgen/collect.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CONSOLE_DIR OUTPUT_CPP [URL_PATH=FILE]...\n", argv[0]);
    return 2;
  }
  std::vector<tolm::desktop::assetgen::ExtraAsset> extra;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "not URL_PATH=FILE: %s\n", argv[i]);
      return 2;
    }
    extra.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  auto bundle = tolm::desktop::assetgen::collect_assets(argv[1], extra);
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().Text().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << tolm::desktop::assetgen::emit_table_source(*bundle);
  return out.good() ? 0 : 1;
}
