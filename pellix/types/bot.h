// Bots and their profiles.
#pragma once

#include <string>
#include <vector>

#include "pellix/types/jid.h"

namespace pellix::types {

struct BotListInfo {
  JID BotJID;
  std::string PersonaID;
};

struct BotProfileCommand {
  std::string Name;
  std::string Description;
};

struct BotProfileInfo {
  // Written as types::JID because the member is itself called JID: inside a class a name may not
  // mean the type first and the member afterwards.
  types::JID JID;
  std::string Name;
  std::string Attributes;
  std::string Description;
  std::string Category;
  bool IsDefault = false;
  std::vector<std::string> Prompts;
  std::string PersonaID;
  std::vector<BotProfileCommand> Commands;
  std::string CommandsDescription;
};

}  // namespace pellix::types
