#include "base/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unwind.h>
#include <vector>

#include "base/unique_fd.h"

namespace base {

namespace {

struct Walk {
  std::array<uintptr_t, StackTrace::kMaxFrames>* pcs;
  size_t* size;
  size_t skip;
};

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool ReadAt(int fd, void* to, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The file behind a mapping of the process, as /proc/self/maps gives it.
struct MappedFile {
  dev_t dev = 0;
  ino_t inode = 0;
  bool deleted = false;  // its path was removed, or another file put there, since it was mapped
};

// The file mapped at `address`; none for an anonymous mapping or when the maps cannot be read.
std::optional<MappedFile> MappedFileAt(uintptr_t address) {
  std::unique_ptr<FILE, decltype(&std::fclose)> maps(std::fopen("/proc/self/maps", "re"), &std::fclose);
  if (!maps) return std::nullopt;
  char line[4096 + 128];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    unsigned long start = 0, end = 0, inode = 0;
    unsigned major = 0, minor = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %x:%x %lu %n", &start, &end, &major, &minor, &inode, &path_at) < 5) continue;
    if (address < start || address >= end) continue;
    if (inode == 0) return std::nullopt;
    return MappedFile{makedev(major, minor), static_cast<ino_t>(inode),
                      std::string_view(line + path_at).find(" (deleted)") != std::string_view::npos};
  }
  return std::nullopt;
}

// The functions of one object file, from its ELF symbol table alone. The debug information is never read: in our
// builds it is compressed, and naming one frame from it would inflate all of it (hundreds of MB for the gateway).
// The table costs a few bytes per function; the names stay in the file and are read when a frame needs one.
class ObjectSymbols {
 public:
  // None when the file cannot be read or has no symbol table (a stripped library: dladdr names what it exports).
  // With `mapped`, a file at `path` that is not the mapped one (another put at the path since it was loaded, as an
  // update does) is none either: its table would name the old code wrongly.
  static std::unique_ptr<const ObjectSymbols> Load(const char* path, const MappedFile* mapped) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    if (mapped != nullptr) {
      struct stat file {};
      // A file system stacked on another (overlay) gives its own device for the path and the lower one's in the maps:
      // only another inode on the same device says that the file is another one.
      if (::fstat(fd.get(), &file) != 0 || (file.st_dev == mapped->dev && file.st_ino != mapped->inode)) return nullptr;
    }
    Elf64_Ehdr header{};
    if (!ReadAt(fd.get(), &header, sizeof header, 0) ||
        std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0) {
      return nullptr;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return nullptr;
    const auto symtab = std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) {
      return s.sh_type == SHT_SYMTAB && s.sh_entsize == sizeof(Elf64_Sym);
    });
    if (symtab == sections.end() || symtab->sh_link >= sections.size()) return nullptr;
    const Elf64_Shdr& strtab = sections[symtab->sh_link];
    auto out = std::unique_ptr<ObjectSymbols>(new ObjectSymbols(std::move(fd), strtab.sh_offset, strtab.sh_size));
    // Read in slices, so that a large table costs the index it makes and no more.
    constexpr size_t kSlice = 4096;
    std::vector<Elf64_Sym> slice(kSlice);
    const uint64_t count = symtab->sh_size / sizeof(Elf64_Sym);
    for (uint64_t at = 0; at < count; at += kSlice) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlice, count - at));
      if (!ReadAt(out->fd_.get(), slice.data(), n * sizeof(Elf64_Sym), symtab->sh_offset + at * sizeof(Elf64_Sym))) {
        return nullptr;
      }
      for (size_t i = 0; i < n; ++i) {
        const Elf64_Sym& s = slice[i];
        const unsigned type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
            s.st_name == 0 || s.st_name >= strtab.sh_size) {
          continue;
        }
        out->functions_.push_back({s.st_value, s.st_size, s.st_name});
      }
    }
    std::sort(out->functions_.begin(), out->functions_.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
    out->functions_.shrink_to_fit();
    return out;
  }

  // The mangled name of the function that holds `address` (as the file places it, before the object was moved to
  // where it is loaded); empty when none does.
  std::string NameAt(uint64_t address) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint64_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) return {};
    const auto next = it;
    --it;
    // A function without a size (hand-written assembly) reaches to the next one.
    const uint64_t end = it->size != 0 ? it->start + it->size : (next != functions_.end() ? next->start : 0);
    if (address >= end) return {};
    return ReadName(it->name);
  }

 private:
  struct Function {
    uint64_t start, size;
    uint32_t name;  // offset into the string table
  };

  ObjectSymbols(UniqueFd fd, uint64_t strtab_offset, uint64_t strtab_size)
      : fd_(std::move(fd)), strtab_offset_(strtab_offset), strtab_size_(strtab_size) {}

  std::string ReadName(uint64_t offset) const {
    std::string name;
    char chunk[256];
    while (offset < strtab_size_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, strtab_size_ - offset));
      const ssize_t n = ::pread(fd_.get(), chunk, want, static_cast<off_t>(strtab_offset_ + offset));
      if (n <= 0) return {};
      const std::string_view got(chunk, static_cast<size_t>(n));
      const size_t end = got.find('\0');
      name.append(got.substr(0, end));
      if (end != std::string_view::npos) return name;
      offset += static_cast<uint64_t>(n);
    }
    return {};  // not terminated: not a name
  }

  UniqueFd fd_;  // read with pread only, so threads share it
  uint64_t strtab_offset_, strtab_size_;
  std::vector<Function> functions_;  // sorted by start
};

