/*
 * Gives the media code one way to read and write, whether the target is a file descriptor or a
 * block of memory, with failures reported as results. The *Caught helpers wrap readers and writers
 * that may throw and turn exceptions into errors. OSFile goes straight to the system calls and
 * hides interrupted and partial ones. Plain reads and writes share the descriptor's offset, while
 * ReadAt and WriteAt leave it alone.
 */
#include "pellix/media/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <exception>

#include "base/exception_text.h"

namespace pellix::media {

namespace {
// Reads errno, so it must be called right after the failed call.
base::Error Errno(std::string_view what) { return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }
}  // namespace

// The default for writers that can only append; those with real offsets override it.
base::Status Writer::WriteAt(ByteView, uint64_t) { return base::Fail(base::Error::New("positioned writes not supported")); }

namespace {
// Works only inside a catch block, where there is a current exception to describe.
base::Error Panicked(std::string_view who) {
  return base::Error::New(fmt::format("{} panicked: {}", who, base::ExceptionText(std::current_exception())));
}
}  // namespace

base::Result<size_t> ReadCaught(Reader& r, std::span<uint8_t> out) {
  try {
    return r.Read(out);
  } catch (...) {
    return base::Fail(Panicked("reader"));
  }
}

base::Status WriteCaught(Writer& w, ByteView data) {
  try {
    return w.Write(data);
  } catch (...) {
    return base::Fail(Panicked("writer"));
  }
}

base::Status WriteAtCaught(Writer& w, ByteView data, uint64_t offset) {
  try {
    return w.WriteAt(data, offset);
  } catch (...) {
    return base::Fail(Panicked("writer"));
  }
}

base::Result<OSFile> OSFile::Open(const std::string& path, bool create) {
  // An existing file keeps its content, as nothing truncates it here. A new one is readable and
  // writable by its owner only.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return base::Fail(Errno("open " + path));
  return OSFile(base::UniqueFd(fd), path);
}

base::Result<OSFile> OSFile::CreateTemp(const std::string& pattern) {
  const char* dir = std::getenv("TMPDIR");
  std::string base_dir = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  // Only the part before "*" is used: "pack-*.tmp" gives "pack-" plus six random characters, and
  // the ".tmp" is dropped.
  std::string prefix = pattern.substr(0, pattern.find('*'));
  std::string tmpl = base_dir + "/" + prefix + "XXXXXX";
  // The call writes the chosen name into tmpl, which is why tmpl serves as the path afterwards.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("create temporary file"));
  return OSFile(base::UniqueFd(fd), tmpl);
}

// May return fewer bytes than asked for; 0 for a non-empty span means the end of the file.
base::Result<size_t> OSFile::Read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(Errno("read " + path_));
  }
}

// Unlike Read, it goes on until the span is full, so a short count means the file ended.
base::Result<size_t> OSFile::ReadAt(std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("read " + path_));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<uint64_t> OSFile::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_.get(), offset, whence);
  if (r < 0) return base::Fail(Errno("seek " + path_));
  return static_cast<uint64_t>(r);
}

base::Result<uint64_t> OSFile::Size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return base::Fail(Errno("stat " + path_));
  return static_cast<uint64_t>(st.st_size);
}

base::Status OSFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return base::Fail(Errno("truncate " + path_));
  return base::Ok();
}

// The kernel may take only part: if 60 of 100 bytes go out, the next round writes the remaining
// 40.
base::Status OSFile::Write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write " + path_));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status OSFile::WriteAt(ByteView data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write " + path_));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

RemoveOnExit::~RemoveOnExit() { ::unlink(path_.c_str()); }

base::Result<size_t> BytesReader::Read(std::span<uint8_t> out) {
  // pos_ never exceeds the size, which keeps this subtraction from wrapping; Seek upholds that.
  size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<uint64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t from = whence == SEEK_CUR ? static_cast<int64_t>(pos_) : whence == SEEK_END ? static_cast<int64_t>(data_.size()) : 0;
  int64_t to = from + offset;
  if (to < 0) return base::Fail(base::Error::New("seek before the start"));
  // A target past the end stops at the end, unlike in a file: seeking to 25 in 10 bytes returns
  // 10.
  pos_ = std::min(static_cast<size_t>(to), data_.size());
  return pos_;
}

}  // namespace pellix::media
