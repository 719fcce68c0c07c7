/*
 * Finds the home and configuration directories from the environment; only the home lookup goes on
 * to the password database.
 */
#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace base {
namespace {

// Unset and empty variables both come back empty, so callers test one condition.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Result<std::string> UserHomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 also covers "no such user", so found is tested too. pw_dir points into buf and
  // is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail(Error::New("$HOME is not defined and the user has no home directory"));
}

Result<std::string> UserConfigDir() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined"));
  return home + "/.config";
}

}  // namespace base
