/*
 * Unpacks a gzip-compressed ustar archive held in memory into a folder it creates. UnpackPackage
 * builds an Unpacker, whose Run reads one 512-byte header at a time from the Inflater and hands it
 * to Entry, which checks it and passes it on to Directory, Link or File. All of them draw on the
 * same forward-only stream, so each must consume exactly the bytes of its entry or the next header
 * is misread. The byte total and the set of links made so far carry over from entry to entry. The
 * first error stops the run, and what was already written stays in place.
 */
#include "desktop/src/updater/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

// The unit of a tar archive: a header fills one block, and file contents are padded to a whole
// number of them.
constexpr size_t kBlock = 512;

base::Error Bad(std::string_view what) { return base::Error::New("updater: package: " + std::string(what)); }
base::Error BadEntry(std::string_view path, std::string_view what) {
  return Bad("entry " + base::Quote(path) + ": " + std::string(what));
}
base::Error SysError(std::string_view what) { return Bad(std::string(what) + ": " + std::strerror(errno)); }

// The gzip stream, inflated on demand.
class Inflater {
 public:
  explicit Inflater(std::string_view in) {
    // zlib declares its input pointer without const unless told otherwise, but inflate does not
    // write through it. The bytes are not copied, so the archive must outlive the inflater.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // The size test comes first because avail_in is an unsigned int. When it fails, inflateInit2
    // is skipped, ready_ stays false and the destructor has nothing to release.
    ready_ = in.size() <= UINT_MAX && inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;  // gzip framing only
  }
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  // zlib's state belongs to this one z_stream, and a copy would release it twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Some bytes into `out`; 0 once the compressed stream has ended.
  base::Result<size_t> ReadSome(std::span<char> out) {
    if (!ready_) return base::Fail(Bad("not a gzip stream"));
    while (!ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) ended_ = true;
      // The call that meets the end may still deliver bytes, so they are returned now and the next
      // call returns 0 through ended_. Z_OK without output, as while a header is being read, goes
      // round again, because a 0 would look like the end.
      if (rc == Z_STREAM_END || (rc == Z_OK && produced > 0)) return produced;
      if (rc == Z_OK) continue;
      // With room for output and no input left, this code means that the stream stops before its
      // end marker.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) return base::Fail(Bad("the archive is truncated"));
      return base::Fail(Bad(std::string("the compressed stream is damaged") + (z_.msg ? ": " + std::string(z_.msg) : "")));
    }
    return size_t{0};
  }

  // Fills `out` entirely.
  base::Status Read(std::span<char> out) {
    for (size_t got = 0; got < out.size();) {
      auto n = ReadSome(out.subspan(got));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(Bad("the archive is truncated"));
      got += *n;
    }
    return base::Ok();
  }

  // Nothing may follow the compressed stream: a second member or trailing bytes would be read by no one.
  bool NothingAfter() const { return ended_ && z_.avail_in == 0; }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
};

// A tar text field that fills its whole width has no NUL; find then gives npos and the whole field
// is kept.
std::string_view Text(std::span<const char> field) {
  const std::string_view s(field.data(), field.size());
  return s.substr(0, s.find('\0'));
}

// An octal number field: blanks, at least one octal digit, then only NULs or blanks.
std::optional<uint64_t> Octal(std::span<const char> field) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Above UINT64_MAX >> 3 the multiplication by 8 would push bits off the top, so the number is
    // refused instead of wrapping.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  return v;
}

bool AllZero(std::span<const char> bytes) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

