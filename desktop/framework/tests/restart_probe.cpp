// Test helper: appends "<pid> <args…>" to the file named by its first argument and restarts itself until the file
// holds two lines.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/framework/own_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  {
    std::ofstream out(argv[1], std::ios::app);
    out << getpid();
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
  }
  std::ifstream in(argv[1]);
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  if (lines >= 2) return 0;
  auto restarted = tolm::desktop::framework::restart_process();
  std::fprintf(stderr, "%s\n", restarted.error().Text().c_str());
  return 1;
}
