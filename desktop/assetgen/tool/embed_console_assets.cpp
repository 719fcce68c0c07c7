// Build step: embed_console_assets <console build folder> <output .cpp>
#include <cstdio>
#include <fstream>

#include "desktop/assetgen/collect.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONSOLE_DIR OUTPUT_CPP\n", argv[0]);
    return 2;
  }
  auto bundle = tolm::desktop::assetgen::collect_assets(argv[1]);
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().Text().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << tolm::desktop::assetgen::emit_table_source(*bundle);
  return out.good() ? 0 : 1;
}
