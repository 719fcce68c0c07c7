// The primary phone handing a linked device its app-state sync key, as it does after pairing: a protocol message of
// the phone's own device, sent over its Signal session like any other peer message, so that the device can read the
// collections the service keeps under that key.
#pragma once

#include <string>

#include "base/error.h"
#include "pellix/types/jid.h"
#include "testkit/pellix/app_state_service.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace testkit {

// The protocol message that carries the phone's key share.
WAWebProtobufsE2E::Message AppStateKeyShareMessage(const AppStateService& app_state);

// Encrypts that message from `phone` (a device of the account with a session to `device`) and delivers it to
// `device` as a peer message with this id.
base::Status ShareAppStateKeys(ScriptedService& service, FakeDevice& phone, const pellix::types::JID& device,
                               const AppStateService& app_state, const std::string& id);

}  // namespace testkit
