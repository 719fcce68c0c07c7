// What registering for push notifications needs from the embedding program.
#pragma once

#include <map>
#include <string>

namespace pellix {

// Supplies the attributes of the push "config" node.
class PushConfig {
 public:
  virtual ~PushConfig() = default;
  virtual std::map<std::string, std::string> GetPushConfigAttrs() const = 0;
};

}  // namespace pellix
