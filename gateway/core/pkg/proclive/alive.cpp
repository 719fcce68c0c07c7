#include "gateway/core/pkg/proclive/alive.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

namespace tolm::gateway::core::proclive {
namespace {

// The state letter of /proc/<pid>/stat: the field after the command name, which is in parentheses and may itself
// contain spaces and parentheses, hence the last ')'.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return '?';
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

}  // namespace

bool IsAlive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno != EPERM) return false;  // EPERM: it exists, we may not signal it
  const char state = ProcState(p);
  // An exited child that its parent has not reaped yet still has an id, but it runs no more.
  return state != 'Z' && state != 'X';
}

}  // namespace tolm::gateway::core::proclive
