// Test helper: appends "<pid> <relaunched: 0 or 1> <args…>" to the file named by its first argument and restarts
// itself until the file holds two lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/framework/own_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool relaunched = tolm::desktop::framework::take_relaunch_mark();
  if (std::getenv(tolm::desktop::framework::kRelaunchVariable)) return 3;  // the mark must not outlive its reading
  {
    std::ofstream out(argv[1], std::ios::app);
    out << getpid() << ' ' << (relaunched ? 1 : 0);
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
