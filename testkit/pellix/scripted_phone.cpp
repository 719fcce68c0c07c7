#include "testkit/pellix/scripted_phone.h"

namespace testkit {

ScriptedPhone::ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid)
    : ScriptedPhone(std::move(phone), std::move(lid), pellix::keys::NewKeyPair()) {}

ScriptedPhone::ScriptedPhone(pellix::types::JID phone, pellix::types::JID lid, pellix::keys::KeyPair account_key)
    : phone_(std::move(phone)), lid_(std::move(lid)), account_key_(account_key) {}

}  // namespace testkit
