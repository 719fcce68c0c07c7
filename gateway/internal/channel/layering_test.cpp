// Imports point one way: the projectors use the repositories and the records; the repositories and the history
// mapper, which write the same records, use nothing of the projectors' folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolm::gateway::channel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> includesOf(const fs::path& file, const std::string& prefix) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#include \"" + prefix)) out.push_back(line);
  }
  return out;
}

TEST(ChannelLayering, RepositoriesAndTheHistoryMapperIncludeNothingOfTheProjections) {
  const fs::path root = fs::path(TOLM_SOURCE_DIR) / "gateway/internal/channel";
  const std::vector<fs::path> dirs{root / "repositories", root / "services/gateway/whatsapp/mapper"};
  size_t files = 0;
  for (const auto& dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      EXPECT_EQ(includesOf(entry.path(), "gateway/internal/channel/projections/"), std::vector<std::string>{})
          << entry.path();
    }
  }
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace tolm::gateway::channel
