// Writes the gateway's API document to the file named by its one argument.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "gateway/core/errors/mapper.h"
#include "gateway/core/services/httprouter/openapi.h"
#include "gateway/tools/openapi/routes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  namespace tools = tolm::gateway::tools;
  const auto routes = tools::AllRoutes();  // registers the channel codes
  // The document's list of codes is written out by name; it must hold what the gateway registers, no more, no less.
  std::set<std::string> listed;
  for (const auto& code : tools::ErrorCodes().values) listed.insert(code);
  std::set<std::string> registered;
  for (const auto& [code, status] : tolm::gateway::core::RegisteredErrorCodes()) registered.insert(code);
  if (listed != registered) {
    std::fprintf(stderr, "the document's error codes differ from the registered ones\n");
    return 1;
  }
  const std::string doc = tolm::gateway::core::BuildOpenAPI(routes, tools::DocumentParts());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << doc;
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
