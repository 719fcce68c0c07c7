// The update channel: the environment's choice, else the data directory's "update-channel" file, else "stable".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolm::desktop::updater {

inline constexpr const char* kChannelVariable = "TOLM_UPDATE_CHANNEL";
inline constexpr const char* kChannelFile = "update-channel";

// `env` is the variable's value when it is set and valid text.
std::string update_channel(const std::optional<std::string>& env, const std::filesystem::path& data_dir);

// The variable as update_channel takes it.
std::optional<std::string> ChannelFromEnvironment();

}  // namespace tolm::desktop::updater
