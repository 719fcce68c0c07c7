// One delivered event: a reference to a freshly built record of one of the event types, recognised by its type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace pellix::events {

namespace detail {
// "pellix::events::Message" for that type, from the compiler's function signature.
template <class T>
constexpr std::string_view QualifiedTypeName() {
  constexpr std::string_view p = __PRETTY_FUNCTION__;
  constexpr size_t start = p.find("T = ") + 4;
  constexpr size_t end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}
}  // namespace detail

// Cheap to copy; copies share the record. Handlers may keep it.
class Event {
 public:
  template <class T>
  Event(std::shared_ptr<T> record)  // NOLINT: implicit, so any event record converts
      : record_(std::move(record)), type_(typeid(T)), name_(detail::QualifiedTypeName<T>()) {}

  template <class T>
  static Event Make(T record) {
    return Event(std::make_shared<T>(std::move(record)));
  }

  // The record when it is a T, else null.
  template <class T>
  T* As() const {
    return type_ == std::type_index(typeid(T)) ? static_cast<T*>(record_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return type_ == std::type_index(typeid(T));
  }
  std::type_index Type() const { return type_; }
  // The record type's innermost namespace and name joined by ".", e.g. "events.Message", for log lines.
  std::string TypeName() const {
    std::string_view name = name_;
    size_t last = name.rfind("::");
    if (last == std::string_view::npos) return std::string(name);
    size_t prev = name.rfind("::", last - 1);
    std::string_view tail = name.substr(prev == std::string_view::npos ? 0 : prev + 2);
    std::string out(tail.substr(0, tail.find("::")));
    out.append(".").append(tail.substr(tail.find("::") + 2));
    return out;
  }

 private:
  std::shared_ptr<void> record_;
  std::type_index type_;
  std::string_view name_;
};

}  // namespace pellix::events
