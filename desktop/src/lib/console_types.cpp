/*
 * Writes the console's records and enumerations as compact JSON, built by hand so that key order
 * and spelling are fixed here. The enumeration strings come from JsonName, and free text passes
 * through AppendJsonString, which adds the quotes and escapes. Larger records are put together
 * from the text of their parts, so a nested value reads the same as it does alone. One reader goes
 * the other way and turns a JSON argument into a precondition id or an error text.
 */
#include "desktop/src/lib/console_types.h"

#include <fmt/format.h>

#include "base/json/utf8.h"

namespace tolm::desktop {

// Once the kinds are known to be equal, testing a.kind covers both sides. Down for the daemon and
// Down for the gateway differ, so moving from one to the other counts as a change.
bool operator==(const SupervisionState& a, const SupervisionState& b) {
  if (a.kind != b.kind) return false;
  return a.kind == SupervisionState::Kind::Healthy || a.sidecar == b.sidecar;
}

// A two-way test: whatever is not Daemon reads as "gateway", so a further enumerator needs its own
// case here and in DebugText.
std::string_view JsonName(SidecarService v) { return v == SidecarService::Daemon ? "daemon" : "gateway"; }
std::string_view JsonName(Remedy) { return "releaseDataDirLock"; }
std::string_view JsonName(TitleBar v) { return v == TitleBar::Overlay ? "overlay" : "native"; }
std::string_view JsonName(SystemPreconditionId) { return "FULL_DISK_ACCESS"; }
std::string_view JsonName(RepairAvailability v) {
  return v == RepairAvailability::Available ? "AVAILABLE" : "NO_APP_IDENTITY";
}
std::string_view JsonName(SupervisionState::Kind v) {
  switch (v) {
    case SupervisionState::Kind::Healthy: return "healthy";
    case SupervisionState::Kind::Degraded: return "degraded";
    case SupervisionState::Kind::Down: return "down";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so compilers
  // can warn when a new kind is not handled.
  return "healthy";
}

std::string_view DebugText(SidecarService v) { return v == SidecarService::Daemon ? "Daemon" : "Gateway"; }

std::string DebugText(const SupervisionState& s) {
  switch (s.kind) {
    case SupervisionState::Kind::Healthy: return "Healthy";
    // Doubled braces are fmt's escape for a literal one; only the single {} is filled in.
    case SupervisionState::Kind::Degraded: return fmt::format("Degraded {{ sidecar: {} }}", DebugText(s.sidecar));
    case SupervisionState::Kind::Down: return fmt::format("Down {{ sidecar: {} }}", DebugText(s.sidecar));
  }
  return "Healthy";
}

// Appends to out, surrounding quotes included, and leaves what is already there. Each turn of the
// loop consumes at least one byte: a whole multi-byte sequence, one invalid byte, or one ASCII
// character.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Without the unsigned cast, bytes from 0x80 up could be negative, miss the UTF-8 branch and
    // land among the control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = base::json::detail::Utf8SequenceLength(s, i);
      // A length of 0 marks an invalid sequence. Only one byte is skipped, so reading resumes at
      // the very next byte and valid text after it survives.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Works on the caller's buffer so that a list of failures grows in one string. Both optionals are
// written as null when empty.
void AppendFailure(std::string& out, const SidecarFailure& f) {
  out += "{\"name\":";
  AppendJsonString(out, f.name);
  out += ",\"reason\":";
  AppendJsonString(out, f.reason);
  out += ",\"output\":[";
  for (size_t i = 0; i < f.output.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [].
    if (i) out += ',';
    AppendJsonString(out, f.output[i]);
  }
  out += "],\"logPath\":";
  if (f.logPath) {
    AppendJsonString(out, *f.logPath);
  } else {
    out += "null";
  }
  out += ",\"remedy\":";
  out += f.remedy ? Quoted(JsonName(*f.remedy)) : "null";
  out += '}';
}

void AppendFailures(std::string& out, const std::vector<SidecarFailure>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    AppendFailure(out, v[i]);
  }
  out += ']';
}

}  // namespace

std::string ToJson(const HostPorts& v) {
  return fmt::format("{{\"apiPort\":{},\"channelPort\":{}}}", v.apiPort, v.channelPort);
}
std::string ToJson(SidecarService v) { return Quoted(JsonName(v)); }

std::string ToJson(const SupervisionState& v) {
  // The healthy shape has no sidecar key, so the unused member never reaches the console.
  if (v.kind == SupervisionState::Kind::Healthy) return "{\"kind\":\"healthy\"}";
  return fmt::format("{{\"kind\":\"{}\",\"sidecar\":\"{}\"}}", JsonName(v.kind), JsonName(v.sidecar));
}

std::string ToJson(const SupervisionChanged& v) { return "{\"state\":" + ToJson(v.state) + "}"; }
std::string ToJson(Remedy v) { return Quoted(JsonName(v)); }

std::string ToJson(const SidecarFailure& v) {
  std::string out;
  AppendFailure(out, v);
  return out;
}

std::string ToJson(const std::vector<SidecarFailure>& v) {
  std::string out;
  AppendFailures(out, v);
  return out;
}

std::string ToJson(const BootFailed& v) {
  std::string out = "{\"failures\":";
  AppendFailures(out, v.failures);
  out += '}';
  return out;
}

std::string ToJson(const UpdateReady& v) { return "{\"version\":" + Quoted(v.version) + "}"; }
std::string ToJson(TitleBar v) { return Quoted(JsonName(v)); }
std::string ToJson(const WindowChrome& v) { return "{\"titleBar\":" + ToJson(v.titleBar) + "}"; }
std::string ToJson(SystemPreconditionId v) { return Quoted(JsonName(v)); }
std::string ToJson(RepairAvailability v) { return Quoted(JsonName(v)); }

std::string ToJson(const SystemPreconditionStatus& v) {
  // The inner ToJson calls already bring their quotes, hence none around their places in the
  // format.
  return fmt::format("{{\"id\":{},\"satisfied\":{},\"repair\":{}}}", ToJson(v.id), v.satisfied ? "true" : "false",
                     ToJson(v.repair));
}

std::string ToJson(const std::vector<SystemPreconditionStatus>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += ToJson(v[i]);
  }
  out += ']';
  return out;
}

// Checks in order for an absent argument, a value that is not a string, and a string other than
// the one known id. JSON null is present but not a string, so it gives "invalid type: null, ..."
// and not the missing-field error.
base::Result<SystemPreconditionId> ReadSystemPreconditionId(const boost::json::value* v) {
  if (v == nullptr) return base::Fail(base::Error::New("missing field `id`"));
  if (!v->is_string()) {
    return base::Fail(base::Error::New(
        fmt::format("invalid type: {}, expected a system precondition id", boost::json::serialize(*v))));
  }
  const std::string_view s = v->get_string();
  // Compares with the writer's own string, so reading and writing share one spelling; case and
  // spaces count.
  if (s != JsonName(SystemPreconditionId::FullDiskAccess)) {
    return base::Fail(base::Error::New(fmt::format("unknown variant `{}`, expected `FULL_DISK_ACCESS`", s)));
  }
  return SystemPreconditionId::FullDiskAccess;
}

}  // namespace tolm::desktop
