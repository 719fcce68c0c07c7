// The files that media pass through: a caller's target of a download, the temporary file of a streamed upload, and
// the plain readers and writers on either side of the cipher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to out.size() bytes; 0 at the end of the input.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All of `data`, or an error.
  virtual base::Status Write(ByteView data) = 0;
  // Writers that take positioned writes say so; such a writer is written from offset 0.
  virtual bool HasWriteAt() const { return false; }
  virtual base::Status WriteAt(ByteView data, uint64_t offset);
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to `offset` from the start (whence SEEK_SET), the current position or the end; returns the new position.
  virtual base::Result<uint64_t> Seek(int64_t offset, int whence) = 0;
};

// A caller's reader or writer that throws fails like one that returns an error, with "reader panicked: {what}" or
// "writer panicked: {what}": the media streams call them on threads of their own, where a throw would end the process,
// and a throw must not leave a stream's worker in the middle of a piece that its destructor waits for.
base::Result<size_t> ReadCaught(Reader& r, std::span<uint8_t> out);
base::Status WriteCaught(Writer& w, ByteView data);
base::Status WriteAtCaught(Writer& w, ByteView data, uint64_t offset);

// A reader that can be rewound, as the unencrypted upload needs it.
class ReadSeeker : public Reader, public Seeker {};

// A download target: read, written, rewound and truncated by the download, which leaves the plaintext in it.
class File : public ReadSeeker, public Writer {
 public:
  // Reads exactly out.size() bytes at `offset` unless the file ends first; returns the count read.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> out, uint64_t offset) = 0;
  virtual base::Result<uint64_t> Size() = 0;  // the Stat of the file: its length
  virtual base::Status Truncate(uint64_t size) = 0;
};

// A file of the file system, owned by this object and closed with it.
class OSFile final : public File {
 public:
  // Opens (and creates with mode 0600 when asked) a file for reading and writing.
  static base::Result<OSFile> Open(const std::string& path, bool create);
  // A new file "<pattern without *><random>" in the system's temporary directory ($TMPDIR, else /tmp).
  static base::Result<OSFile> CreateTemp(const std::string& pattern);

  OSFile(OSFile&&) noexcept = default;
  OSFile& operator=(OSFile&&) noexcept = default;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.get(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override;
  base::Result<size_t> ReadAt(std::span<uint8_t> out, uint64_t offset) override;
  base::Result<uint64_t> Seek(int64_t offset, int whence) override;
  base::Result<uint64_t> Size() override;
  base::Status Truncate(uint64_t size) override;
  base::Status Write(ByteView data) override;
  bool HasWriteAt() const override { return true; }
  base::Status WriteAt(ByteView data, uint64_t offset) override;

 private:
  OSFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Removes a file when it goes out of scope, on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

 private:
  std::string path_;
};

// Reads a byte string from its start; rewindable.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(ByteView data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;
  base::Result<uint64_t> Seek(int64_t offset, int whence) override;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Collects what is written, in order.
class BytesWriter final : public Writer {
 public:
  base::Status Write(ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    return base::Ok();
  }
  Bytes out;
};

}  // namespace pellix::media
