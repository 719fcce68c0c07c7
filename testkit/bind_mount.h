// A folder bind-mounted at a second path, for tests of what one folder reached by two paths does: no resolution of
// links joins the two paths. Mounting needs the privilege to; where the machine refuses, `why_not` says why. The
// mount goes at the object's end, before the folders under it are removed.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testkit {

class BindMount {
 public:
  BindMount(const std::filesystem::path& folder, const std::filesystem::path& at) : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_not_ = "mount --bind " + folder.string() + " " + at.string() + ": " + std::strerror(errno);
    }
  }
  ~BindMount() {
    if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path at_;
  std::string why_not_;
};

}  // namespace testkit
