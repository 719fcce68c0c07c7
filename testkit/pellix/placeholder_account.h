// A signed account identity with placeholder signatures, for device records that tests and benchmarks save: the
// store refuses to save a device without one, and nothing reads the signatures back.
#pragma once

#include <memory>
#include <string>

#include "waAdv/WAAdv.pb.h"

namespace testkit {

inline std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> PlaceholderAccount(std::string details = "details") {
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details(std::move(details));
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 'd'));
  return account;
}

}  // namespace testkit
