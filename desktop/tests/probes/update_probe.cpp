// Test helper standing in for an installed shell: update_probe <log> <package>. It writes "old" to the log, swaps
// the package in for its own executable as an update does, and restarts into whatever now lies at its path.
#include <fstream>
#include <iterator>

#include "desktop/framework/own_process.h"
#include "desktop/src/updater/platform_updater.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ofstream(argv[1], std::ios::app) << "old\n";
  auto exe = tolm::desktop::framework::own_executable();
  if (!exe) return 3;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!tolm::desktop::updater::SwapInFile(*exe, package)) return 4;
  (void)tolm::desktop::framework::restart_process();
  return 5;
}
