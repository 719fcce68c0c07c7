/*
 * Runs an application's life cycle: options register constructors, group members and invocations;
 * Build runs the invocations, which pull values into being on demand and may append hooks; Start
 * runs the hooks in order, Wait blocks, and Stop runs them in reverse. started_ ties Start to Stop
 * by telling how many hooks have to be undone. The mutex guards only the stop request and its
 * reason, so registration and building must not run concurrently.
 */
#include "gateway/core/registry/container.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "base/duration.h"

namespace tolm::gateway::core {
namespace {

constexpr char kTag[] = "[Tolm] ";

// The phase's deadline has passed (also in the moment before the context's own timer marks it done).
bool Expired(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  return ctx.Done() || (deadline && std::chrono::steady_clock::now() >= *deadline);
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  return base::FormatDuration(std::chrono::steady_clock::now() - since);
}

}  // namespace

// Sets the module name while its options apply, then restores the outer one, so modules can nest.
// In Module("a", {Module("b", ...), x}), what x registers is reported under "a" again, and the
// inner entries under "b", not "a.b".
Option Module(std::string name, std::vector<Option> options) {
  return [name = std::move(name), options = std::move(options)](Container& c) {
    const std::string outer = std::exchange(c.module_, name);
    for (const Option& o : options) o(c);
    c.module_ = outer;
  };
}

Container::Container(ContainerTimeouts timeouts, std::function<void(const std::string&)> report)
    : timeouts_(timeouts), report_(std::move(report)) {
  // Made here rather than in Start, so that Stopping() already returns a usable context while the
  // graph is being built.
  std::tie(stopping_, beginStop_) = base::Context::Background().WithCancel();
}

// Ends the stop signal only; stop actions run through Stop, not from here.
Container::~Container() { beginStop_(); }

void Container::Report(const std::string& line) {
  // A custom receiver gets the bare line; the tag and the line feed are added only for standard
  // error.
  if (report_) {
    report_(line);
    return;
  }
  const std::string out = kTag + line + "\n";
  (void)!::write(2, out.data(), out.size());
}

void Container::ProvideErased(std::type_index type, std::string type_name, Erased ctor, bool decorate) {
  Report(std::string(decorate ? "DECORATE\t" : "PROVIDE\t") + type_name + " <= " +
         (module_.empty() ? "main" : module_));
  // The last registration for a type wins, whether provided or decorated, so a decoration must be
  // applied after the provider it replaces. The instance is cleared too: a value built earlier
  // stays with its holders, and the next request builds a new one.
  providers_[type] = Provider{.module = module_, .type = std::move(type_name), .ctor = std::move(ctor),
                              .instance = nullptr, .building = false};
}

void Container::GroupErased(std::type_index type, std::string group, std::string type_name, Erased ctor) {
  Report("PROVIDE\t" + type_name + "[group = \"" + group + "\"] <= " + (module_.empty() ? "main" : module_));
  groups_[{type, std::move(group)}].push_back(GroupMember{.module = module_, .ctor = std::move(ctor)});
}

void Container::Invoke(std::string name, std::function<base::Status(Container&)> fn) {
  invocations_.emplace_back((module_.empty() ? "" : module_ + ".") + name, std::move(fn));
}

base::Result<std::shared_ptr<void>> Container::GetErased(std::type_index type, const std::string& type_name) {
  auto it = providers_.find(type);
  if (it == providers_.end()) return base::Fail(base::Error::New("missing type: " + type_name));
  Provider& p = it->second;
  if (p.instance) return p.instance;
  if (p.building) return base::Fail(base::Error::New("cycle detected while building " + type_name));
  // Marks the type while its constructor runs. If A asks for B and B asks for A, the second
  // request for A finds the mark and fails instead of recursing without end. The reference p stays
  // valid through nested requests because std::map does not move its entries on insertion.
  p.building = true;
  auto built = p.ctor(*this);
  p.building = false;
  // A failure is not remembered: the next request calls the constructor again. Each level adds its
  // own type and module, so the error shows the chain of requests.
  if (!built) {
    return base::Fail(base::Error::Wrap("could not build arguments for " + type_name + " (" + p.module + ")",
                                        built.error()));
  }
  p.instance = std::move(*built);
  return p.instance;
}

base::Result<std::vector<std::shared_ptr<void>>> Container::GetGroupErased(std::type_index type,
                                                                        const std::string& group) {
  const auto key = std::make_pair(type, group);
  // Once built, the list is fixed; members registered later do not appear in it.
  if (auto it = built_groups_.find(key); it != built_groups_.end()) return it->second;
  std::vector<std::shared_ptr<void>> members;
  // An unknown group gives an empty list, not an error. The list is stored only after every member
  // was built, so after a failure the next request builds all members anew.
  for (GroupMember& m : groups_[key]) {
    auto built = m.ctor(*this);
    if (!built) {
      return base::Fail(base::Error::Wrap("could not build group \"" + group + "\" (" + m.module + ")", built.error()));
    }
    members.push_back(std::move(*built));
  }
  built_groups_[key] = members;
  return members;
}

void Container::Append(Hook hook) { hooks_.push_back(std::move(hook)); }

base::Status Container::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so that Wait cannot miss the request between testing the flag and going
    // to sleep. The flag stays set, so a request made before Wait makes it return at once.
    stop_requested_ = true;
    if (stop_reason_.empty()) stop_reason_ = "shutdown requested";
  }
  cv_.notify_all();
  return base::Ok();
}

