/*
 * Keeps media files in one directory, each named by the hash of its bytes plus an extension
 * derived from its MIME type. Opening the store creates and narrows the directory, then clears
 * leftover temporary files, and must come before any save there. Save writes and flushes a
 * temporary file and renames it to the final name, so a finished name stands for complete content.
 * Read goes through ResolvePath, which follows links and ".." first and then checks that the
 * result lies inside the directory. The name built by partPath and the test in isPartName must
 * change together, or the clean-up misses files or removes wrong ones.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"
#include "pellix/util/bytes.h"

namespace tolm::gateway::channel::whatsapp {

namespace fs = std::filesystem;

namespace {

// Looked up before the system table, so these types get the same extension on every host. The
// transparent std::less<> permits lookups by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& preferredExtensions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"image/jpeg", ".jpg"},  {"image/png", ".png"},      {"image/webp", ".webp"},     {"image/gif", ".gif"},
      {"audio/ogg", ".ogg"},   {"audio/mpeg", ".mp3"},     {"audio/mp4", ".m4a"},       {"audio/aac", ".aac"},
      {"audio/amr", ".amr"},   {"audio/wav", ".wav"},      {"video/mp4", ".mp4"},       {"video/3gpp", ".3gp"},
      {"video/quicktime", ".mov"}, {"application/pdf", ".pdf"},
  };
  return table;
}

// The system's table of types to extensions, read once; each list sorted.
const std::map<std::string, std::vector<std::string>, std::less<>>& systemExtensions() {
  static const auto table = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    // A missing or unreadable file makes the first getline fail and leaves the table empty, so
    // types outside the preferred table then get ".bin".
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      // A line of blanks only has no first field. A type listed without extensions gets no entry
      // either, since the entry is created when its first extension is added.
      if (!(fields >> type)) continue;
      type = base::AsciiLower(type);
      while (fields >> ext) out[type].push_back("." + ext);
    }
    // Sorting makes the choice independent of the order in the file. A line "image/jpeg jpeg jpg
    // jpe" would give ".jpe" first, which is why common types have their own table.
    for (auto& [type, exts] : out) std::sort(exts.begin(), exts.end());
    return out;
  }();
  return table;
}

bool isTokenChar(char c) {
  // Bytes above 126 are refused whether char is signed or not: as signed values they are negative
  // and fail the first test. The null byte must be caught here too, because strchr would find it
  // as the end of its list.
  if (c <= ' ' || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The bare type of "type/subtype; name=value ...", or nullopt when the text is not such a media type.
std::optional<std::string> parseMediaType(std::string_view text) {
  // For "audio/ogg; codecs=opus" semi is 9, the head is "audio/ogg" and the rest is "
  // codecs=opus". Without a semicolon semi is npos, and substr then takes the whole text as the
  // head.
  const size_t semi = text.find(';');
  const std::string_view head = base::TrimSpace(text.substr(0, semi));
  const size_t slash = head.find('/');
  // A second slash, as in "a/b/c", fails here because '/' is not a token character.
  if (slash == std::string_view::npos || !isToken(head.substr(0, slash)) || !isToken(head.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!base::TrimSpace(rest).empty()) {
    const size_t next = rest.find(';');
    const std::string_view param = base::TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // Empty pieces are skipped, so a trailing or doubled semicolon does not spoil the type.
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !isToken(base::TrimSpace(param.substr(0, eq)))) return std::nullopt;
    const std::string_view value = base::TrimSpace(param.substr(eq + 1));
    // The length test keeps a single quote mark from counting as both the opening and the closing
    // one.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !isToken(value)) return std::nullopt;
  }
  return base::AsciiLower(head);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return pellix::Hex(pellix::ByteView(digest, len));
}

// Takes the error number as an argument, since calls made in between, such as close, may overwrite
// errno.
base::Error osError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Writes the whole buffer to a new owner-only file and flushes it to disk.
base::Status writeNewFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, so no file is overwritten or shared with another
  // writer. O_CLOEXEC keeps the descriptor from programs this process may start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from done. An empty buffer skips
  // the loop and yields an empty file. On failure the partial file stays, and the caller has to
  // unlink it.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(osError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // The flush has to come before Save's rename; otherwise a crash could leave the finished name on
  // incomplete content, which later saves would take as already present.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(osError("sync", path, err));
  }
  // Some file systems report a delayed write error only at close, so its result counts as well.
  if (::close(fd) != 0) return base::Fail(osError("close", path, errno));
  return base::Ok();
}

constexpr std::string_view kPartSuffix = ".part";
// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr size_t kHashDigits = 64;

// The name Save writes a file's bytes under before renaming it to the finished path.
std::string partPath(const std::string& path) {
  // The temporary name lies in the same directory as the final path, so the rename stays within
  // one file system and replaces the name in one step.
  return path + "." + base::Uuid::NewV4().String() + std::string(kPartSuffix);
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A name of partPath's form: "<64 hex digits><extension>.<UUID>.part". A finished file never has it, not even one
// whose extension were ".part".
bool isPartName(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  constexpr size_t kId = base::Uuid::kTextSize;
  // With a UUID text of 36 characters the least length is 64 + 2 + 1 + 36 = 103. This bound also
  // keeps the later substr calls and name[kHashDigits] within the text.
  if (name.size() < kHashDigits + 2 + 1 + kId) return false;  // the hash, an extension of a dot and more, ".", the id
  const std::string_view id = name.substr(name.size() - kId);
  auto parsed = base::Uuid::Parse(id);
  // Comparing with the text written back admits only the canonical spelling, which is the one
  // partPath produces.
  if (!parsed || parsed->String() != id) return false;
  name.remove_suffix(kId);
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  return isLowerHex(name.substr(0, kHashDigits)) && name[kHashDigits] == '.' && name.size() > kHashDigits + 1;
}

// A save that a crash or a kill interrupted leaves its temporary file behind, under a name no later save uses:
// such files are removed when the store opens, before this process saves anything, and no other process saves
// here (the data directory's lock admits one gateway). Only regular files of that form go; what cannot be removed
// stays.
void removeLeftoverParts(const std::string& dir) {
  std::error_code ec;
  // A directory that can't be read, or an error while stepping on, ends the loop quietly; opening
  // the store does not fail because of it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that one file that can't be examined or removed does not stop the
    // clean-up of the rest.
    std::error_code ignored;
    if (!isPartName(it->path().filename().string())) continue;
    // symlink_status looks at the entry itself, so a link with a matching name is seen as a link
    // and kept, whatever it points to.
    if (it->symlink_status(ignored).type() != fs::file_type::regular) continue;
    fs::remove(it->path(), ignored);
  }
}

base::Error notAllowed(const std::string& cause) {
  // The text carries the detail, while the cause lets callers still match the error with
  // Is(ErrMediaPathNotAllowed).
  return base::Error::WithCause(ErrMediaPathNotAllowed.Text() + ": " + cause, ErrMediaPathNotAllowed);
}

}  // namespace

std::string extensionForMime(std::string_view mimeType) {
  // Text that does not parse is looked up as it stands, trimmed and in lower case. An empty type
  // finds nothing in the preferred table and normally ends at ".bin".
  const std::string type = base::AsciiLower(base::TrimSpace(parseMediaType(mimeType).value_or(std::string(mimeType))));
  if (auto it = preferredExtensions().find(type); it != preferredExtensions().end()) return it->second;
  if (auto it = systemExtensions().find(type); it != systemExtensions().end() && !it->second.empty()) {
    return it->second.front();
  }
  return ".bin";
}

base::Result<std::shared_ptr<MediaStore>> newMediaStoreBeside(std::string_view databasePath) {
  const std::string dir = (fs::path(databasePath).parent_path() / "media").string();
  std::error_code ec;
  // A bare "tolm.db" has no parent, so dir is "media" and its own parent is empty; "." stands in,
  // because creating an empty path would be an error.
  fs::create_directories(fs::path(dir).parent_path().empty() ? fs::path(".") : fs::path(dir).parent_path(), ec);
  // The last level is made by mkdir with its mode, so a new directory is at no moment open to
  // others. EEXIST is the normal case on later starts.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  // Received media are private: an existing directory is narrowed to the owner as well.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return base::Fail(base::Error::New("media store: mkdir " + base::Quote(dir) + ": " + ec.message()));
  // Another open during a running save would remove that save's temporary file and make its rename
  // fail.
  removeLeftoverParts(dir);
  return std::make_shared<MediaStore>(dir);
}

base::Result<std::shared_ptr<MediaStore>> NewMediaStore(const core::sqlite::SqliteStore& store) {
  return newMediaStoreBeside(store.Path());
}

base::Result<std::string> MediaStore::Save(std::string_view bytes, std::string_view mimeType) const {
  // The extension is part of the name, so the same bytes saved as image/jpeg and as audio/ogg
  // become two files.
  const std::string path = (fs::path(dir_) / (sha256Hex(bytes) + extensionForMime(mimeType))).string();
  struct stat st{};
  // Two saves of equal content may both get past this test. Each then renames its own temporary
  // file to the same path, and the later one replaces identical bytes.
  if (::stat(path.c_str(), &st) == 0) return path;
  const std::string tmp = partPath(path);
  if (auto written = writeNewFile(tmp, bytes); !written) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::WithCause("media store: write " + base::Quote(tmp) + ": " + written.error().Text(),
                                             written.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::New("media store: rename " + base::Quote(path) + ": " + std::strerror(err)));
  }
  return path;
}

base::Result<std::string> MediaStore::ResolvePath(std::string_view path) const {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return base::Fail(notAllowed(ec.message()));
  // canonical needs an existing target and resolves every link and "..", so the check below sees
  // where the file really lies and not how the path was spelled.
  const fs::path target = fs::canonical(absolute, ec);
  if (ec) return base::Fail(notAllowed("lstat " + absolute.string() + ": " + ec.message()));
  // The root is resolved too; if the data directory were reached through a link, the two paths
  // would otherwise not match. A failure here is the store's own trouble, so it is not reported as
  // a path that is not allowed.
  const fs::path root = fs::canonical(fs::path(dir_), ec);
  if (ec) return base::Fail(base::Error::New("media store dir: " + ec.message()));
  // With root "/d/media", "/d/media/a.jpg" gives "a.jpg", and "/d/media2/x" gives "../media2/x"
  // and is refused, which a plain prefix comparison would miss. The root itself gives "." and is
  // left to the regular-file check.
  const std::string rel = target.lexically_relative(root).string();
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return base::Fail(ErrMediaPathNotAllowed);
  // Only regular files are media: the directory itself, devices and pipes inside it are refused.
  if (!fs::is_regular_file(target, ec)) return base::Fail(notAllowed("not a regular file"));
  return target.string();
}

base::Result<std::string> MediaStore::Read(std::string_view path) const {
  auto resolved = ResolvePath(path);
  if (!resolved) return base::Fail(resolved.error());
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0) {
    return base::Fail(base::Error::New("media path stat: " + std::string(std::strerror(errno))));
  }
  auto tooLarge = [](int64_t n) { return base::Error::New("media file too large: " + std::to_string(n) + " bytes"); };
  // Checked before the reserve below, so an oversize file costs no memory. Exactly 64 MiB is
  // accepted.
  if (st.st_size > kMaxMediaBytes) return base::Fail(tooLarge(st.st_size));
  std::ifstream in(*resolved, std::ios::binary);
  if (!in) return base::Fail(osError("open", *resolved, errno));
  // The file may grow after the size check: never take more than the cap.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, but gcount still holds its
    // bytes. A file of 100000 bytes arrives as 65536 and then 34464.
    out.append(buf.data(), static_cast<size_t>(in.gcount()));
    if (static_cast<int64_t>(out.size()) > kMaxMediaBytes) return base::Fail(tooLarge(static_cast<int64_t>(out.size())));
  }
  // Reaching the end of the file also ends the loop; bad() singles out a real read error.
  if (in.bad()) return base::Fail(osError("read", *resolved, errno));
  return out;
}

}  // namespace tolm::gateway::channel::whatsapp
