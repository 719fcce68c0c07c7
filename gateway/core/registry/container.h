// The application container: providers built once on first need, named groups, decorations (the run-mode overlay),
// invocations in module order, start hooks in order under one start deadline, stop hooks in reverse under one stop
// deadline, and a shutdown handle. Its own report lines go to standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/type_name.h"

namespace tolm::gateway::core {

using HookFunc = std::function<base::Status(const base::Context&)>;

// A start action, a stop action or both; each gets its phase's deadline as its context.
struct Hook {
  std::string name;
  HookFunc OnStart;
  HookFunc OnStop;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void Append(Hook hook) = 0;
  // Ends when the stop begins, before the first stop action runs: work started in the background that must not
  // begin during a stop (which may take long while earlier stop actions wait) watches it. Never ends by default.
  virtual base::Context Stopping() const { return base::Context::Background(); }
};

// Through this a component asks for an orderly stop (the parent watchdog does).
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual base::Status Shutdown() = 0;
};

class Container;
// A container option: registers providers, group members, decorations or invocations.
using Option = std::function<void(Container&)>;

// A named group of options; the name shows only in the container's reports.
Option Module(std::string name, std::vector<Option> options);

struct ContainerTimeouts {
  std::chrono::steady_clock::duration start = std::chrono::seconds(15);
  std::chrono::steady_clock::duration stop = std::chrono::seconds(30);
};

class Container final : public Lifecycle, public Shutdowner {
 public:
  // report receives each report line (without line feed); by default they go to standard error.
  explicit Container(ContainerTimeouts timeouts = {}, std::function<void(const std::string&)> report = {});
  ~Container() override;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  void Apply(const Option& option) { option(*this); }

  // The constructor of T, called at most once, the first time something asks for T.
  template <class T>
  void Provide(std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor);
  // Replaces the constructor of T for every consumer; the replaced one is never called.
  template <class T>
  void Decorate(std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor);
  // Adds a member to the named group of T values.
  template <class T>
  void Group(std::string group, std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor);
  // Queues a function to call while the graph is built, after the invocations queued before it.
  void Invoke(std::string name, std::function<base::Status(Container&)> fn);

  template <class T>
  base::Result<std::shared_ptr<T>> Get();
  // Every member of the group, after all contributing providers ran in registration order.
  template <class T>
  base::Result<std::vector<std::shared_ptr<T>>> GetGroup(const std::string& group);

  Lifecycle& lifecycle() { return *this; }
  Shutdowner& shutdowner() { return *this; }

  void Append(Hook hook) override;
  base::Context Stopping() const override { return stopping_; }
  base::Status Shutdown() override;

  // Build, start, wait for a stop request (Shutdown, SIGINT, SIGTERM), stop. Returns the exit status: 0 after an
  // orderly stop, 1 when the build, the start or the stop failed.
  int Run();

  // The steps of Run, for tests and for callers that wait themselves.
  base::Status Build();
  base::Status Start();
  // Blocks until Shutdown is called or a stop signal arrives (when signals are watched).
  void Wait();
  base::Status Stop();

  // Stop signals (SIGINT, SIGTERM) must be blocked in every thread before any thread starts, so that the
  // container's own waiter receives them. The program entry calls this first.
  static void BlockStopSignals();

 private:
  using Erased = std::function<base::Result<std::shared_ptr<void>>(Container&)>;
  struct Provider {
    std::string module;
    std::string type;
    Erased ctor;
    std::shared_ptr<void> instance;
    bool building = false;
  };
  struct GroupMember {
    std::string module;
    Erased ctor;
  };

  void ProvideErased(std::type_index type, std::string type_name, Erased ctor, bool decorate);
  void GroupErased(std::type_index type, std::string group, std::string type_name, Erased ctor);
  base::Result<std::shared_ptr<void>> GetErased(std::type_index type, const std::string& type_name);
  base::Result<std::vector<std::shared_ptr<void>>> GetGroupErased(std::type_index type, const std::string& group);
  base::Status RunAction(const std::string& what, const Hook& hook, const HookFunc& fn, const base::Context& ctx);
  void Report(const std::string& line);

  ContainerTimeouts timeouts_;
  std::function<void(const std::string&)> report_;
  std::string module_;  // the module whose options are being applied
  std::map<std::type_index, Provider> providers_;
  std::map<std::pair<std::type_index, std::string>, std::vector<GroupMember>> groups_;
  std::map<std::pair<std::type_index, std::string>, std::vector<std::shared_ptr<void>>> built_groups_;
  std::vector<std::pair<std::string, std::function<base::Status(Container&)>>> invocations_;
  std::vector<Hook> hooks_;
  size_t started_ = 0;  // hooks counted as started
  // Ended by Stop, and by a failed Start before its roll-back.
  base::Context stopping_;
  base::CancelFunc beginStop_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  std::string stop_reason_;

  friend Option Module(std::string name, std::vector<Option> options);
};

namespace detail {
// A typed constructor as the container keeps it.
template <class T>
auto EraseCtor(std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor) {
  return [ctor = std::move(ctor)](Container& c) -> base::Result<std::shared_ptr<void>> {
    auto r = ctor(c);
    if (!r) return base::Fail(r.error());
    return std::shared_ptr<void>(std::move(*r));
  };
}
}  // namespace detail

template <class T>
void Container::Provide(std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor) {
  ProvideErased(typeid(T), std::string(base::TypeName<T>()), detail::EraseCtor(std::move(ctor)), false);
}

template <class T>
void Container::Decorate(std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor) {
  ProvideErased(typeid(T), std::string(base::TypeName<T>()), detail::EraseCtor(std::move(ctor)), true);
}

template <class T>
void Container::Group(std::string group, std::function<base::Result<std::shared_ptr<T>>(Container&)> ctor) {
  GroupErased(typeid(T), std::move(group), std::string(base::TypeName<T>()), detail::EraseCtor(std::move(ctor)));
}

template <class T>
base::Result<std::shared_ptr<T>> Container::Get() {
  auto r = GetErased(typeid(T), std::string(base::TypeName<T>()));
  if (!r) return base::Fail(r.error());
  return std::static_pointer_cast<T>(*r);
}

template <class T>
base::Result<std::vector<std::shared_ptr<T>>> Container::GetGroup(const std::string& group) {
  auto r = GetGroupErased(typeid(T), group);
  if (!r) return base::Fail(r.error());
  std::vector<std::shared_ptr<T>> out;
  for (auto& p : *r) out.push_back(std::static_pointer_cast<T>(p));
  return out;
}

}  // namespace tolm::gateway::core
