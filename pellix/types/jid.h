// The address of everything the client talks to or about: users (by phone number or LID), their devices, groups,
// broadcast lists, newsletters, bots and the service itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/sqlite/value.h"
#include "pellix/types/servers.h"

namespace pellix::types {

// A Signal-protocol address: a name and a device id. Its text form is "name:device".
struct SignalProtocolAddress {
  std::string Name;
  std::uint32_t DeviceID = 0;

  std::string String() const;
  friend bool operator==(const SignalProtocolAddress&, const SignalProtocolAddress&) = default;
};

// A value type; equal only when all five parts are equal.
struct JID {
  std::string User;
  std::uint8_t RawAgent = 0;
  std::uint16_t Device = 0;
  std::uint16_t Integrator = 0;  // set only for interop addresses read from binary nodes; never in the text form
  std::string Server;

  // "", "server", "user@server", "user:device@server" or "user.agent:device@server".
  std::string String() const;
  // Always "user.agent:device@server", agent and device written even when 0.
  std::string ADString() const;
  // The agent the server implies (lid, hosted, hosted.lid and the user server), else RawAgent.
  std::uint8_t ActualAgent() const;
  // The same address without agent and device.
  JID ToNonAD() const;
  // User as an unsigned decimal number: 0 when it is not one, the largest value when it overflows.
  std::uint64_t UserInt() const;
  // User, or "user_agent" when the effective agent is not 0.
  std::string SignalAddressUser() const;
  SignalProtocolAddress SignalAddress() const;

  bool IsBroadcastList() const;
  bool IsBot() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsZero() const { return Server.empty(); }

  // Text form as bytes; an empty address gives empty text.
  std::string MarshalText() const { return String(); }
  // Parses text into this address; on error the address is left as it was.
  base::Status UnmarshalText(std::string_view text);

  // Database forms: NULL for the empty address, else the text form. Scan leaves the address unchanged for NULL and
  // on any error.
  base::sqlite::Value Value() const;
  base::Status Scan(const base::sqlite::Value& value);

  friend bool operator==(const JID&, const JID&) = default;
};

// Parses the text form. The three failures are "unexpected number of dots in JID", "unexpected number of colons in
// JID" and "failed to parse device from JID: <cause>".
base::Result<JID> ParseJID(std::string_view text);

// A new address with agent, device and integrator 0.
inline JID NewJID(std::string user, std::string_view server) { return JID{std::move(user), 0, 0, 0, std::string(server)}; }

struct JIDHash {
  std::size_t operator()(const JID& jid) const;
};

// Named addresses.
extern const JID EmptyJID;
extern const JID ServerJID;
extern const JID GroupServerJID;
extern const JID StatusBroadcastJID;
extern const JID PSAJID;
extern const JID MuseJID;

// Bot address to that bot's phone-number address; filled once at start and read-only afterwards.
const std::unordered_map<JID, JID, JIDHash>& BotJIDMap();
// The whole user text is a bot's phone number: 1313555 and four digits, or 131655500 and two digits.
bool IsBotNumber(std::string_view user);

}  // namespace pellix::types

// JSON carries an address as a string in its text form; "" is the empty address.
template <>
struct base::json::Codec<pellix::types::JID> {
  static base::Status Write(Writer& w, const pellix::types::JID& v) {
    w.String(v.String());
    return base::Ok();
  }
  static base::Status Read(const Input& in, pellix::types::JID& v) {
    if (in.IsNull()) return base::Ok();
    if (in.kind() != Kind::kString) return Mismatch(in, "types.JID");
    return v.UnmarshalText(in.String());
  }
  static bool IsEmpty(const pellix::types::JID& v) { return v.IsEmpty(); }
};

template <>
struct std::hash<pellix::types::JID> {
  std::size_t operator()(const pellix::types::JID& jid) const { return pellix::types::JIDHash{}(jid); }
};
