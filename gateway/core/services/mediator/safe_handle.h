// Running one event handler so that an exception thrown out of it ends as an error value, not as the task's end.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/error.h"
#include "base/log/logger.h"
#include "base/type_name.h"

namespace tolm::gateway::core::mediator::detail {

// The text of the exception being handled, as a panic value prints.
inline std::string panicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// Calls handler.Handle(ctx, event); a thrown exception is logged under `message` with the keys event, handler and
// panic, and becomes the error "handler panicked: <value>".
template <class Handler, class Event>
base::Status safeHandle(const base::log::Logger& log, std::string_view message, const base::Context& ctx,
                        Handler& handler, const Event& event) {
  try {
    return handler.Handle(ctx, event);
  } catch (...) {
    const std::string value = panicValue();
    log.Error(message, {{"event", event.GetEventName()},
                        {"handler", base::DemangledName(typeid(handler))},
                        {"panic", value}});
    return base::Fail(base::Error::New("handler panicked: " + value));
  }
}

}  // namespace tolm::gateway::core::mediator::detail
