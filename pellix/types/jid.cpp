/*
 * Converts addresses between text, SQLite values and the JID record, and derives Signal addresses,
 * hashes and bot checks from them. Reading from the database runs Scan, UnmarshalText, then
 * ParseJID; writing runs Value, then String. An empty Server marks an empty address throughout,
 * becoming empty text and a database NULL. The fixed addresses are built at static initialization,
 * while the bot table is built on its first use.
 */
#include "pellix/types/jid.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.h"

namespace pellix::types {
namespace {

// Empty pieces are kept and there is at least one result, so callers may read element 0 unchecked:
// "a..b" gives "a", "", "b", and "" gives one empty piece. The views point into the input, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Also used for the agent number, so a bad agent is reported with the same message.
base::Result<int64_t> ParseDevice(std::string_view text) {
  auto n = base::ParseInt64(text);
  if (!n) return base::Fail(base::Error::Wrap("failed to parse device from JID", n.error()));
  return n;
}

const base::Error& kDots = base::Error::Sentinel("unexpected number of dots in JID");
const base::Error& kColons = base::Error::Sentinel("unexpected number of colons in JID");

}  // namespace

std::string SignalProtocolAddress::String() const { return fmt::format("{}:{}", Name, DeviceID); }

base::Result<JID> ParseJID(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, '@');
  JID jid;
  // Text without an at sign is all server, matching what String prints for an address with no
  // user. Empty text therefore succeeds and yields the empty address.
  if (parts.size() == 1) {
    jid.Server = std::string(text);
    return jid;
  }
  std::string_view user = parts[0];
  jid.Server = std::string(parts[1]);
  // The dot must be tested before the colon, because the agent form can hold both; otherwise
  // "123.1:2" would be split into user "123.1" and device 2.
  if (user.find('.') != std::string_view::npos) {
    std::vector<std::string_view> dots = Split(user, '.');
    if (dots.size() != 2) return base::Fail(kDots);
    user = dots[0];
    std::vector<std::string_view> ad = Split(dots[1], ':');
    if (ad.size() > 2) return base::Fail(kColons);
    auto agent = ParseDevice(ad[0]);
    if (!agent) return base::Fail(agent.error());
    jid.RawAgent = static_cast<uint8_t>(*agent);
    // The device is optional after an agent: "123.1" leaves it at 0.
    if (ad.size() == 2) {
      auto device = ParseDevice(ad[1]);
      if (!device) return base::Fail(device.error());
      jid.Device = static_cast<uint16_t>(*device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    std::vector<std::string_view> colons = Split(user, ':');
    if (colons.size() != 2) return base::Fail(kColons);
    user = colons[0];
    auto device = ParseDevice(colons[1]);
    if (!device) return base::Fail(device.error());
    jid.Device = static_cast<uint16_t>(*device);
  }
  jid.User = std::string(user);
  return jid;
}

std::string JID::String() const {
  if (Server.empty()) return {};
  // Once there is an agent the device is printed even when zero, as in "123.1:0@server". This has
  // to come before the device-only form, which would drop the agent.
  if (RawAgent > 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device > 0) return fmt::format("{}:{}@{}", User, Device, Server);
  if (User.empty()) return Server;
  std::string out;
  // One extra byte for the at sign, so the plain form needs at most one allocation.
  out.reserve(User.size() + 1 + Server.size());
  out.append(User).push_back('@');
  out.append(Server);
  return out;
}

// Unlike String, writes agent and device even when both are zero: "123.0:0@server".
std::string JID::ADString() const { return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server); }

// For the four listed servers the server alone decides the result and RawAgent is ignored; it
// counts only for other servers.
uint8_t JID::ActualAgent() const {
  if (Server == HiddenUserServer) return LIDDomain;
  if (Server == HostedServer) return HostedDomain;
  if (Server == HostedLIDServer) return HostedLIDDomain;
  if (Server == DefaultUserServer) return WhatsAppDomain;
  return RawAgent;
}

JID JID::ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }

