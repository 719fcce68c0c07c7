// The processes the shell stops at exit, and the stopping routine: ask each to stop, wait a grace while checking
// liveness, then end by force what still runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/src/platform/pidfd.h"
#include "desktop/src/platform/process.h"

namespace tolm::desktop::sidecars {

inline constexpr std::chrono::milliseconds kShutdownGrace{3000};
inline constexpr std::chrono::milliseconds kShutdownPoll{50};

struct StopTimings {
  std::chrono::milliseconds grace = kShutdownGrace;
  std::chrono::milliseconds poll = kShutdownPoll;
};

// One process to be stopped.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual uint32_t pid() const = 0;
  // Asks the process to stop by itself; best effort.
  virtual void request_shutdown() = 0;
  virtual bool is_alive() const = 0;
  // Ends the process by force; best effort. The handle is released right after.
  virtual void kill() = 0;
};

// A service the shell started: stopped with the line "supervisor:shutdown" on its standard input and SIGTERM.
class SidecarChild final : public ChildHandle {
 public:
  explicit SidecarChild(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}
  uint32_t pid() const override { return child_->pid(); }
  void request_shutdown() override;
  bool is_alive() const override { return child_->Alive(); }
  void kill() override;

 private:
  std::unique_ptr<platform::Child> child_;
};

// A process found by the leftover sweep, held through the handle taken when it was listed, so a later process that
// reuses the id is never touched. It gets no stop request.
class PidHandle final : public ChildHandle {
 public:
  explicit PidHandle(platform::PidFd process) : process_(std::move(process)) {}
  uint32_t pid() const override { return process_.pid(); }
  void request_shutdown() override {}
  bool is_alive() const override { return process_.Alive(); }
  void kill() override;

 private:
  platform::PidFd process_;
};

// Asks every process to stop, checks liveness at once and then every poll interval, and when the grace has passed
// kills what still runs. Returns the ids that had to be killed, in list order.
std::vector<uint32_t> stop_with_grace(std::vector<std::unique_ptr<ChildHandle>> children,
                                      std::chrono::milliseconds grace,
                                      std::chrono::milliseconds poll = kShutdownPoll);

class ChildRegistry {
 public:
  explicit ChildRegistry(StopTimings timings = {}) : timings_(timings) {}

  void register_child(std::unique_ptr<ChildHandle> child);
  // Stops every registered process; later calls find the registry empty and do nothing.
  void shutdown_all();

 private:
  StopTimings timings_;
  std::mutex mu_;  // "child registry mutex": guards children_
  std::vector<std::unique_ptr<ChildHandle>> children_;
};

}  // namespace tolm::desktop::sidecars
