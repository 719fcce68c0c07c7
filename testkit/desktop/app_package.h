// Installed application roots and update packages for the update tests: version folders under a root with the
// "current" link, packages made by the system's tar, and hand-made ustar archives for what tar would not write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testkit/read_file.h"

namespace testkit {

// root/app-<version>/ holding its version record, as the build writes it, and `files` (name -> content,
// executable), which may replace the record.
inline std::filesystem::path MakeVersionFolder(const std::filesystem::path& root, const std::string& version,
                                               const std::map<std::string, std::string>& files) {
  const auto dir = root / ("app-" + version);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "version", std::ios::binary) << version << "\n";
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << content;
    ::chmod((dir / name).c_str(), 0755);
  }
  return dir;
}

inline void PointCurrent(const std::filesystem::path& root, const std::string& version) {
  std::filesystem::remove(root / "current");
  std::filesystem::create_directory_symlink("app-" + version, root / "current");
}

// The gzip-compressed ustar archive of `folder`, as the release tooling makes it with the system's tar.
inline std::string PackFolder(const std::filesystem::path& folder) {
  const std::string out = folder.string() + ".tar.gz";
  const std::string cmd = "tar --format=ustar -czf '" + out + "' -C '" + folder.string() + "' .";
  if (std::system(cmd.c_str()) != 0) return {};
  return ReadFile(out);
}

// Everything under `dir`: relative path -> file content, "-> target" for a link, "/" for a directory.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != decltype(it)(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = ReadFile(it->path());
    }
  }
  return out;
}

// One member of a hand-made ustar archive.
struct TarMember {
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
  unsigned mode = 0755;
};

// The ustar bytes of `members` and the two zero blocks: 512-byte headers with octal fields and the checksum.
inline std::string UstarBytes(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    std::string h(512, '\0');
    auto put = [&](size_t off, const std::string& v) { h.replace(off, v.size(), v); };
    auto octal = [](uint64_t v, int width) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
      return std::string(buf);
    };
    put(0, m.name.substr(0, 100));
    put(100, octal(m.mode, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(m.content.size(), 11));
    put(136, octal(0, 11));
    put(148, "        ");
    h[156] = m.type;
    put(157, m.link);
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 6));
    h[154] = '\0';
    out += h + m.content + std::string((512 - m.content.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

inline std::string Gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testkit
