#include <signal.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

#include "gateway/core/pkg/proclive/proclive.h"

namespace tolm::gateway::core::proclive {
namespace {

// The state letter of /proc/<pid>/stat: the field after the command name, which is in parentheses and may itself
// hold spaces and parentheses, so the last ')' ends it.
char StateOf(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

}  // namespace

bool IsAlive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;  // exists, but is not ours to signal
  const char state = StateOf(pid);
  return state != 'Z' && state != 'X';
}

}  // namespace tolm::gateway::core::proclive