base::Status Container::Build() {
  for (auto& [name, fn] : invocations_) {
    Report("INVOKE\t\t" + name);
    // A registration that throws (a conflicting route pattern) is a programming fault: the build fails with it.
    base::Status s = base::Ok();
    try {
      s = fn(*this);
    } catch (const std::exception& e) {
      s = base::Fail(base::Error::New(std::string("panic: ") + e.what()));
    }
    // The first failure ends the build; invocations after it do not run.
    if (!s) {
      Report("ERROR\t\tFailed to build: " + name + ": " + s.error().Text());
      return s;
    }
  }
  return base::Ok();
}

// The action runs on a thread of its own, so that a phase that passes its deadline fails at once even while the
// action goes on.
base::Status Container::RunAction(const std::string& what, const Hook& hook, const HookFunc& fn,
                                  const base::Context& ctx) {
  const auto since = std::chrono::steady_clock::now();
  Report("HOOK " + what + "\t\t" + hook.name + " executing");
  // Shared with the thread, which may outlive this call after a timeout and still set its result.
  // The function and the context are copied into the thread for the same reason.
  auto done = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = done->get_future();
  std::thread([fn, ctx, done] {
    try {
      done->set_value(fn(ctx));
    } catch (const std::exception& e) {
      done->set_value(base::Fail(base::Error::New(std::string("panic: ") + e.what())));
    } catch (...) {
      done->set_value(base::Fail(base::Error::New("panic")));
    }
  }).detach();
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max());
  // On a timeout the action is not stopped, only no longer waited for, and its late result is
  // dropped. The wrapped deadline error lets Stop recognise this case.
  if (result.wait_until(deadline) != std::future_status::ready) {
    Report("HOOK " + what + "\t\t" + hook.name + " failed: " + base::kDeadlineExceeded.Text());
    return base::Fail(base::Error::Wrap(what + " hook " + hook.name, base::kDeadlineExceeded));
  }
  base::Status s = result.get();
  if (!s) {
    Report("HOOK " + what + "\t\t" + hook.name + " failed in " + Elapsed(since) + ": " + s.error().Text());
    return s;
  }
  Report("HOOK " + what + "\t\t" + hook.name + " called, ran in " + Elapsed(since));
  return base::Ok();
}