// The symbol tables of the objects that frames have fallen in, each loaded once, on the first frame in it, and kept
// for the process: loading is one read of the table, so threads that need the same one wait for it rather than each
// reading it again.
class Symbolizer {
 public:
  // The full, demangled name of the function that holds `pc`; empty when no symbol places it.
  std::string FunctionAt(uintptr_t pc) {
    Dl_info info{};
    link_map* object = nullptr;
    if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0) return {};
    if (object != nullptr) {
      // The program itself has no name in its link map; /proc/self/exe is the file it runs from, even once replaced.
      // A library's path may name another file by now: its mapping says which file it was loaded from.
      const bool program = object->l_name[0] == '\0';
      const std::optional<MappedFile> mapped = program ? std::nullopt : MappedFileAt(pc);
      const ObjectSymbols* symbols = nullptr;
      if (program) {
        symbols = For("/proc/self/exe", nullptr);
      } else if (mapped && !mapped->deleted) {
        symbols = For(object->l_name, &*mapped);
      }
      if (symbols != nullptr) {
        if (std::string name = symbols->NameAt(pc - object->l_addr); !name.empty()) return Demangled(name.c_str());
      }
    }
    // A library without its symbol table still names what it exports.
    if (info.dli_sname != nullptr) return Demangled(info.dli_sname);
    return {};
  }

 private:
  // A path and the file it was mapped from: a library reloaded from a new file at the same path is another entry.
  using Key = std::tuple<std::string, dev_t, ino_t>;

  const ObjectSymbols* For(const char* path, const MappedFile* mapped) {
    Key key{path, mapped != nullptr ? mapped->dev : 0, mapped != nullptr ? mapped->inode : 0};
    std::lock_guard lock(mu_);
    auto [it, fresh] = objects_.try_emplace(std::move(key));
    if (fresh) it->second = ObjectSymbols::Load(path, mapped);
    return it->second.get();
  }

  std::mutex mu_;
  // By file; none for one without a readable table. Guarded by mu_; an entry, once made, is never changed.
  std::map<Key, std::unique_ptr<const ObjectSymbols>> objects_;
};

Symbolizer& Symbols() {
  static Symbolizer symbolizer;
  return symbolizer;
}

// The object file that holds `pc`; empty when none does.
std::string ObjectName(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return {};
}

}  // namespace

StackTrace StackTrace::Here(size_t skip) noexcept {
  StackTrace trace;
  Walk walk{&trace.pcs_, &trace.size_, skip + 1};  // Here's own frame first
  _Unwind_Backtrace(
      [](_Unwind_Context* ctx, void* arg) -> _Unwind_Reason_Code {
        auto& w = *static_cast<Walk*>(arg);
        if (w.skip > 0) {
          --w.skip;
          return _URC_NO_REASON;
        }
        if (*w.size == w.pcs->size()) return _URC_END_OF_STACK;
        const uintptr_t pc = _Unwind_GetIP(ctx);
        if (pc == 0) return _URC_END_OF_STACK;
        (*w.pcs)[(*w.size)++] = pc;
        return _URC_NO_REASON;
      },
      &walk);
  return trace;
}

std::string StackTrace::Text() const {
  std::string out;
  size_t line = 0;
  for (const uintptr_t pc : Frames()) {
    // A return address is just past its call, which may be a function's last instruction: the call is the byte
    // before it.
    const uintptr_t call = pc - 1;
    const std::string function = Symbols().FunctionAt(call);
    if (!function.empty()) {
      out += fmt::format("{:2}# {}\n", line++, function);
      continue;
    }
    const std::string object = ObjectName(call);
    out += object.empty() ? fmt::format("{:2}# {:#x}\n", line++, pc)
                          : fmt::format("{:2}# {:#x} in {}\n", line++, pc, object);
  }
  return out;
}

}  // namespace base
