// Optional inputs of the directory operations.
#pragma once

#include <string>
#include <vector>

#include "pellix/types/bot.h"
#include "pellix/types/jid.h"

namespace pellix {

// Extra input of a user-sync query: the personas under which bots are asked, and whether users are asked with their
// privacy tokens.
struct UsyncQueryExtras {
  std::vector<types::BotListInfo> BotListInfo;
  bool IncludePrivacyToken = false;
};

struct GetProfilePictureParams {
  bool Preview = false;
  std::string ExistingID;
  bool IsCommunity = false;
  types::JID CommonGID;
  std::string InviteCode;
  std::string PersonaID;
};

}  // namespace pellix