// The components of an entry's name; a leading "./" and a directory's trailing "/" are the writer's, not the name's.
base::Result<std::vector<std::string>> Components(std::string_view path, bool directory) {
  std::string_view p = path;
  while (p.starts_with("./")) p.remove_prefix(2);
  if (directory && p.ends_with('/')) p.remove_suffix(1);
  // An empty list stands for the destination folder itself; Entry accepts that for a directory
  // only.
  if (p.empty() || p == ".") return std::vector<std::string>{};
  if (p.starts_with('/')) return base::Fail(BadEntry(path, "an absolute path"));
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Refusing empty and "." parts leaves one spelling for each path, which the lookup in links_
    // relies on: "a//b" cannot pass as something other than "a/b".
    if (part.empty() || part == ".") return base::Fail(BadEntry(path, "an empty or \".\" component"));
    if (part == "..") return base::Fail(BadEntry(path, "a \"..\" component"));
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The first `count` parts as a path: {"a", "b", "c"} with 2 gives "a/b".
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Supplies only the wording of the error. Entry decides by listing the types it accepts, so a type
// without a case here is refused as well.
std::string_view RefusedKind(char type) {
  switch (type) {
    case '1': return "a hard link";
    case '3': case '4': return "a device file";
    case '6': return "a FIFO";
    case 'x': case 'g': return "an extension header";
    case 'L': case 'K': return "a long-name header";
    default: return "an entry of an unknown type";
  }
}

class Unpacker {
 public:
  Unpacker(std::string_view archive, fs::path dest, UnpackLimits limits)
      : in_(archive), dest_(std::move(dest)), limits_(limits) {}

  base::Status Run() {
    // mkdir fails when the path exists, so unpacking starts in a new, empty folder. It stays
    // private to the user at 0700 until End has checked the whole archive and opens it to 0755.
    if (::mkdir(dest_.c_str(), 0700) != 0) return base::Fail(SysError("create " + dest_.string()));
    std::array<char, kBlock> block{};
    for (size_t entries = 0;; ++entries) {
      if (auto ok = in_.Read(block); !ok) return ok;
      if (AllZero(block)) return End();
      // Every header counts, directories included. With a limit of 2 the third header is refused,
      // while a zero block after two entries still ends the archive normally.
      if (entries == limits_.max_entries) return base::Fail(Bad("more than " + std::to_string(entries) + " entries"));
      if (auto ok = Entry(block); !ok) return ok;
    }
  }

 private:
  // Two zero blocks end the archive; what the writer pads after them must be zeros too.
  base::Status End() {
    std::array<char, kBlock> block{};
    if (auto ok = in_.Read(block); !ok) return ok;
    if (!AllZero(block)) return base::Fail(Bad("a lone zero block inside the archive"));
    // Reading on to the end matters even though no more entries follow: only there does zlib
    // compare the gzip checksum and length with what it inflated, and only then can NothingAfter
    // be true.
    for (;;) {
      auto n = in_.ReadSome(block);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      if (!AllZero(std::span<const char>(block).first(*n))) return base::Fail(Bad("data after the end of the archive"));
    }
    if (!in_.NothingAfter()) return base::Fail(Bad("data after the compressed stream"));
    if (::chmod(dest_.c_str(), 0755) != 0) return base::Fail(SysError("chmod " + dest_.string()));
    return base::Ok();
  }

  base::Status Entry(std::span<const char, kBlock> h) {
    const auto field = [&](size_t off, size_t len) { return h.subspan(off, len); };
    // The magic must be "ustar" with a NUL and version "00". GNU tar's own format puts blanks
    // there and is refused.
    if (Text(field(257, 6)) != "ustar" || h[262] != '\0' || h[263] != '0' || h[264] != '0') {
      return base::Fail(Bad("a header that is not POSIX ustar"));
    }
    uint64_t sum = 0;
    // The checksum is defined with its own 8 bytes counted as blanks, and the others must be
    // summed as unsigned, since a plain char may be negative. A field that is not octal yields
    // nullopt, which never equals the sum.
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (Octal(field(148, 8)) != sum) return base::Fail(Bad("a header whose checksum does not match"));

    const std::string_view prefix = Text(field(345, 155));
    // Longer names are split over two fields: prefix "a/b" and name "c" make "a/b/c".
    const std::string path = (prefix.empty() ? "" : std::string(prefix) + "/") + std::string(Text(field(0, 100)));
    const char type = h[156];
    const auto mode = Octal(field(100, 8));
    const auto size = Octal(field(124, 12));
    if (!mode || !size) return base::Fail(BadEntry(path, "a mode or size that is not octal"));
    const bool file = type == '0' || type == '\0', dir = type == '5', link = type == '2';
    if (!file && !dir && !link) return base::Fail(BadEntry(path, RefusedKind(type)));
    // Only File reads contents from the stream, so data after a directory or link would be taken
    // for the next header.
    if (!file && *size != 0) return base::Fail(BadEntry(path, "a directory or link with contents"));

    auto parts = Components(path, dir);
    if (!parts) return base::Fail(parts.error());
    if (parts->empty()) {
      if (dir) return base::Ok();  // the folder itself
      return base::Fail(BadEntry(path, "no name"));
    }
    // Checks each parent but not the name itself: for "a/b/c" these are "a" and "a/b". It must run
    // before any directory is made, because the system would follow a link in the middle of a path
    // and write wherever it points.
    for (size_t i = 1; i < parts->size(); ++i) {
      if (links_.contains(Join(*parts, i))) return base::Fail(BadEntry(path, "passes through a link"));
    }
    // Parents are made on demand, so the archive need not list a folder before its contents.
    for (size_t i = 1; i < parts->size(); ++i) {
      if (auto ok = Directory(path, dest_ / Join(*parts, i)); !ok) return ok;
    }
    const fs::path target = dest_ / Join(*parts, parts->size());
    if (dir) return Directory(path, target);
    if (link) return Link(path, Join(*parts, parts->size()), target, Text(field(157, 100)));
    // Only the execute bits of the archived mode count: 0750 becomes 0755, 0640 becomes 0644, and
    // setuid or setgid bits are dropped.
    return File(path, target, *size, (*mode & 0111) ? 0755 : 0644);
  }

  // A directory, made here or met again as one.
  base::Status Directory(std::string_view entry, const fs::path& p) {
    // mkdir's mode is cut by the umask, so chmod sets the exact one.
    if (::mkdir(p.c_str(), 0755) == 0) return ::chmod(p.c_str(), 0755) == 0 ? base::Ok() : base::Fail(SysError("chmod"));
    struct stat st{};
    // lstat does not follow links, so a link already at this path is not accepted as a directory.
    if (errno == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(BadEntry(entry, "cannot be made a directory: " + std::string(std::strerror(errno))));
  }

  // A link stays below its own folder: relative, and never up.
  base::Status Link(std::string_view entry, std::string name, const fs::path& p, std::string_view to) {
    if (to.empty() || to.starts_with('/')) return base::Fail(BadEntry(entry, "a link that leads out of the folder"));
    for (size_t start = 0;;) {
      const size_t slash = to.find('/', start);
      // Compares whole components, so "a/../b" is refused even though it would stay inside, while
      // a name such as "..a" passes.
      if (to.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
        return base::Fail(BadEntry(entry, "a link that leads out of the folder"));
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (::symlink(std::string(to).c_str(), p.c_str()) != 0) {
      return base::Fail(BadEntry(entry, errno == EEXIST ? "named twice" : std::strerror(errno)));
    }
    // The name is stored in the form Join gives, the same form Entry looks up for the parents of
    // later entries.
    links_.insert(std::move(name));
    return base::Ok();
  }

  base::Status File(std::string_view entry, const fs::path& p, uint64_t size, mode_t mode) {
    // bytes_ never exceeds the limit, so the subtraction cannot wrap, whereas bytes_ + size could
    // for a huge size. With a limit of 100 and 60 used, 40 more fit and 41 are refused before the
    // file is created.
    if (size > limits_.max_bytes - bytes_) return base::Fail(Bad("more than " + std::to_string(limits_.max_bytes) + " bytes"));
    bytes_ += size;
    // O_EXCL turns a second entry of the same name into an error instead of an overwrite, and it
    // also fails on an existing link. The file stays at 0600 until its contents are complete.
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(BadEntry(entry, errno == EEXIST ? "named twice" : std::strerror(errno)));
    std::vector<char> buf(64 * 1024);
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (auto ok = in_.Read(std::span<char>(buf).first(n)); !ok) return ok;
      // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from
      // what was taken.
      for (size_t off = 0; off < n;) {
        const ssize_t w = ::write(fd.get(), buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(SysError("write " + p.string()));
        off += static_cast<size_t>(w);
      }
      left -= n;
    }
    // Skips the filler up to the next block: 700 bytes leave 188 in the last block, so 324 are
    // read and dropped; 1024 bytes need none.
    if (const size_t pad = (kBlock - size % kBlock) % kBlock; pad > 0) {
      if (auto ok = in_.Read(std::span<char>(buf).first(pad)); !ok) return ok;
    }
    // fchmod is not subject to the umask, and fsync makes a failure to store the contents show up
    // here as an error.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return base::Fail(SysError("sync " + p.string()));
    return base::Ok();
  }

  Inflater in_;
  fs::path dest_;
  UnpackLimits limits_;
  uint64_t bytes_ = 0;
  // Filled by Link and consulted by Entry.
  std::set<std::string> links_;  // entries made as links, relative to the destination
};

}  // namespace

base::Status UnpackPackage(std::string_view archive, const fs::path& dest, UnpackLimits limits) {
  return Unpacker(archive, dest, limits).Run();
}

}  // namespace tolm::desktop::updater
