// The vCard a shared contact carries.
#pragma once

#include <string>

#include "gateway/internal/channel/services/gateway/content.h"

namespace tolm::gateway::channel::whatsapp {

// A vCard 3.0 of five to seven lines joined by line feeds (organisation and email only when given). Text values are
// escaped, so a line break or separator in a name stays part of that name and cannot add a property.
std::string buildVCardFromInfo(const gateway::SendContactInfo& contact);

}  // namespace tolm::gateway::channel::whatsapp
