// Every mutex of the shell says beside it what it guards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(MutexComments, EveryMutexOfTheShellSaysWhatItGuards) {
  // Matches a declaration that has its line to itself and leaves whatever follows the semicolon in
  // group 3. For "mutable std::shared_mutex mu_;  // guards x" that group is "  // guards x".
  const std::regex declaration(R"(^\s*(mutable\s+)?std::(shared_|recursive_)?mutex\s+\w+\s*;(.*)$)");
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(TOLM_DESKTOP_SOURCE_DIR)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".h" && p.extension() != ".cpp")) continue;
    std::ifstream in(p);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      if (!std::regex_match(line, m, declaration)) continue;
      ++seen;
      // Only the rest of the same line counts, not a comment above the declaration. A bare
      // "std::mutex mu_;" leaves this empty and fails both checks below.
      const std::string rest = m[3];
      EXPECT_NE(rest.find("// "), std::string::npos) << p.string() << ":" << number << " says nothing";
      EXPECT_TRUE(rest.find("guards") != std::string::npos || rest.find("held") != std::string::npos)
          << p.string() << ":" << number << ": " << line;
    }
  }
  EXPECT_GT(seen, 0u);  // the scan found the shell's mutexes at all
}

}  // namespace
}  // namespace tolm::desktop
