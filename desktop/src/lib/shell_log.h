// The shell's one logging facility: one logger per log target, all writing to the same process-wide sinks.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace tolm::desktop::log {

inline constexpr std::string_view kSetup = "tolm_desktop_lib";
inline constexpr std::string_view kSidecars = "tolm_desktop_lib::sidecars";
inline constexpr std::string_view kLifecycle = "tolm_desktop_lib::sidecars::lifecycle";
inline constexpr std::string_view kReaper = "tolm_desktop_lib::sidecars::reaper";
inline constexpr std::string_view kBoot = "tolm_desktop_lib::commands::boot";
inline constexpr std::string_view kUpdater = "tolm_desktop_lib::updater";
// The console pages' own lines, which they send through the log module.
inline constexpr std::string_view kWebview = "webview";

// The logger of a target; every level passes unless the sinks filter.
std::shared_ptr<spdlog::logger> Target(std::string_view target);

// Adds or removes an output of every target (the shell's log file, the console, a test's capture).
void AddSink(spdlog::sink_ptr sink);
void RemoveSink(const spdlog::sink_ptr& sink);

}  // namespace tolm::desktop::log
