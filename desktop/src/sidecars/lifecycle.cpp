#include "desktop/src/sidecars/lifecycle.h"

#include <signal.h>

#include <thread>

#include "desktop/src/lib/shell_log.h"

namespace tolm::desktop::sidecars {

namespace {
constexpr std::string_view kStopLine = "supervisor:shutdown\n";
}

void SidecarChild::request_shutdown() {
  (void)child_->WriteStdin(kStopLine);
  // The gateway does not read its input; it stops on the signal.
  (void)child_->Signal(SIGTERM);
}

void SidecarChild::kill() { (void)child_->Signal(SIGKILL); }

// How long a forced stop of a leftover waits for the process to be gone.
constexpr int kKillSettleMs = 1000;

void PidHandle::kill() {
  // A leftover is swept so that the boot that follows finds its port and lock free: wait until the kernel has
  // actually ended it, which a signal alone does not promise.
  if (process_.Signal(SIGKILL)) (void)process_.WaitExit(kKillSettleMs);
}

std::vector<uint32_t> stop_with_grace(std::vector<std::unique_ptr<ChildHandle>> children,
                                      std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  for (auto& c : children) c->request_shutdown();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(children, [](const auto& c) { return !c->is_alive(); });
    if (children.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      std::vector<uint32_t> killed;
      for (const auto& c : children) killed.push_back(c->pid());
      for (auto& c : children) c->kill();
      return killed;
    }
    std::this_thread::sleep_for(poll);
  }
}

void ChildRegistry::register_child(std::unique_ptr<ChildHandle> child) {
  std::lock_guard lock(mu_);
  children_.push_back(std::move(child));
}

void ChildRegistry::shutdown_all() {
  std::vector<std::unique_ptr<ChildHandle>> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  if (children.empty()) return;
  auto logger = log::Target(log::kLifecycle);
  logger->info("tolm-shell: shutting down — SIGTERM to {} sidecar process(es)", children.size());
  for (uint32_t pid : stop_with_grace(std::move(children), timings_.grace, timings_.poll)) {
    logger->warn("tolm-shell: sidecar pid {} ignored SIGTERM within the grace — SIGKILLed", pid);
  }
}

}  // namespace tolm::desktop::sidecars