// Gives 0 for an empty or non-numeric user, so 0 can't be told from a real "0". A number too large
// for 64 bits gives the maximum value.
uint64_t JID::UserInt() const {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(User.data(), User.data() + User.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Only when the whole text is digits does the overflow count; "99...9x" is simply not a number.
    for (const char* p = ptr; p != User.data() + User.size(); ++p) {
      if (*p < '0' || *p > '9') return 0;
    }
    return std::numeric_limits<uint64_t>::max();
  }
  // Parsing stops at the first non-digit, so "12a" yields 12 with input left over; the pointer
  // check turns that into 0.
  if (ec != std::errc() || ptr != User.data() + User.size()) return 0;
  return value;
}

// The agent is appended only when non-zero: "123" stays as it is, while agent 1 gives "123_1". The
// device travels separately in SignalAddress.
std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return fmt::format("{}_{}", User, agent);
}

SignalProtocolAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

// The status address shares the broadcast server but is not a list.
bool JID::IsBroadcastList() const { return Server == BroadcastServer && User != "status"; }

bool JID::IsBot() const {
  // On the user server a bot is recognised by its number, and only with device 0.
  return Server == BotServer || (Server == DefaultUserServer && Device == 0 && IsBotNumber(User));
}

// Parses into a separate value first, so a failure leaves this object unchanged.
base::Status JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed) return base::Fail(parsed.error());
  *this = std::move(*parsed);
  return base::Ok();
}

base::sqlite::Value JID::Value() const {
  if (Server.empty()) return std::monostate{};
  return String();
}

base::Status JID::Scan(const base::sqlite::Value& value) {
  // NULL succeeds without touching the object, so a reused JID keeps its earlier address.
  if (std::holds_alternative<std::monostate>(value)) return base::Ok();
  if (const auto* text = std::get_if<std::string>(&value)) return UnmarshalText(*text);
  if (const auto* blob = std::get_if<base::sqlite::Blob>(&value)) {
    return UnmarshalText(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  }
  // Null, text and blob have been handled above, so only the two numeric kinds remain to be named.
  std::string_view type = std::holds_alternative<int64_t>(value) ? "int64" : "float64";
  return base::Fail(base::Error::New(fmt::format("unsupported type {} for scanning JID", type)));
}

size_t JIDHash::operator()(const JID& jid) const {
  size_t h = std::hash<std::string>{}(jid.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(jid.Server));
  // Packs the numbers into separate bit ranges: agent 1, device 2 and Integrator 3 give
  // 0x100020003.
  mix((size_t(jid.RawAgent) << 32) | (size_t(jid.Device) << 16) | jid.Integrator);
  return h;
}

// Matches two blocks of 11-digit numbers: "1313555" plus four digits, as in 13135550002, and
// "131655500" plus two, as in 13165550064. The length test comes first, so the suffix has a known
// size.
bool IsBotNumber(std::string_view user) {
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (user.size() == 11 && user.starts_with("1313555")) return digits(user.substr(7));
  if (user.size() == 11 && user.starts_with("131655500")) return digits(user.substr(9));
  return false;
}

const JID EmptyJID{};
const JID ServerJID = NewJID("", DefaultUserServer);
const JID GroupServerJID = NewJID("", GroupServer);
const JID StatusBroadcastJID = NewJID("status", BroadcastServer);
const JID PSAJID = NewJID("0", DefaultUserServer);
const JID MuseJID = NewJID("1807055946647697", BotServer);

const std::unordered_map<JID, JID, JIDHash>& BotJIDMap() {
  // Bot id (server "bot") to the bot's phone number (user server). Only the rows known to us; a bot not listed
  // keeps its own address where the map is consulted.
  static const auto* map = [] {
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"867051314767696", "13135550002"},
        {"1061492271844689", "13135550005"},
        {"24232338603080193", "13135550033"},
        {"1175736513679463", "13135559120"},
        {"491811473512352", "13165550064"},
    };
    // Never deleted, so the returned reference stays valid even while other static objects are
    // destroyed at exit. The static initializer runs once, even if the first calls come from
    // several threads.
    auto* m = new std::unordered_map<JID, JID, JIDHash>();
    m->reserve(206);
    for (auto [bot, phone] : kRows) m->emplace(NewJID(std::string(bot), BotServer), NewJID(std::string(phone), DefaultUserServer));
    return m;
  }();
  return *map;
}

}  // namespace pellix::types
