/*
 * Polls whether the supervising process is still there and requests a shutdown when it is not.
 * StartParentWatchdog reads the environment once and registers a hook; its start action runs
 * watchParent on a thread, and its stop action cancels the context that thread waits on. The
 * thread ends on that cancel or after firing once.
 */
#include "gateway/core/pkg/watchdog/watchdog.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/duration.h"
#include "base/log/logger.h"
#include "gateway/core/pkg/proclive/alive.h"

namespace tolm::gateway::core::watchdog {

int64_t ParseSupervisor(std::string_view raw) {
  std::string_view digits = raw;
  // The sign is taken off by hand because std::from_chars accepts no '+'. "+100" gives 100, while
  // "-7" and " 42" give 0, as does a number too large for int64_t.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (raw.front() == '-') return 0;
  return value > 0 ? value : 0;
}

// A differing parent is enough, even with the supervisor alive: supervisor 100 and parent 200
// means we were reparented. It also covers an id reused by another process.
bool IsOrphaned(std::string_view raw_supervisor, int64_t current_parent, bool supervisor_alive) {
  const int64_t supervisor = ParseSupervisor(raw_supervisor);
  if (supervisor == 0) return false;
  if (current_parent != supervisor) return true;
  return !supervisor_alive;
}

bool processAlive(int64_t pid) { return proclive::IsAlive(pid); }

void watchParent(const base::Context& ctx, const std::string& raw_supervisor, std::chrono::milliseconds interval,
                 const std::function<int64_t()>& parent_id, const std::function<bool(int64_t)>& alive,
                 const std::function<void()>& on_orphaned) {
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    // Advances from the planned time, not from now, so slow checks do not shift the schedule: with
    // a 1 s interval, a check taking 0.2 s still leaves the next one at 2 s.
    next += interval;
    const int64_t parent = parent_id();
    const bool supervisor_alive = alive(ParseSupervisor(raw_supervisor));
    if (!IsOrphaned(raw_supervisor, parent, supervisor_alive)) continue;
    base::log::Default().Error("supervisor is gone — shutting down so no port is left held",
                               {{"supervisor", raw_supervisor},
                                {"reparentedTo", parent},
                                {"supervisorAlive", supervisor_alive}});
    on_orphaned();
    return;
  }
}

void StartParentWatchdog(Lifecycle& lifecycle, Shutdowner& shutdowner, std::chrono::milliseconds interval) {
  const char* env = std::getenv("TOLM_PARENT_PID");
  const std::string raw = env == nullptr ? std::string() : std::string(env);
  if (ParseSupervisor(raw) == 0) return;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Shared because std::function needs copyable callables and std::jthread only moves. Its
  // destructor joins, and the task does not watch the jthread's own stop token, so cancel has to
  // come before the last holder goes. The shutdowner is held by reference and must outlive the
  // task.
  auto task = std::make_shared<std::jthread>();
  lifecycle.Append(Hook{
      .name = "parent watchdog",
      .OnStart =
          [ctx, raw, interval, task, &shutdowner](const base::Context&) -> base::Status {
            *task = std::jthread([ctx, raw, interval, &shutdowner] {
              watchParent(
                  ctx, raw, interval, [] { return static_cast<int64_t>(::getppid()); }, processAlive,
                  [&shutdowner] {
                    if (base::Status s = shutdowner.Shutdown(); !s) {
                      base::log::Default().Error("parent watchdog could not request shutdown",
                                                 {{"error", s.error()}});
                      // Without an orderly stop the process must still end; _Exit does so at once,
                      // skipping destructors and exit handlers.
                      std::_Exit(1);
                    }
                  });
            });
            base::log::Default().Info("parent watchdog armed",
                                      {{"supervisor", raw}, {"interval", base::FormatDuration(interval)}});
            return base::Ok();
          },
      .OnStop =
          [cancel, task](const base::Context&) -> base::Status {
            cancel();
            // The task ends at its next wait; joining is left to the thread's owner at exit.
            return base::Ok();
          },
  });
}

}  // namespace tolm::gateway::core::watchdog
