// Test helper standing in for an installed shell: update_probe <log> <package> <version> [<step> [stop]]. It writes
// "old" to the log, installs the package as an update does, and restarts into the version that now starts. Given a
// step (0 for the first), the process dies by SIGKILL right before that step of the install instead, as in a crash;
// with "stop" it stops itself there (SIGSTOP) and goes on when continued, so that a test can act in between.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include "desktop/framework/own_process.h"
#include "desktop/src/updater/app_install.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 2;
  std::ofstream(argv[1], std::ios::app) << "old\n";
  auto exe = tolm::desktop::framework::own_executable();
  if (!exe) return 3;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int at = argc >= 5 ? std::stoi(argv[4]) : -1;
  const int signal = argc == 6 && std::string(argv[5]) == "stop" ? SIGSTOP : SIGKILL;
  auto hook = [at, signal](tolm::desktop::updater::InstallStep step) -> base::Status {
    if (static_cast<int>(step) == at) ::raise(signal);
    return base::Ok();
  };
  if (auto ok = tolm::desktop::updater::InstallAppFolder(exe->parent_path(), argv[3], package, hook); !ok) {
    std::ofstream(argv[1], std::ios::app) << ok.error().Text() << "\n";
    return 4;
  }
  (void)tolm::desktop::framework::restart_process();
  return 5;
}
