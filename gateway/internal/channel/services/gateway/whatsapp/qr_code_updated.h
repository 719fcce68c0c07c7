// The body of each stored pairing-code event: the payload of its special platform event.
#pragma once

#include <string>
#include <tuple>

#include "base/json/record.h"

namespace tolm::gateway::channel::whatsapp {

struct WhatsAppQRCodeUpdated {
  std::string Code;

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "Code", .key = "code", .member = &WhatsAppQRCodeUpdated::Code, .rules = "required"}};
  }
};

}  // namespace tolm::gateway::channel::whatsapp