base::Status Container::Start() {
  // A container started again after a stop gets a stop signal of its own.
  if (stopping_.Done()) std::tie(stopping_, beginStop_) = base::Context::Background().WithCancel();
  auto [ctx, cancel] = base::Context::Background().WithTimeout(timeouts_.start);
  base::Status outcome = base::Ok();
  // Hooks without a start action are counted too, so their stop actions still run later. If the
  // hook at index 2 fails, started_ stays 2 and the roll-back covers 1 and 0, but not the failed
  // hook itself.
  for (started_ = 0; started_ < hooks_.size(); ++started_) {
    const Hook& hook = hooks_[started_];
    if (!hook.OnStart) continue;
    if (Expired(ctx)) {
      outcome = base::Fail(base::Error::Wrap("OnStart", base::kDeadlineExceeded));
      break;
    }
    if (base::Status s = RunAction("OnStart", hook, hook.OnStart, ctx); !s) {
      outcome = s;
      break;
    }
  }
  // Catches a deadline that passes just as the last action succeeds. started_ then equals the
  // number of hooks, so all of them are rolled back.
  if (outcome && Expired(ctx)) outcome = base::Fail(base::Error::Wrap("OnStart", base::kDeadlineExceeded));
  if (outcome) {  // every start action succeeded
    // Also ends the context the start actions received, so work that goes on after the start must
    // not depend on it.
    cancel();
    Report("RUNNING");
    return base::Ok();
  }
  Report("ERROR\t\tFailed to start: " + outcome.error().Text());
  beginStop_();
  // Roll back what started, within what remains of the start deadline.
  for (size_t i = started_; i-- > 0;) {
    const Hook& hook = hooks_[i];
    if (!hook.OnStop) continue;
    // With the default 15 s, a start that fails after 4 s leaves 11 s for this loop; one that
    // failed by running out of time rolls nothing back.
    if (Expired(ctx)) break;
    if (base::Status s = RunAction("OnStop", hook, hook.OnStop, ctx); !s) {
      Report("ERROR\t\tCouldn't roll back cleanly: " + s.error().Text());
    }
  }
  cancel();
  // Keeps a later Stop from running these stop actions a second time.
  started_ = 0;
  return outcome;
}

void Container::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. A blocked signal stays pending, so one that arrives during the
  // start is picked up once Wait runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Container::Wait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t current;
  // With a null set this only reads the mask. Signals are watched only when both are blocked,
  // since sigtimedwait cannot reliably take an unblocked one; otherwise only Shutdown ends the
  // wait.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  const bool watch_signals = sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1;
  std::unique_lock lock(mu_);
  while (!stop_requested_) {
    if (!watch_signals) {
      cv_.wait(lock);
      continue;
    }
    // Released so that Shutdown can take the lock meanwhile. The condition variable cannot wake
    // sigtimedwait, so the 100 ms tick bounds how long a Shutdown goes unnoticed.
    lock.unlock();
    const timespec tick{.tv_sec = 0, .tv_nsec = 100'000'000};
    const int sig = sigtimedwait(&set, nullptr, &tick);
    lock.lock();
    // A timeout or an interruption returns -1 and just leads to another round. A signal replaces a
    // reason that Shutdown set during the same tick.
    if (sig > 0) {
      stop_requested_ = true;
      stop_reason_ = strsignal(sig);
    }
  }
  const std::string reason = stop_reason_;
  lock.unlock();
  Report(std::string(reason.find("shutdown") == 0 ? "" : "SIGNAL\t\t") + reason);
}

base::Status Container::Stop() {
  // Comes before the first stop action, so background work that watches Stopping() does not begin
  // anything new while the actions run.
  beginStop_();
  auto [ctx, cancel] = base::Context::Background().WithTimeout(timeouts_.stop);
  std::vector<base::Error> failures;
  // The test precedes the decrement: 3 started hooks give 2, 1, 0, and none started gives no pass
  // at all.
  for (size_t i = started_; i-- > 0;) {
    const Hook& hook = hooks_[i];
    if (!hook.OnStop) continue;
    if (Expired(ctx)) {
      failures.push_back(base::Error::Wrap("OnStop", base::kDeadlineExceeded));
      break;
    }
    if (base::Status s = RunAction("OnStop", hook, hook.OnStop, ctx); !s) {
      failures.push_back(s.error());
      // Other failures are collected and the remaining actions still run.
      if (s.error().Is(base::kDeadlineExceeded)) break;  // the actions not yet run are skipped
    }
  }
  cancel();
  started_ = 0;
  if (failures.empty()) return base::Ok();
  base::Error err = failures.size() == 1 ? failures.front() : base::Error::Join(failures);
  Report("ERROR\t\tFailed to stop cleanly: " + err.Text());
  return base::Fail(err);
}

int Container::Run() {
  if (!Build()) return 1;
  // A failed Start has already rolled back, so Stop is not called here.
  if (!Start()) return 1;
  Wait();
  return Stop() ? 0 : 1;
}

}  // namespace tolm::gateway::core
