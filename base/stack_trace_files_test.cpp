// Frames in libraries whose files change on disk while they are loaded, as an update replaces them: a frame is named
// from the file that is mapped, never from the one that now has its path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/stack_trace.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// A folder of its own for the test's copies of the library, removed at the end.
class LibraryFolder {
 public:
  LibraryFolder() {
    std::string pattern = (fs::temp_directory_path() / "trace-lib-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~LibraryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // Puts a copy of `from` at `name` the way an update does: written beside it, then renamed over it.
  fs::path Install(const char* from, const std::string& name) const {
    const fs::path to = path_ / name;
    const fs::path staged = path_ / (name + ".new");
    fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, to);
    return to;
  }

 private:
  fs::path path_;
};

// The text of a trace taken inside the library loaded from `handle`.
std::string TraceInside(void* handle) {
  using Call = void (*)(void (*)(void*), void*);
  auto call = reinterpret_cast<Call>(::dlsym(handle, "tolm_trace_lib_call"));
  if (call == nullptr) return "no entry: " + std::string(::dlerror());
  std::string text;
  call([](void* out) { *static_cast<std::string*>(out) = StackTrace::Here().Text(); }, &text);
  return text;
}

TEST(StackTraceFiles, AFrameInALibraryReplacedOnDiskIsNotNamedFromTheNewFile) {
  LibraryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const fs::path path = folder.Install(TOLM_TRACE_LIB_Old, "libtrace.so");
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  folder.Install(TOLM_TRACE_LIB_New, "libtrace.so");  // before the first trace reads the path

  const std::string text = TraceInside(handle);
  EXPECT_EQ(text.find("TraceLibInnerNew"), std::string::npos) << text;
  EXPECT_NE(text.find("tolm_trace_lib_call"), std::string::npos) << text;
  ::dlclose(handle);
}

TEST(StackTraceFiles, ALibraryReloadedFromAReplacedFileIsNamedFromTheNewFile) {
  LibraryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const fs::path path = folder.Install(TOLM_TRACE_LIB_Old, "libtrace.so");
  void* old_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(old_handle, nullptr) << ::dlerror();
  const std::string before = TraceInside(old_handle);
  EXPECT_NE(before.find("TraceLibInnerOld"), std::string::npos) << before;
  ASSERT_EQ(::dlclose(old_handle), 0);

  folder.Install(TOLM_TRACE_LIB_New, "libtrace.so");
  void* new_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(new_handle, nullptr) << ::dlerror();
  const std::string after = TraceInside(new_handle);
  EXPECT_NE(after.find("TraceLibInnerNew"), std::string::npos) << after;
  EXPECT_EQ(after.find("TraceLibInnerOld"), std::string::npos) << after;
  ::dlclose(new_handle);
}

// Libraries loaded and unloaded by another thread while traces are named: each trace still names its own frames.
TEST(StackTraceFiles, TracesNamedWhileAnotherThreadLoadsAndUnloadsLibraries) {
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::thread loader([&] {
    while (!done.load()) {
      void* handle = ::dlopen(TOLM_TRACE_LIB_New, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return;
      (void)TraceInside(handle);
      ::dlclose(handle);
      loads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200 || loads.load() < 20; ++i) {
    const std::string text = StackTrace::Here().Text();
    ASSERT_NE(text.find("StackTraceFiles_TracesNamedWhileAnotherThreadLoadsAndUnloadsLibraries_Test::TestBody()"),
              std::string::npos)
        << text;
  }
  done.store(true);
  loader.join();
  EXPECT_GE(loads.load(), 20);
}

}  // namespace
}  // namespace base
