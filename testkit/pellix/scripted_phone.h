// The account's primary phone as the scripted service plays it: the account's identity key, which signs the identity
// of every device the phone links, and the account's addresses. Pairing drives it.
#pragma once

#include "pellix/types/jid.h"
#include "pellix/util/keys/keys.h"

namespace testkit {

class ScriptedPhone {
 public:
  // A fresh account key; `phone` is the account's user on the user server, `lid` its LID user.
  ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid);
  // The same with a fixed account key.
  ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid, pellix::keys::KeyPair account_key);

  const pellix::keys::KeyPair& AccountKey() const { return account_key_; }
  const pellix::types::JID& Phone() const { return phone_; }
  const pellix::types::JID& LID() const { return lid_; }

 private:
  pellix::types::JID phone_;
  pellix::types::JID lid_;
  pellix::keys::KeyPair account_key_;
};

}  // namespace testkit
