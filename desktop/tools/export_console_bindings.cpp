// Build step: writes bindings.js and bindings.d.ts for the console into the directory given as the argument.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/src/lib/console_contract.h"
#include "desktop/tools/bindings_export.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const auto registration = tolm::desktop::console_bindings();
  std::ofstream(dir / "bindings.js", std::ios::binary) << tolm::desktop::tools::BindingsModule(registration);
  std::ofstream(dir / "bindings.d.ts", std::ios::binary) << tolm::desktop::tools::BindingsDeclarations(registration);
  return 0;
}
