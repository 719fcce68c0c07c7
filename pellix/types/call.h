// Call metadata filled from call nodes.
#pragma once

#include <string>

#include "base/time.h"
#include "pellix/types/jid.h"

namespace pellix::types {

struct BasicCallMeta {
  JID From;
  base::Time Timestamp;
  JID CallCreator;
  JID CallCreatorAlt;  // the creator in the other address space
  std::string CallID;
  JID GroupJID;  // set for group calls
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

}  // namespace pellix::types
