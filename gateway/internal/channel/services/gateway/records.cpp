/*
 * Picks a contact's display name, looping over pointers so that only the returned string is
 * copied.
 */
#include "gateway/internal/channel/services/gateway/records.h"

namespace tolm::gateway::channel::gateway {

std::string IndividualContactInfo::DisplayName() const {
  for (const std::string* name : {&PushName, &FullName, &BusinessName}) {
    if (!name->empty()) return *name;
  }
  return FirstName;
}

}  // namespace tolm::gateway::channel::gateway
