#include "gateway/core/types/events/unmarshal_domain_event.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tolm::gateway::core {

std::string eventTypeName(const DomainEventI& event) {
  const char* mangled = typeid(event).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace tolm::gateway::core
