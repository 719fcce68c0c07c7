// What the client announces when it connects: the version, the template payload every connection copies, and the
// device properties sent at registration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace pellix::store {

struct WAVersionContainer {
  uint32_t Primary = 0;
  uint32_t Secondary = 0;
  uint32_t Tertiary = 0;

  // "primary.secondary.tertiary".
  std::string String() const;
  // MD5 of the bytes of String.
  std::array<uint8_t, 16> Hash() const;
  WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion ProtoAppVersion() const;
};

// The version the library announces, and its build hash.
const WAVersionContainer& GetWAVersion();
const std::array<uint8_t, 16>& GetWAVersionHash();

// The process-wide templates. The embedding application may change them (through Update*) before it connects;
// payloads are built from whatever they hold at that moment, and the templates themselves are never handed out.
WAWebProtobufsWa6::ClientPayload BaseClientPayload();
void UpdateBaseClientPayload(const std::function<void(WAWebProtobufsWa6::ClientPayload&)>& change);
WACompanionReg::DeviceProps DeviceProps();
void UpdateDeviceProps(const std::function<void(WACompanionReg::DeviceProps&)>& change);

}  // namespace pellix::store
