// Writes the gateway's API document to the file named by its one argument.
#include <cstdio>
#include <fstream>

#include "gateway/core/services/httprouter/openapi.h"
#include "gateway/tools/openapi/routes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string doc =
      tolm::gateway::core::BuildOpenAPI(tolm::gateway::tools::AllRoutes(), tolm::gateway::tools::DocumentParts());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << doc;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
